/*
 * Implements the array builder: each add opens a slot in the bracketed text, writes one encoded
 * value there with the shared writer helpers, and closes the bracket again, so the text is
 * complete JSON after every call.
 */
#include <Vorn/Json/Array.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Variant.h>

namespace Vorn::Json {

Array& Array::clear()
{
    m_text = "[]";
    return *this;
}

std::string& Array::beginElement()
{
    // "[]" becomes "[" and a longer text's closing ']' becomes ','; endElement puts the ']' back,
    // so "[1]" turns into "[1," and then "[1,2]".
    if (m_text.size() < 3)
        m_text.resize(1);
    else
        m_text.back() = ',';
    return m_text;
}

Array& Array::addJson(std::string_view json)
{
    beginElement().append(json);
    return endElement();
}

Array& Array::add(std::string_view value)
{
    appendEncodedString(beginElement(), value);
    return endElement();
}

Array& Array::add(const char* value)
{
    return add(value == nullptr ? std::string_view() : std::string_view(value));
}

Array& Array::add(bool value)
{
    return addJson(value ? _encodedTrue : _encodedFalse);
}

Array& Array::add(long long value)
{
    appendNumber(beginElement(), value);
    return endElement();
}

Array& Array::add(unsigned long long value)
{
    appendUnsigned(beginElement(), value);
    return endElement();
}

Array& Array::add(double value)
{
    appendDouble(beginElement(), value);
    return endElement();
}

Array& Array::add(const Variant& value)
{
    std::string text = value.toJson();
    return addJson(text);
}

} // namespace Vorn::Json
