#pragma once

#include <Vorn/Export.h>
#include <Vorn/Orm/Config.h>
#include <Vorn/Orm/Model/ModelClass.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Vorn::Orm::Model {

/// The persistent classes of one application and the names of the shared object-information
/// table, its class column and the id generator. Built by one thread, then read only.
class VORN_API Model {
public:
    using Classes = std::unordered_map<std::string, std::unique_ptr<ModelClass>>;

    Model();
    explicit Model(const Config& config);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    /// The name of the root class every persistent class derives from.
    static std::string rootClassName();

    Model& setName(std::string_view name);
    const std::string& name() const { return m_name; }

    ModelClass& _addClassInternal(const std::string& name, const std::string& parentName, const std::string& table,
                                  ModelClass::Factory&& factory);
    /// The class T made by std::make_shared<T>.
    template <class T>
    ModelClass& addClass(const std::string& name, const std::string& parentName, const std::string& table)
    {
        return _addClassInternal(name, parentName, table, [] { return std::make_shared<T>(); });
    }
    ModelClass* getClass(const std::string& name) const;
    ModelClass& getClassOrThrow(const std::string& name) const;
    /// Filled by setConfigured.
    ModelClass* getByDbClassName(const std::string& dbClassName) const;

    /// Indexes the classes by database class name; two classes sharing one throw.
    Model& setConfigured();
    bool configured() const { return m_configured; }
    bool empty() const { return m_classes.empty(); }
    const Classes& classes() const { return m_classes; }

    const std::string& idSequence() const { return m_idSequence; }
    Model& setIdSequence(const std::string& sequence);
    const std::string& objectInfoTable() const { return m_objectInfoTable; }
    const std::string& objectInfoClassColumn() const { return m_objectInfoClassColumn; }
    const Dialect& dialect() const { return *m_dialect; }

private:
    bool m_configured = false;
    std::string m_name = "model";
    Classes m_classes;
    std::unordered_map<std::string, ModelClass*> m_byDbClassName;
    std::string m_idSequence;
    std::string m_objectInfoTable;
    std::string m_objectInfoClassColumn;
    std::shared_ptr<const Dialect> m_dialect;
};

/// Throws Orm::Exception unless the name is an SQL identifier ([A-Za-z_][A-Za-z0-9_$]*).
VORN_API void checkIdentifier(const std::string& name, const char* what);

} // namespace Vorn::Orm::Model
