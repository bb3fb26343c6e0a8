#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vorn {
class Variant;
}
namespace Vorn::Db {
class Connection;
class Recordset;
} // namespace Vorn::Db

namespace Vorn::Orm {

class IProperty;
class Session;
class Tx;
namespace Model {
class Model;
class ModelClass;
class Property;
} // namespace Model

/// Base of every persistent object: one id unique across the model, one class, and the session
/// of the transaction it lives in. Always owned by a shared pointer.
class VORN_API Object : public std::enable_shared_from_this<Object> {
public:
    enum State : int32_t {
        New = 1,
        Created = 2,
        Updated = 4,
        Saved = 8,
        Committed = 16,
        Obsolete = 32,
    };

    Object();
    Object(const Object& other);
    Object& operator=(const Object& other);
    virtual ~Object();

    /// Deletes the object's rows; the session forgets it.
    virtual bool erase();
    virtual std::string displayName() const;

    void init(Session* session, const Model::ModelClass* modelClass, int id);
    /// Marks an application-made object as created and saves it at once.
    void constructed();

    /// Throws when the object is obsolete.
    Session& orm() const;
    Tx& tx() const;
    /// Throws while the object is new or created (no id yet).
    int id() const;
    State state() const { return m_state; }
    const Model::ModelClass* modelClass() const { return m_class; }
    const Model::Property& modelProperty(const IProperty& property) const;

    bool valid() const { return m_state > 2 && m_state < 32; }
    bool created() const { return m_state == Created; }
    bool saved() const { return m_state == Saved && !updated(); }
    bool commited() const { return m_state == Committed && !updated(); }
    bool obsolete() const { return m_state == Obsolete; }
    /// True once a member changed since the object was loaded or saved.
    bool updated() const;

    /// Touches the object's own row so its lock lasts until the transaction ends.
    void lock();
    void load(Vorn::Db::Recordset& recordset);
    void load(const Vorn::Variant& value);
    void load(Vorn::Db::Connection& connection);
    /// Writes the object; false when nothing had to be written.
    bool save();
    /// {"ID": id, NAME: value...} over the chain below the root.
    Vorn::Variant toVariant() const;

    void setObsolete();
    void setCommited();

protected:
    virtual void registerWithModel(Model::Model* model);
    virtual void onAfterConstruct();
    virtual void onBeforeDelete();
    virtual void onAfterDelete();
    virtual void onBeforeSave();
    virtual void onAfterSave();
    virtual void onAfterCommit();

    int64_t propertyOffset(const IProperty& property) const;

private:
    void checkAttached() const;
    int readNewId(Vorn::Db::Recordset& recordset) const;

    mutable State m_state = New;
    int32_t m_id = 0;
    const Model::ModelClass* m_class = nullptr;
    Session* m_session = nullptr;
};

} // namespace Vorn::Orm
