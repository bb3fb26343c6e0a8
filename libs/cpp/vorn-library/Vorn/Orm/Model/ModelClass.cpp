/*
 * Holds the shape of one persistent class: its ancestor chain, its properties found by byte
 * offset, its relationships, and the SQL fragments built from them. The chain is fixed at
 * construction, properties are appended in registration order, and columnList and tableJoin turn
 * the chain and properties into query text.
 */
#include <Vorn/Format.h>
#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Model/ModelClass.h>

#include <utility>

namespace Vorn::Orm::Model {

ModelClass::ModelClass(const std::string& name, ModelClass* parent, const std::string& table, Factory&& factory)
    : m_name(name), m_parent(parent), m_table(table), m_factory(std::move(factory)),
      m_cachable([](const Object&) { return false; })
{
    // Walking up the parents and inserting at the front leaves the root at index 0 and this class
    // last, e.g. [root, A, B] for B.
    for (ModelClass* c = this; c != nullptr; c = c->m_parent)
        m_chain.insert(m_chain.begin(), c);
}

bool ModelClass::isA(const ModelClass& other) const
{
    for (const ModelClass* c = this; c != nullptr; c = c->m_parent)
        if (c == &other)
            return true;
    return false;
}

void ModelClass::setCachable(bool cachable)
{
    m_cachable = [cachable](const Object&) { return cachable; };
}

void ModelClass::addProperty(int64_t offset, const std::string& name, const char* attributes)
{
    Property property(name, offset);
    if (attributes != nullptr) {
        // Splits on both ':' and ',' and pairs the pieces: "size:10,null:true" gives size=10 and
        // null=true, while a trailing piece with no value, as in "a:1,b", is dropped.
        std::vector<std::string> parts(1);
        for (const char* p = attributes; *p != '\0'; ++p) {
            if (*p == ':' || *p == ',')
                parts.emplace_back();
            else
                parts.back() += *p;
        }
        for (size_t i = 0; i + 1 < parts.size(); i += 2)
            property.setAttribute(parts[i], parts[i + 1]);
    }
    m_properties.push_back(std::move(property));
}

void ModelClass::addRelationship(int64_t offset, const std::string& name, ModelClass& target, OnDelete onDelete)
{
    addProperty(offset, name);
    auto dependency = std::make_shared<Dependency>(Dependency{&target, this, name, onDelete});
    m_relationships.push_back(dependency);
    // One shared Dependency is kept by both the owner and the target, so the target can list what
    // refers to it.
    target.m_dependents.push_back(dependency);
}

Property& ModelClass::property(int64_t offset)
{
    return const_cast<Property&>(std::as_const(*this).property(offset));
}

const Property& ModelClass::property(int64_t offset) const
{
    // Only this class's own properties are searched, not those of its ancestors.
    for (const Property& p : m_properties)
        if (p.offset() == offset)
            return p;
    throw Exception(Vorn::format("Model property not found | class=%s | offset=%lld", m_name.c_str(),
                                 static_cast<long long>(offset)));
}

std::string ModelClass::columnList() const
{
    std::string list;
    for (const ModelClass* c = this; c != nullptr; c = c->m_parent) {
        for (const Property& p : c->m_properties) {
            if (!list.empty())
                list += ',';
            list += p.name();
        }
    }
    return list;
}

std::string ModelClass::tableJoin(bool withRoot) const
{
    const size_t first = withRoot ? 0 : 1;
    std::string text;
    for (size_t i = first; i < m_chain.size(); ++i) {
        // Aliases count from t0 at the first table used: for chain [root, A, B] with tables r, a
        // and b and withRoot false this gives "a t0 JOIN b t1 ON t1.id=t0.id"; a chain holding
        // only the root gives an empty string without the root.
        const int c = static_cast<int>(i - first);
        if (c == 0)
            text = Vorn::format("%s t0", m_chain[i]->m_table.c_str());
        else
            text += Vorn::format(" JOIN %s t%d ON t%d.id=t%d.id", m_chain[i]->m_table.c_str(), c, c, c - 1);
    }
    return text;
}

} // namespace Vorn::Orm::Model
