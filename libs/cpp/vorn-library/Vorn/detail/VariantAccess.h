#pragma once

// Direct access to a value's type code and block for the library's own hot paths: the JSON
// reader hands finished arrays to new blocks, and releasing a document walks its blocks (internal).

#include <Vorn/Variant.h>

#include <string_view>
#include <utility>
#include <vector>

namespace Vorn {

struct VariantAccess {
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

    static Variant makeMap(std::vector<Variant::Member>&& members)
    {
        auto* block = new Variant::ExtValueMap();
        block->m_members = std::move(members);
        return adopt(Variant::Type::Map, block);
    }

    static Variant makeString(std::string_view text)
    {
        return adopt(Variant::Type::String, Variant::ExtValueString::create(text));
    }

    static Variant makeVector(std::vector<Variant>&& elements)
    {
        auto* block = new Variant::ExtValueVector();
        block->m_elements = std::move(elements);
        return adopt(Variant::Type::Vector, block);
    }
};

} // namespace Vorn
