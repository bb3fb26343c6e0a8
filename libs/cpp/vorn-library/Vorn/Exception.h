#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <version>
#include <Vorn/Export.h>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace Vorn {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
/// Where a call was made, for compilers whose standard library lacks std::source_location
/// (clang 14 with this libstdc++): the same members, filled by the compiler's builtins.
struct SourceLocation {
    static constexpr SourceLocation current(const char* function = __builtin_FUNCTION(),
                                            const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept
    {
        SourceLocation where;
        where.m_function = function;
        where.m_file = file;
        where.m_line = line;
        return where;
    }
    constexpr const char* function_name() const noexcept { return m_function; }
    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr uint_least32_t line() const noexcept { return static_cast<uint_least32_t>(m_line); }

    const char* m_function = "";
    const char* m_file = "";
    int m_line = 0;
};
#endif

/// Root of every exception the system throws: a message ("Sentence | key=value") and a code.
class VORN_API GenericException : public std::exception {
public:
    explicit GenericException(std::string message, int32_t code = 0) : m_message(std::move(message)), m_code(code) {}
    ~GenericException() override;

    const char* what() const noexcept override { return m_message.c_str(); }
    int32_t code() const noexcept { return m_code; }

private:
    std::string m_message;
    int32_t m_code;
};

/// An operation that is not valid in the object's current state.
class VORN_API InvalidOperationException : public GenericException {
public:
    explicit InvalidOperationException(const std::string& message) : GenericException(message) {}
    explicit InvalidOperationException(const SourceLocation& where);
    ~InvalidOperationException() override;
};

class VORN_API ArgumentException : public GenericException {
public:
    explicit ArgumentException(const std::string& message) : GenericException(message) {}
    ~ArgumentException() override;
};

/// The default answer of an operation a class does not implement.
class VORN_API NotSupportedException : public GenericException {
public:
    NotSupportedException() : GenericException("Operation is not supported") {}
    ~NotSupportedException() override;
};

class VORN_API NotFoundException : public GenericException {
public:
    explicit NotFoundException(const std::string& message) : GenericException(message) {}
    ~NotFoundException() override;
};

} // namespace Vorn
