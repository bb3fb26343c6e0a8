#pragma once

// Direct access to a value's type code and block for the library's own hot paths: the JSON
// reader hands finished arrays to new blocks, and releasing a value walks its blocks (internal).

#include <Vorn/Variant.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace Vorn {

struct VariantAccess {
    static_assert(static_cast<int>(Variant::Type::Null) == 0, "a value of zero bytes is null");

    static bool hasBlock(const Variant& value) noexcept { return value.hasExternalValue(); }
    static Variant::Type type(const Variant& value) noexcept { return value.m_type; }
    static Variant::ExtValue* block(const Variant& value) noexcept { return value.m_value.ext; }

    /// Leaves the value null without releasing its block (the caller has released it).
    static void forget(Variant& value) noexcept
    {
        value.m_type = Variant::Type::Null;
        value.m_value.raw = 0;
    }

    static Variant adopt(Variant::Type type, Variant::ExtValue* block) noexcept
    {
        Variant value;
        value.m_type = type;
        value.m_value.ext = block;
        return value;
    }

    /// An empty map with room for `count` members, for the caller to fill in key order through
    /// mapBlock().
    static Variant emptyMap(std::size_t count, Variant::Document* document = nullptr)
    {
        return adopt(Variant::Type::Map, Variant::ExtValueMap::create(count, document));
    }
    static Variant::ExtValueMap* mapBlock(const Variant& map) noexcept
    {
        return static_cast<Variant::ExtValueMap*>(map.m_value.ext);
    }

    static Variant makeString(std::string_view text, Variant::Document* document = nullptr)
    {
        return adopt(Variant::Type::String, Variant::ExtValueString::create(text, document));
    }

    /// A vector of the elements at `first`, moved in their order; they are left null. A value is
    /// its type code and payload, so its bytes move as they are: one copy for the whole array.
    static Variant makeVector(Variant* first, std::size_t count, Variant::Document* document = nullptr)
    {
        auto* block = Variant::ExtValueVector::create(count, document);
        Variant::Elements& elements = block->m_elements;
        if (count > 0) { // an empty array may come without any element storage at all
            std::memcpy(static_cast<void*>(elements.m_data), static_cast<const void*>(first), count * sizeof(Variant));
            std::memset(static_cast<void*>(first), 0, count * sizeof(Variant));
        }
        elements.m_size = count;
        return adopt(Variant::Type::Vector, block);
    }
};

} // namespace Vorn
