// Compiled once into a precompiled header that every test program shares: GoogleTest is most of
// what each test file parses; more headers here made the header larger and its loading dearer
// than the parsing it saved. Only headers that do not depend on the program's own
// definitions belong here (the project's headers stay out: they differ between test programs).
#pragma once

#include <gtest/gtest.h>
