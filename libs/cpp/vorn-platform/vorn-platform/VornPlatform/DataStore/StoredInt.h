#pragma once

#include <cstdint>
#include <string>

namespace VornPlatform::DataStore {

/// A number stored as text, read as std::stoi reads it (leading white space, an optional sign,
/// decimal digits, the rest ignored). No digits: std::invalid_argument "invalid stoi argument";
/// beyond 32 bits: std::out_of_range "stoi argument out of range".
int32_t parseStoredInt(const std::string& text);
/// The same reading over the whole 64-bit range; beyond it: std::out_of_range "stoi argument out
/// of range".
int64_t parseStoredInt64(const std::string& text);

} // namespace VornPlatform::DataStore
