#pragma once

#include <Vorn/Export.h>
#include <Vorn/Variant.h>

#include <cstdint>
#include <string>

namespace Vorn {

/// Walks a map value in key order or a vector value in index order. Dereferencing gives the
/// iterator itself, so a range-based loop reads key() and value(). Valid while the walked value
/// is not changed.
class VORN_API VariantIterator {
public:
    /// At the first member (atBegin) or past the last; a value that is neither a map nor a
    /// vector throws GenericException "Variant: You cannot iterate the type '...'".
    VariantIterator(const Variant& value, bool atBegin);
    VariantIterator(const VariantIterator& other) : m_value(other.m_value), m_position(other.m_position) {}
    VariantIterator& operator=(const VariantIterator& other)
    {
        m_value = other.m_value;
        m_position = other.m_position;
        return *this;
    }

    VariantIterator& operator++()
    {
        ++m_position;
        return *this;
    }
    bool operator==(const VariantIterator& other) const
    {
        return m_value == other.m_value && m_position == other.m_position;
    }
    bool operator!=(const VariantIterator& other) const { return !(*this == other); }
    const VariantIterator& operator*() const { return *this; }

    /// The member's key; empty for vector elements.
    const std::string& key() const
    {
        if (m_value->m_type == Variant::Type::Map)
            return members()[m_position].first;
        return m_key;
    }
    const Variant& value() const
    {
        if (m_value->m_type == Variant::Type::Map)
            return members()[m_position].second;
        return static_cast<const Variant::ExtValueVector*>(m_value->m_value.ext)->m_elements[m_position];
    }

private:
    const Variant::Members& members() const
    {
        return static_cast<const Variant::ExtValueMap*>(m_value->m_value.ext)->m_members;
    }

    const Variant* m_value;
    std::string m_key;
    uint64_t m_position = 0;
};

} // namespace Vorn
