#pragma once

#include <Vorn/Db/Command.h>
#include <Vorn/Orm/IProperty.h>
#include <Vorn/Orm/Model/Property.h>
#include <Vorn/Variant.h>

namespace Vorn::Orm {

/// A persistent member holding one plain value (int, int64_t, double, bool, std::string).
/// It is written when it changed since it was loaded or last written.
template <class T> class Value : public IProperty {
public:
    Value() = default;
    explicit Value(T value) : m_value(std::move(value)), m_modified(true) {}

    const T& get() const { return m_value; }
    operator const T&() const { return m_value; }
    Value& operator=(const T& value)
    {
        set(value);
        return *this;
    }
    void set(const T& value)
    {
        if (!(value == m_value)) {
            m_value = value;
            m_modified = true;
        }
    }

    bool isModified() const override { return m_modified; }
    void setModified(bool modified) override { m_modified = modified; }
    void load(const Vorn::Variant& value, Session*) override
    {
        m_value = value.isNull() ? T{} : static_cast<T>(value);
        m_modified = false;
    }
    void addToCommand(Vorn::Db::Command& command, const Model::Property& property) override
    {
        if (!m_modified)
            return;
        command.addCol(property.name(), Vorn::Variant(m_value));
        m_modified = false;
    }
    Vorn::Variant toVariant() const override { return Vorn::Variant(m_value); }

private:
    T m_value{};
    bool m_modified = false;
};

} // namespace Vorn::Orm
