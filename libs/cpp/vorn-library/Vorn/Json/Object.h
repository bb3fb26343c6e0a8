#pragma once

#include <Vorn/Export.h>
#include <Vorn/Json/Writer.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vorn {
class Variant;
}

namespace Vorn::Json {

/// Builds the text of a JSON object member by member, in the order added, without white space.
/// Keys are escaped like string values. A plain value: one builder must not be changed by two
/// threads at once.
class VORN_API Object {
public:
    Object() : m_text("{}") {}
    /// Takes the text as it is; a text shorter than two characters becomes "{}".
    explicit Object(const std::string& json);

    Object& clear();
    bool empty() const { return m_text.size() == 2; }
    std::string toJson() const { return m_text; }
    std::string toString() const { return m_text; }
    operator std::string() const { return m_text; }
    const std::string& text() const { return m_text; }

    /// Inserts ready JSON text unchanged.
    Object& addJson(std::string_view key, std::string_view json);

    Object& add(std::string_view key, std::string_view value);
    Object& add(std::string_view key, const std::string& value);
    /// A null pointer writes the empty string.
    Object& add(std::string_view key, const char* value);
    Object& add(std::string_view key, const std::optional<std::string>& value);
    Object& add(std::string_view key, const std::optional<int>& value);
    Object& add(std::string_view key, bool value);
    Object& add(std::string_view key, int value);
    Object& add(std::string_view key, unsigned int value);
    Object& add(std::string_view key, long value);
    Object& add(std::string_view key, long long value);
    Object& add(std::string_view key, unsigned long value);
    Object& add(std::string_view key, unsigned long long value);
    /// The shortest round-trip text; NaN and infinities are written null.
    Object& add(std::string_view key, double value);
    /// Fixed notation with exactly `precision` digits after the point.
    Object& add(std::string_view key, double value, int precision);
    Object& add(std::string_view key, const Variant& value);
    Object& add(std::string_view key, const std::vector<std::string>& values);
    Object& add(std::string_view key, const std::unordered_set<std::string>& values);
    /// In the unordered map's own iteration order.
    Object& add(std::string_view key, const std::unordered_map<std::string, Variant>& values);

    /// Records with their own toJson(), joined into an array.
    template <class E>
    requires requires(const E& e)
    {
        {
            e.toJson()
            } -> std::convertible_to<std::string>;
    }
    Object& add(std::string_view key, const std::vector<E>& values)
    {
        std::string& out = beginMember(key);
        out += '[';
        bool first = true;
        for (const E& value : values) {
            if (!first)
                out += ',';
            first = false;
            out += value.toJson();
        }
        out += ']';
        return endMember();
    }

private:
    /// Opens a member: the closing brace becomes ',' (or "{}" becomes "{"), then "key":.
    std::string& beginMember(std::string_view key);
    Object& endMember()
    {
        m_text += '}';
        return *this;
    }

    std::string m_text;
};

} // namespace Vorn::Json
