/*
 * Declares a builder that keeps one JSON array as finished text. Each add reopens the closing
 * bracket, appends one encoded value and closes it again, so the text is valid between calls. The
 * integer overloads widen to long long or unsigned long long, and a Variant is added as its own
 * JSON text.
 */
#pragma once

#include <Vorn/Export.h>

#include <string>
#include <string_view>

namespace Vorn {
class Variant;
}

namespace Vorn::Json {

/// Builds the text of a JSON array element by element, without white space.
class VORN_API Array {
public:
    // m_text always starts with '[' and ends with ']'; beginElement relies on that ending.
    Array() : m_text("[]") {}

    Array& clear();
    // Two characters are only the brackets, so no element has been added.
    bool empty() const { return m_text.size() == 2; }
    std::string toJson() const { return m_text; }
    std::string toString() const { return m_text; }
    operator std::string() const { return m_text; }
    const std::string& text() const { return m_text; }

    /// Appends ready JSON text unchanged.
    Array& addJson(std::string_view json);
    Array& add(std::string_view value);
    Array& add(const std::string& value) { return add(std::string_view(value)); }
    Array& add(const char* value);
    Array& add(bool value);
    Array& add(int value) { return add(static_cast<long long>(value)); }
    Array& add(long value) { return add(static_cast<long long>(value)); }
    Array& add(long long value);
    Array& add(unsigned int value) { return add(static_cast<unsigned long long>(value)); }
    Array& add(unsigned long value) { return add(static_cast<unsigned long long>(value)); }
    Array& add(unsigned long long value);
    Array& add(double value);
    Array& add(const Variant& value);

private:
    // Replaces the closing bracket with the separator (or drops it when the array is empty) and
    // returns the text for the caller to append one value to.
    std::string& beginElement();
    // Must follow every beginElement, or the text is left without its closing bracket.
    Array& endElement()
    {
        m_text += ']';
        return *this;
    }

    std::string m_text;
};

} // namespace Vorn::Json
