// Compiled once into a precompiled header that every test program shares: GoogleTest alone is
// most of what each test file parses. Only headers that do not depend on the program's own
// definitions belong here (the project's headers stay out: they differ between test programs).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
