#pragma once

#include <Vorn/Export.h>
#include <Vorn/Orm/Model/Dependency.h>
#include <Vorn/Orm/Model/Property.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vorn::Orm {
class Object;
}

namespace Vorn::Orm::Model {

/// One persistent class: its table, parent, properties, factory and caching rule.
class VORN_API ModelClass {
public:
    using Factory = std::function<std::shared_ptr<Object>()>;

    ModelClass(const std::string& name, ModelClass* parent, const std::string& table, Factory&& factory);
    ModelClass(const ModelClass&) = delete;
    ModelClass& operator=(const ModelClass&) = delete;

    const std::string& name() const { return m_name; }
    const std::string& table() const { return m_table; }
    ModelClass* parent() const { return m_parent; }
    /// Every class deriving from this one, directly or further down, in the order added.
    const std::vector<ModelClass*>& children() const { return m_descendants; }
    /// From the root class down to this class.
    const std::vector<ModelClass*>& inheritanceChain() const { return m_chain; }
    bool hasChildClass() const { return !m_descendants.empty(); }
    const std::vector<Property>& properties() const { return m_properties; }
    /// True for this class or one deriving from it.
    bool isA(const ModelClass& other) const;

    void setDbClassName(const std::string& name) { m_dbClassName = name; }
    const std::string& dbClassName() const { return m_dbClassName; }

    void setFactory(Factory&& factory) { m_factory = std::move(factory); }
    /// An empty object of the class; an empty factory throws std::bad_function_call.
    std::shared_ptr<Object> create() const { return m_factory(); }

    void setCachable(bool cachable);
    bool cachable(const Object& object) const { return m_cachable(object); }
    void setOrmTriggers(bool on) { m_ormTriggers = on; }
    bool ormTriggers() const { return m_ormTriggers; }

    /// Appends a property (name upper-cased); `attributes` is "name:value,name:value".
    void addProperty(int64_t offset, const std::string& name, const char* attributes = nullptr);
    void addRelationship(int64_t offset, const std::string& name, ModelClass& target, OnDelete onDelete);
    const std::vector<std::shared_ptr<Dependency>>& relationships() const { return m_relationships; }
    const std::vector<std::shared_ptr<Dependency>>& dependents() const { return m_dependents; }

    /// Throws Orm::Exception "Model property not found | class=%s | offset=%lld".
    Property& property(int64_t offset);
    const Property& property(int64_t offset) const;

    /// This class's property names, then its parent's, up to the root, joined by ",".
    std::string columnList() const;
    /// "t0 JOIN t1 ON ..." over the chain, with or without the root's table.
    std::string tableJoin(bool withRoot) const;

private:
    friend class Model;

    std::vector<ModelClass*> m_descendants;
    std::string m_dbClassName;
    std::string m_name;
    ModelClass* m_parent;
    std::string m_table;
    Factory m_factory;
    std::vector<Property> m_properties;
    std::vector<ModelClass*> m_chain;
    std::function<bool(const Object&)> m_cachable;
    bool m_ormTriggers = false;
    std::vector<std::shared_ptr<Dependency>> m_dependents;
    std::vector<std::shared_ptr<Dependency>> m_relationships;
};

} // namespace Vorn::Orm::Model
