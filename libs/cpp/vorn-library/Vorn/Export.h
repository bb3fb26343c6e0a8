#pragma once

// The library is built with hidden visibility; only names marked VORN_API are exported.
// Users of the library see the same attribute, which on ELF simply keeps the symbols visible.
#define VORN_API __attribute__((visibility("default")))

// printf-style checking for the library's formatting helpers.
#define VORN_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
