#pragma once

#include <Vorn/Export.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Operation.h>
#include <Vorn/Variant.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Platform {

class Param;
using ParamList = std::vector<Param>;

/// How deep the parameters of a call may nest: the JSON reader's limit less room for the reply that
/// carries them back inside its envelope and a caller's own wrapping, so that a service answering with
/// what it was given answers text that the reader takes.
inline constexpr int maxParamsDepth = Json::maxNestingDepth - 8;

/// What one parameter of a service operation takes, and what stands in for it when it is absent.
/// An operation declares its list once (Service::on) and its handler gets the parameters read and
/// checked against it (Params): a value of another type, out of range, nested too deep or holding
/// text that is not UTF-8 is the caller's mistake, answered "invalidOperation" naming the parameter,
/// what it takes and what came; nothing is narrowed, and nothing is cast but what the kinds below say.
///
/// A parameter is required unless optional() gives its fallback. Null counts as absent for an
/// optional parameter; for a required one it is refused unless nullAs() says what it reads as.
///
/// An operation whose params are one JSON value of their own in place of an object (a name as a JSON
/// string, any JSON) declares a list of one parameter with an empty name: the params themselves are
/// read as that parameter, errors name it "params", and its accessors take the empty name.
class VORN_API Param {
public:
    enum class Kind : int32_t { Text, Integer, Number, Bool, Object, Array, Map, Value };

    /// A string; a number is taken as its own text (an integer exactly, a fraction in its shortest
    /// form that reads back the same).
    static Param text(std::string name);
    /// A whole number from `min` to `max`. Anything else, a fraction or a number out of range
    /// included, is refused.
    static Param integer(std::string name, int64_t min = std::numeric_limits<int64_t>::min(),
                         int64_t max = std::numeric_limits<int64_t>::max());
    /// integer() over the range of T.
    template <class T> static Param integerOf(std::string name)
    {
        return integer(std::move(name), std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }
    /// A number from `min` to `max`, whole or not.
    static Param number(std::string name, double min, double max);
    /// true or false; the numbers 0 and 1 and the texts "true", "1", "false" and "0" are taken as the
    /// truth value they write. Any other number or text is refused, not read as false.
    static Param boolean(std::string name);
    /// A JSON object whose members are read by `members` (members it does not list are left alone).
    static Param object(std::string name, ParamList members);
    /// A JSON array whose every element is read as `element` (whose name is not used).
    static Param array(std::string name, Param element);
    /// A JSON object whose every member, whatever its name, is read as `element` (whose name is not used).
    static Param map(std::string name, Param element);
    /// Any JSON value, kept as it came (its texts UTF-8, its depth within the bus's limit). A number the
    /// reader cannot hold (an integer beyond 64 bits, a fraction beyond a double's range or so small it
    /// would read as 0) cannot be kept as it came, and is refused naming its place in the value.
    static Param value(std::string name);

    /// Absent or null: `fallback`.
    Param optional(Variant fallback) &&;
    /// Null: `replacement` (absent stays refused).
    Param nullAs(Variant replacement) &&;
    /// A text parameter that also takes true and false (as "1" and "0"), and null as the empty text.
    Param takingScalars() &&;
    /// An integer parameter that also takes a number with a fraction, dropping the fraction.
    Param droppingFraction() &&;
    /// An integer parameter that also takes a text holding just such an integer (an optional minus and
    /// digits), for callers that send their numbers as texts.
    Param takingText() &&;
    /// A text parameter that may hold NUL characters: a text shown or kept as it came (a log record's,
    /// a cached value), never handed on as a C string.
    Param keepingNul() &&;
    /// What errors say the parameter takes, in place of its kind and range ("the number of a
    /// transaction from begin").
    Param describedAs(std::string expected) &&;
    /// At most `bytes` bytes: a text parameter's own, any other parameter's as its JSON text (a JSON
    /// string held by a value parameter with its quotes and escapes). For what a service keeps
    /// beyond the call; more is refused as "Parameter is too long | parameter=NAME | bytes=N | maximum=M".
    Param atMostBytes(std::size_t bytes) &&;
    /// An integer parameter that also takes a number written with a fraction of 0 (60.0, 6e1), as
    /// some JSON writers send every number; any other fraction is still refused.
    Param takingWholeFloats() &&;

    /// A check beyond the kind: whether the value as read (a number taken as a text is that text,
    /// null the text or value it reads as) is taken. One it does not take is refused as "Invalid
    /// parameter | parameter=NAME | expected=EXPECTED | got=VALUE", or, where the check says why in
    /// `error`, "... | expected=EXPECTED | error=ERROR" in place of the value. A value its kind
    /// refuses is refused as before, saying what the kind takes.
    using Check = std::function<bool(const Variant& read, std::string& error)>;
    Param checkedBy(std::string expected, Check takes) &&;
    /// A text parameter that takes these texts only, refused as checkedBy refuses with the texts as
    /// what it expects: "=", "equals" or "iequals".
    Param oneOf(const std::vector<std::string>& texts) &&;

    const std::string& name() const { return m_name; }
    Kind kind() const { return m_kind; }
    bool isRequired() const { return !m_hasFallback; }
    const Variant& fallback() const { return m_fallback; }
    bool hasNullReplacement() const { return m_hasNullReplacement; }
    const Variant& nullReplacement() const { return m_nullReplacement; }
    bool takesScalars() const { return m_takesScalars; }
    bool dropsFraction() const { return m_dropsFraction; }
    bool takesText() const { return m_takesText; }
    bool keepsNul() const { return m_keepsNul; }
    /// The bound of atMostBytes (the largest size_t when it has none).
    std::size_t maxBytes() const { return m_maxBytes; }
    bool takesWholeFloats() const { return m_takesWholeFloats; }
    /// The check of checkedBy (null without one), and what its refusal says the parameter takes.
    const Check* check() const { return m_check.get(); }
    const std::string& checkExpected() const { return m_checkExpected; }
    int64_t minInteger() const { return m_minInteger; }
    int64_t maxInteger() const { return m_maxInteger; }
    double minNumber() const { return m_minNumber; }
    double maxNumber() const { return m_maxNumber; }
    const ParamList& members() const { return m_members; }
    /// The element of an array or map parameter.
    const Param& element() const { return m_members.front(); }
    /// What it takes, in words ("an integer from 1 to 65535"), as errors say it.
    std::string expected() const;

private:
    Param(std::string name, Kind kind) : m_name(std::move(name)), m_kind(kind) {}
    friend class Params;

    std::string m_name;
    Kind m_kind;
    bool m_hasFallback = false;
    bool m_hasNullReplacement = false;
    bool m_takesScalars = false;
    bool m_dropsFraction = false;
    bool m_takesText = false;
    bool m_keepsNul = false;
    bool m_takesWholeFloats = false;
    std::size_t m_maxBytes = std::numeric_limits<std::size_t>::max();
    std::shared_ptr<const Check> m_check;
    std::string m_checkExpected;
    Variant m_fallback;
    Variant m_nullReplacement;
    int64_t m_minInteger = 0;
    int64_t m_maxInteger = 0;
    double m_minNumber = 0;
    double m_maxNumber = 0;
    std::string m_description;
    ParamList m_members;
};

/// The parameters of one call, read and checked against the operation's list: every accessor
/// answers a parameter the list declares, with its fallback where it was absent. Asking for a
/// parameter the list does not declare, or as another kind, is the service's own fault
/// (std::logic_error).
///
/// The parameters are checked where they stand in the value read, and the accessors answer from it:
/// only a value read as another (a number taken as a text, a text as an integer...) is kept beside
/// it, as read. Copies share both.
class VORN_API Params {
public:
    /// Reads `params` (a parsed JSON value; null reads as an empty object, or as the absent value of a
    /// list of one parameter with an empty name) against `list`; the first mistake throws
    /// InvalidOperationException naming the parameter, stamped with `where`.
    static Params read(const ParamList& list, const Variant& params, const Operation& where);
    /// The params keep a pointer to their list, which must outlive them: never a temporary one.
    static Params read(const ParamList&& list, const Variant& params, const Operation& where) = delete;
    /// As read, from JSON text: text that is no JSON, or nested deeper than the reader takes, is
    /// refused the same way. A number the reader cannot hold (beyond 64 bits, or beyond a double's
    /// range) is read as the text it was sent as: a text parameter takes it as that text, any other refuses it; with
    /// `fractionsAsSent` so is every fraction, for a service that keeps the text as it came.
    static Params parse(const ParamList& list, std::string_view text, const Operation& where,
                        bool fractionsAsSent = false);
    static Params parse(const ParamList&& list, std::string_view text, const Operation& where,
                        bool fractionsAsSent = false) = delete;

    /// For params a service reads as it likes, as any JSON value: a number in the text that the reader
    /// cannot hold is refused as parse refuses it in a value parameter, naming its place ("params.a").
    /// Text without such a number is not read.
    static void checkNumbers(std::string_view text, const Operation& where);
    /// Whether the text is one JSON value, and nothing after it, as parse reads it: a number the reader
    /// cannot hold counts as a number (what a parameter makes of it is the parameter's to say).
    static bool isJson(std::string_view text);

    /// Present (or given a fallback) and not null.
    bool has(std::string_view name) const;
    std::string text(std::string_view name) const;
    /// The text as text() reads it, without a copy: a view into the params (or into what a value was
    /// read as), valid while these Params or a copy of them live. For a parameter whose fallback is
    /// no text, use text().
    std::string_view textView(std::string_view name) const;
    int64_t integer(std::string_view name) const;
    /// The integer as T, whose range the parameter's declared range lies within.
    template <class T> T integerAs(std::string_view name) const { return static_cast<T>(integer(name)); }
    double number(std::string_view name) const;
    bool boolean(std::string_view name) const;
    /// A nested object's members, read against its list; an absent optional object reads as empty.
    Params object(std::string_view name) const;
    /// The elements of an array parameter, each read against its element.
    std::vector<Params> array(std::string_view name) const;
    /// The members of a map parameter, in key order, each as read (texts, numbers...).
    const Variant::Members& members(std::string_view name) const;
    /// The value as read (the fallback when absent; null when neither): a Value parameter as it came,
    /// an object with the members its list declares, each as read.
    Variant value(std::string_view name) const;

    /// The element of an array of scalars: the read value itself.
    const Variant& self() const { return m_source; }

private:
    /// A value read as another kind than it came as (a number taken as a text...), beside the place
    /// it stands in the params, as the parameter that read it.
    struct Conversion {
        /// Null: the params themselves.
        const Variant* slot;
        const Param* param;
        Variant read;
    };
    using Conversions = std::vector<Conversion>;
    /// The check of one call's params (Params.cpp).
    class Reading;

    /// A declared parameter's value: the key of its place (see Conversion), the value where it stands
    /// in the params (null where absent or null), and the value to answer with (that one, what it was
    /// read as, or the parameter's fallback or null replacement).
    struct Found {
        const Variant* slot;
        const Variant* source;
        const Variant* value;
    };

    Params(const ParamList* list, Variant source, bool whole, std::shared_ptr<const Conversions> conversions)
        : m_list(list), m_source(std::move(source)), m_whole(whole), m_conversions(std::move(conversions))
    {
    }
    static Params check(const ParamList& list, Variant params, const Operation& where,
                        const Json::NumbersAsSent* numbers);
    const Param& declared(std::string_view name, Param::Kind kind) const;
    Found find(const Param& param) const;
    /// A value of the params as its parameter reads it: an object rebuilt from its members.
    Variant readForm(const Param& param, const Variant& value, const Variant* slot) const;

    const ParamList* m_list;
    /// The params (an object), or the element of an array; for a list of one unnamed parameter read
    /// at the top (m_whole), the params themselves as that parameter.
    Variant m_source;
    bool m_whole;
    /// Null while nothing was read as another kind.
    std::shared_ptr<const Conversions> m_conversions;
};

/// What came, as an error shows it: a short, UTF-8 preview of the value (texts quoted and cut, bytes
/// that are no UTF-8 as \xNN, objects and arrays named, not written out).
VORN_API std::string describeValue(const Variant& value);

} // namespace Vorn::Platform
