#pragma once

// The JSON reader, writer and builders in one include.
#include <Vorn/Json/Array.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/ParserException.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Variant.h>
