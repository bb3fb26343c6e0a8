/*
 * Builds and checks the registry of persistent classes. The constructor registers the root class
 * on the object-information table, and each added class must name a parent that was added before
 * it, so every class's chain starts at that root. After all classes are added, setConfigured
 * builds the lookup from database class name to class, which the session uses to resolve the class
 * of rows it loads.
 */
#include <Vorn/Format.h>
#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Model/Model.h>
#include <Vorn/Orm/Object.h>

#include <typeinfo>

namespace Vorn::Orm::Model {

void checkIdentifier(const std::string& name, const char* what)
{
    // The first character may be neither a digit nor '$', and the loop accepts only letters,
    // digits, '_' and '$' anywhere, so "1abc" and "" throw while "a$1" passes.
    bool valid = !name.empty() && !(name[0] >= '0' && name[0] <= '9') && name[0] != '$';
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
            valid = false;
    if (!valid)
        throw Exception(Vorn::format("ORM: Invalid %s name | name=%s", what, name.c_str()));
}

Model::Model() : Model(Config{}) {}

Model::Model(const Config& config)
    : m_idSequence(config.idSequence), m_objectInfoTable(config.objectInfoTable),
      m_objectInfoClassColumn(config.objectInfoClassColumn),
      m_dialect(config.dialect ? config.dialect : std::make_shared<const Dialect>())
{
    // The root class has no parent and an empty factory, so create() on it throws; its table is
    // the object-information table.
    _addClassInternal(rootClassName(), {}, m_objectInfoTable, {});
}

std::string Model::rootClassName()
{
    // The text comes from typeid and depends on the compiler; it only has to match the name
    // registered in the constructor.
    return typeid(Vorn::Orm::Object).name();
}

Model& Model::setName(std::string_view name)
{
    m_name = std::string(name);
    return *this;
}

ModelClass& Model::_addClassInternal(const std::string& name, const std::string& parentName, const std::string& table,
                                     ModelClass::Factory&& factory)
{
    if (m_classes.count(name) != 0)
        throw Exception(Vorn::format("ORM Model: Class already exists. | class=%s", name.c_str()));
    ModelClass* parent = nullptr;
    if (!parentName.empty()) {
        parent = getClass(parentName);
        if (parent == nullptr)
            throw Exception(
                Vorn::format("ORM Model: The parent class '%s' of the class '%s' is not added to the model. "
                             "Add it first.",
                             parentName.c_str(), name.c_str()));
    }
    auto added = std::make_unique<ModelClass>(name, parent, table, std::move(factory));
    ModelClass& result = *added;
    // Every ancestor above the new class records it, so children() lists all descendants: adding B
    // under A under the root appends B to both A's list and the root's list.
    for (ModelClass* ancestor : result.m_chain)
        if (ancestor != &result)
            ancestor->m_descendants.push_back(&result);
    m_classes.emplace(name, std::move(added));
    return result;
}

ModelClass* Model::getClass(const std::string& name) const
{
    auto it = m_classes.find(name);
    return it == m_classes.end() ? nullptr : it->second.get();
}

ModelClass& Model::getClassOrThrow(const std::string& name) const
{
    ModelClass* found = getClass(name);
    if (found == nullptr)
        throw Exception(Vorn::format("ORM: Model class not found | class=%s", name.c_str()));
    return *found;
}

ModelClass* Model::getByDbClassName(const std::string& dbClassName) const
{
    auto it = m_byDbClassName.find(dbClassName);
    return it == m_byDbClassName.end() ? nullptr : it->second;
}

Model& Model::setConfigured()
{
    // The index is built in a local map and assigned only after every class passed, so a duplicate
    // leaves the previous index and the configured flag unchanged; classes with an empty database
    // class name are not indexed.
    std::unordered_map<std::string, ModelClass*> index;
    for (const auto& [name, modelClass] : m_classes) {
        if (modelClass->dbClassName().empty())
            continue;
        auto [it, inserted] = index.emplace(modelClass->dbClassName(), modelClass.get());
        // Objects of one of the two would be loaded as the other.
        if (!inserted)
            throw Exception(
                Vorn::format("ORM Model: Two classes share a DB class name | dbClass=%s | class=%s | class=%s",
                             modelClass->dbClassName().c_str(), it->second->name().c_str(), name.c_str()));
    }
    m_byDbClassName = std::move(index);
    m_configured = true;
    return *this;
}

Model& Model::setIdSequence(const std::string& sequence)
{
    m_idSequence = sequence;
    return *this;
}

} // namespace Vorn::Orm::Model
