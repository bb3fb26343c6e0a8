#pragma once

#include <Vorn/Export.h>
#include <Vorn/LongBinary.h>
#include <Vorn/ValueArray.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vorn {

class Date;
class Time;
class DateTime;
class VariantIterator;
namespace detail {
class JsonOutput;
}

/// The dynamic value of every JSON document, parameter, reply and record: a type code and an
/// 8-byte payload. Strings, binaries, maps and vectors live in a shared block with an atomic
/// reference count, so a copy is O(1); a member that changes the content makes the block private
/// first (copy-on-write). Copies may live on different threads; one object must not be changed
/// while another thread uses that same object.
///
/// A parsed document's blocks are counted together: every reference to any of them counts on the
/// document, and the last one gone releases all of its blocks at once. They never change (a change
/// copies the block out first), so they refer only to one another.
///
/// Maps keep their members sorted by byte-wise key order in one contiguous array: references and
/// pointers to members stay valid only until the map is changed.
class VORN_API Variant {
public:
    enum class Type : int32_t {
        Null = 0,
        Bool = 1,
        Byte = 2,
        Short = 3,
        Int32 = 4,
        Int64 = 5,
        Float = 6,
        Double = 7,
        Time = 8,
        Date = 9,
        String = 10,
        Binary = 12,
        Timestamp = 13,
        Map = 14,
        Vector = 15,
    };

    /// The shared, reference-counted content of a string, binary, map or vector value.
    struct VORN_API ExtValue {
        /// The count of a block of a parsed document, whose references the document counts.
        static constexpr int32_t documentCounted = -1;
        std::atomic<int32_t> m_refCount{1};
        ExtValue() = default;
        ExtValue(const ExtValue&) = delete;
        ExtValue& operator=(const ExtValue&) = delete;
        virtual ~ExtValue();
        /// A new block of the same kind with count 1 and a copy of the content.
        virtual ExtValue* clone() const = 0;
        /// Blocks are cut from small per-thread chunks in the order they are made: a large
        /// document makes and frees them by the hundred thousand. A string block holds its bytes
        /// and a map or vector block its first array in the same allocation (`allocate`).
        static void* operator new(std::size_t size) { return allocate(size); }
        static void operator delete(void* block) noexcept;
        static void* allocate(std::size_t size);
    };
    struct ExtValueString;
    struct ExtValueLongBinary;
    struct ExtValueMap;
    struct ExtValueVector;
    /// The blocks of one parsed document (internal).
    struct Document;

    using Member = std::pair<std::string, Variant>;
    using Members = ValueArray<Member>;
    using Elements = ValueArray<Variant>;

    // ---- life cycle -------------------------------------------------------------------------
    Variant() noexcept { m_value.raw = 0; }
    explicit Variant(Type type);
    Variant(const Variant& other) noexcept : m_type(other.m_type), m_value(other.m_value)
    {
        if (hasExternalValue())
            addReference(m_value.ext);
    }
    Variant(Variant&& other) noexcept : m_type(other.m_type), m_value(other.m_value)
    {
        other.m_type = Type::Null;
        other.m_value.raw = 0;
    }
    ~Variant()
    {
        if (hasExternalValue())
            releaseExternalValue();
    }

    Variant(bool v) noexcept : m_type(Type::Bool)
    {
        m_value.raw = 0;
        m_value.b = v ? 1 : 0;
    }
    Variant(unsigned char v) noexcept : m_type(Type::Byte)
    {
        m_value.raw = 0;
        m_value.b = v;
    }
    Variant(short v) noexcept : m_type(Type::Short)
    {
        m_value.raw = 0;
        m_value.s = v;
    }
    Variant(unsigned short v) noexcept : m_type(Type::Int32)
    {
        m_value.raw = 0;
        m_value.i = v;
    }
    Variant(int v) noexcept : m_type(Type::Int32)
    {
        m_value.raw = 0;
        m_value.i = v;
    }
    Variant(unsigned int v) noexcept : m_type(Type::Int64) { m_value.l = v; }
    Variant(long v) noexcept : m_type(Type::Int64) { m_value.l = v; }
    Variant(long long v) noexcept : m_type(Type::Int64) { m_value.l = v; }
    /// Unsigned 64-bit numbers become int64; one above the int64 range throws ArgumentException.
    Variant(unsigned long v);
    Variant(unsigned long long v);
    Variant(float v) noexcept : m_type(Type::Float)
    {
        m_value.raw = 0;
        m_value.f = v;
    }
    Variant(double v) noexcept : m_type(Type::Double) { m_value.d = v; }
    Variant(std::nullptr_t) noexcept { m_value.raw = 0; }
    Variant(const char* text);
    Variant(char* text) : Variant(static_cast<const char*>(text)) {}
    Variant(std::string_view text);
    Variant(const std::string& text);
    Variant(std::string&& text);
    Variant(const Date& date);
    Variant(const Time& time);
    Variant(const DateTime& dateTime);
    /// Any other pointer would silently become a bool.
    template <class T> Variant(T*) = delete;

    Variant& operator=(const Variant& other) noexcept
    {
        Variant copy(other);
        swap(copy);
        return *this;
    }
    Variant& operator=(Variant&& other) noexcept
    {
        if (this != &other) {
            Variant taken(std::move(other));
            swap(taken);
        }
        return *this;
    }

    Variant& operator=(bool v) noexcept
    {
        setScalarType(Type::Bool);
        m_value.b = v ? 1 : 0;
        return *this;
    }
    Variant& operator=(unsigned char v) noexcept
    {
        setScalarType(Type::Byte);
        m_value.b = v;
        return *this;
    }
    Variant& operator=(short v) noexcept
    {
        setScalarType(Type::Short);
        m_value.s = v;
        return *this;
    }
    Variant& operator=(unsigned short v) noexcept
    {
        setScalarType(Type::Int32);
        m_value.i = v;
        return *this;
    }
    Variant& operator=(int v) noexcept
    {
        setScalarType(Type::Int32);
        m_value.i = v;
        return *this;
    }
    Variant& operator=(unsigned int v) noexcept
    {
        setScalarType(Type::Int64);
        m_value.l = v;
        return *this;
    }
    Variant& operator=(long v) noexcept
    {
        setScalarType(Type::Int64);
        m_value.l = v;
        return *this;
    }
    Variant& operator=(long long v) noexcept
    {
        setScalarType(Type::Int64);
        m_value.l = v;
        return *this;
    }
    Variant& operator=(unsigned long v) { return *this = Variant(v); }
    Variant& operator=(unsigned long long v) { return *this = Variant(v); }
    Variant& operator=(float v) noexcept
    {
        setScalarType(Type::Float);
        m_value.f = v;
        return *this;
    }
    Variant& operator=(double v) noexcept
    {
        setScalarType(Type::Double);
        m_value.d = v;
        return *this;
    }
    Variant& operator=(std::nullptr_t) noexcept
    {
        clear();
        return *this;
    }
    Variant& operator=(const char* text);
    Variant& operator=(char* text) { return *this = static_cast<const char*>(text); }
    Variant& operator=(std::string_view text);
    Variant& operator=(const std::string& text);
    Variant& operator=(std::string&& text);
    Variant& operator=(const Date& date);
    Variant& operator=(const Time& time);
    Variant& operator=(const DateTime& dateTime);
    template <class T> Variant& operator=(T*) = delete;

    Variant&& rvalue() { return std::move(*this); }
    void swap(Variant& other) noexcept
    {
        std::swap(m_type, other.m_type);
        std::swap(m_value, other.m_value);
    }
    void clear() noexcept
    {
        if (hasExternalValue())
            releaseExternalValue();
        m_type = Type::Null;
        m_value.raw = 0;
    }
    /// Keeps the content when the type is already `type`; otherwise an empty value of that type.
    Variant& setType(Type type);

    Type type() const noexcept { return m_type; }
    bool isNull() const noexcept { return m_type == Type::Null; }
    bool isMap() const noexcept { return m_type == Type::Map; }
    bool isVector() const noexcept { return m_type == Type::Vector; }
    bool isString() const noexcept { return m_type == Type::String; }
    bool isInteger() const noexcept
    {
        return m_type == Type::Byte || m_type == Type::Short || m_type == Type::Int32 || m_type == Type::Int64;
    }
    static std::string typeToString(Type type);

    // ---- strict conversions (a type they do not accept throws VariantInvalidOperationException) ----
    operator std::string() const;
    operator bool() const;
    operator short() const;
    operator int() const;
    operator unsigned int() const;
    operator int64_t() const;
    operator double() const;
    operator float() const;
    operator Date() const;
    operator Time() const;
    operator DateTime() const;

    Date date() const;
    Time time() const;
    DateTime dateTime() const;
    /// The buffer for changing; a shared block is made private first.
    LongBinary& binary();
    const LongBinary& binary() const;
    /// The text of a string value without copying it (valid while the value is unchanged); the
    /// byte after it is a NUL.
    std::string_view string() const;

    /// The raw bytes of the value and their number, for binding database parameters.
    const void* _rawData(int64_t* size) const;
    /// As above, for writing in place: a shared string or binary block is made private first.
    void* _rawData(int64_t* size);

    /// No promotion: values of different types are never equal. Binary and vector values throw.
    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

    // ---- maps and vectors ------------------------------------------------------------------
    static Variant makeMap();
    static Variant makeVector();

    const Variant& operator[](const std::string& key) const;
    const Variant& operator[](const char* key) const;
    const Variant& operator[](int index) const;
    Variant at(const std::string& key) const;
    /// The member or null. Read-only: the block may be shared with other values.
    const Variant* find(const std::string& key) const;
    /// The member for changing in place, or null; a shared block is made private first.
    Variant* findForUpdate(const std::string& key);
    bool contains(const std::string& key) const;
    bool contains(const char* key) const { return contains(std::string(key)); }
    bool contains(const std::string& key, Variant& out) const;
    bool contains(const Variant& element) const;
    uint64_t size() const;
    bool empty() const;

    Variant& push_back(const Variant& v);
    Variant& push_back(Variant&& v);
    void erase(int index);
    void erase(const std::string& key);
    Variant& setAt(const std::string& key, const Variant& v);
    Variant& setAt(const std::string& key, Variant&& v);
    /// Inserts or replaces the member and returns it, so nested maps can be built path by path.
    Variant& insert_or_assign(const std::string& key, Variant&& v);
    Variant& insert_or_assign(const std::string& key, const Variant& v) { return insert_or_assign(key, Variant(v)); }

    /// The member converted to T when present and not null, else the default.
    template <class T> T value(const std::string& key, const T& defaultValue) const
    {
        const Variant* member = memberForValue(key);
        if (member == nullptr || member->isNull())
            return defaultValue;
        if constexpr (std::is_same_v<T, int>)
            return member->rangeCheckedInt(); // an int64 member out of range is no int
        else
            return static_cast<T>(*member);
    }
    std::string value(const std::string& key, const char* defaultValue) const
    {
        return value<std::string>(key, std::string(defaultValue));
    }

    template <class T> std::unordered_map<std::string, T> toMap() const
    {
        std::unordered_map<std::string, T> result;
        if (isNull())
            return result;
        const Members& members = mapContent("Vorn::Variant::toMap");
        result.max_load_factor(1.0f);
        result.reserve(members.size());
        for (const Member& member : members)
            result.emplace(member.first, static_cast<T>(member.second));
        return result;
    }

    template <class T> std::vector<T> toVector(std::function<T(T)> transform = [](T v) { return v; }) const
    {
        std::vector<T> result;
        if (isNull())
            return result;
        const Elements& elements = vectorContent("Vorn::Variant::toVector");
        result.reserve(elements.size());
        for (const Variant& element : elements)
            result.push_back(transform(T(element)));
        return result;
    }

    VariantIterator begin() const;
    VariantIterator end() const;

    // ---- JSON --------------------------------------------------------------------------------
    /// Compact JSON text. Time, date, timestamp and binary values throw GenericException.
    std::string toJson() const;
    /// Appends the JSON text to `out`.
    void appendJson(std::string& out) const;
    /// The length of the text toJson() writes, found without making it.
    size_t jsonSize() const;

    /// Direct access to the content for the reader, the writer and the iterator.
    const Members& mapContent(const char* operation) const;
    const Elements& vectorContent(const char* operation) const;

private:
    friend class VariantIterator;
    friend struct VariantAccess;

    bool hasExternalValue() const noexcept { return static_cast<int32_t>(m_type) >= 10 && m_type != Type::Timestamp; }
    void setScalarType(Type type) noexcept
    {
        if (m_type != type) {
            clear();
            m_type = type;
        }
    }
    // Internal to the writer; hidden so that the compiler may inline them.
    __attribute__((visibility("hidden"))) static void writeJson(detail::JsonOutput& out, const Variant& value);
    __attribute__((visibility("hidden"))) static void prefetchBlock(const Variant& value);
    static void addReference(ExtValue* block) noexcept
    {
        // A document's blocks never change their count, so a relaxed read tells them apart.
        if (block->m_refCount.load(std::memory_order_relaxed) == ExtValue::documentCounted) [[unlikely]]
            addDocumentReference(block);
        else
            block->m_refCount.fetch_add(1, std::memory_order_relaxed);
    }
    static void addDocumentReference(ExtValue* block) noexcept;
    void releaseExternalValue() noexcept;
    void cloneExternalValue();
    void assignString(std::string_view text);
    /// operator int, refusing an int64 outside the int32 range instead of keeping its low 32 bits.
    int rangeCheckedInt() const;
    const Variant* memberForValue(const std::string& key) const;
    Members& mutableMap(const char* operation);
    Elements& mutableVector(const char* operation);
    Variant& storeMember(const char* operation, const std::string& key, Variant&& v);

    Type m_type = Type::Null;
    union Payload {
        uint64_t raw;
        uint8_t b;
        int16_t s;
        int32_t i;
        int64_t l;
        float f;
        double d;
        uint32_t words[2];
        ExtValue* ext;
    } m_value;
};

/// The bytes follow the block in the same allocation, NUL-terminated.
struct VORN_API Variant::ExtValueString : Variant::ExtValue {
    /// In `document` when one is given, else on its own.
    static ExtValueString* create(std::string_view text, Document* document = nullptr);
    std::string_view text() const { return std::string_view(chars(), m_size); }
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
    /// Writable bytes, for a block no other value shares.
    char* chars() { return reinterpret_cast<char*>(this + 1); }
    ~ExtValueString() override;
    ExtValue* clone() const override;

    std::size_t m_size = 0;

private:
    explicit ExtValueString(std::size_t size) : m_size(size) {}
};

struct VORN_API Variant::ExtValueLongBinary : Variant::ExtValue {
    LongBinary m_binary;
    ~ExtValueLongBinary() override;
    ExtValue* clone() const override;
};

struct VORN_API Variant::ExtValueMap : Variant::ExtValue {
    /// A block with room for `capacity` members in the same allocation.
    static ExtValueMap* create(std::size_t capacity, Document* document = nullptr);
    /// Sorted by byte-wise key order, keys unique.
    Variant::Members m_members;
    ~ExtValueMap() override;
    ExtValue* clone() const override;

private:
    explicit ExtValueMap(std::size_t capacity) : m_members(reinterpret_cast<Variant::Member*>(this + 1), capacity) {}
};

struct VORN_API Variant::ExtValueVector : Variant::ExtValue {
    /// A block with room for `capacity` elements in the same allocation.
    static ExtValueVector* create(std::size_t capacity, Document* document = nullptr);
    Variant::Elements m_elements;
    ~ExtValueVector() override;
    ExtValue* clone() const override;

private:
    explicit ExtValueVector(std::size_t capacity) : m_elements(reinterpret_cast<Variant*>(this + 1), capacity) {}
};

} // namespace Vorn

#include <Vorn/VariantIterator.h>
