/*
 * Drives the life of a persistent object. An object made by the application goes from New to
 * Created and is saved at once to Saved, while a loaded object starts Committed. updated() scans
 * the members of every class in the chain and moves a saved or committed object to Updated at the
 * first modified one. save writes the object-information row and then one row per class table
 * below the root, then reports a new object to the session, which marks every object obsolete at
 * commit or rollback.
 */
#include <Vorn/Db/Command.h>
#include <Vorn/Db/Connection.h>
#include <Vorn/Db/Recordset.h>
#include <Vorn/Format.h>
#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/IProperty.h>
#include <Vorn/Orm/Model/Model.h>
#include <Vorn/Orm/Object.h>
#include <Vorn/Orm/Session.h>
#include <Vorn/Variant.h>

namespace Vorn::Orm {

IProperty::~IProperty() = default;

Object::Object() = default;

// The enable_shared_from_this base is default-constructed, and assignment leaves it alone, so a
// copy gets its own ownership and not the source's.
Object::Object(const Object& other)
    : std::enable_shared_from_this<Object>(), m_state(other.m_state), m_id(other.m_id), m_class(other.m_class),
      m_session(other.m_session)
{
}

Object& Object::operator=(const Object& other)
{
    m_state = other.m_state;
    m_id = other.m_id;
    m_class = other.m_class;
    m_session = other.m_session;
    return *this;
}

Object::~Object() = default;

std::string Object::displayName() const
{
    return "[displayName() not implemented]";
}

void Object::registerWithModel(Model::Model*) {}
void Object::onAfterConstruct() {}
void Object::onBeforeDelete() {}
void Object::onAfterDelete() {}
void Object::onBeforeSave() {}
void Object::onAfterSave() {}
void Object::onAfterCommit() {}

void Object::init(Session* session, const Model::ModelClass* modelClass, int id)
{
    m_session = session;
    m_class = modelClass;
    m_id = id;
}

// save() sees the Created state and inserts the rows, so the hook runs with the id assigned and
// the object registered in the session.
void Object::constructed()
{
    m_state = Created;
    save();
    onAfterConstruct();
}

void Object::checkAttached() const
{
    if (m_state == Obsolete || m_session == nullptr)
        throw Exception("ORM: The object is obsolete and not attached to any ORM.");
}

Session& Object::orm() const
{
    checkAttached();
    return *m_session;
}

Tx& Object::tx() const
{
    checkAttached();
    return m_session->tx();
}

int Object::id() const
{
    // An id passed to init still counts as unknown until save has run.
    if (m_state == New || m_state == Created)
        throw Exception("ORM: Object has no ID yet");
    return m_id;
}

int64_t Object::propertyOffset(const IProperty& property) const
{
    return reinterpret_cast<const char*>(&property) - reinterpret_cast<const char*>(this);
}

const Model::Property& Object::modelProperty(const IProperty& property) const
{
    return m_class->property(propertyOffset(property));
}

bool Object::updated() const
{
    if (m_state == Updated)
        return true;
    if (m_state != Saved && m_state != Committed)
        return false;
    // m_state is mutable so this const check can record Updated; after that, later calls return
    // true without scanning again.
    for (const Model::ModelClass* c : m_class->inheritanceChain()) {
        for (const Model::Property& p : c->properties()) {
            if (p.toIProperty(this)->isModified()) {
                m_state = Updated;
                return true;
            }
        }
    }
    return false;
}

void Object::load(Vorn::Db::Recordset& recordset)
{
    for (const Model::ModelClass* c : m_class->inheritanceChain()) {
        for (const Model::Property& p : c->properties()) {
            Vorn::Variant value;
            recordset.getValue(p.name(), value);
            p.toIProperty(this)->load(value, m_session);
        }
    }
    m_state = Committed;
}

void Object::load(const Vorn::Variant& value)
{
    for (const Model::ModelClass* c : m_class->inheritanceChain())
        for (const Model::Property& p : c->properties())
            p.toIProperty(this)->load(value[p.name()], m_session);
    m_state = Committed;
}

void Object::load(Vorn::Db::Connection& connection)
{
    auto recordset = connection.createRecordset();
    // For chain [root, A, B] with tables a and b this runs "SELECT * FROM a t0 JOIN b t1 ON
    // t1.id=t0.id WHERE t0.id=42", leaving out the root's object-information table.
    recordset->open(Vorn::format("SELECT * FROM %s WHERE t0.id=%d", m_class->tableJoin(false).c_str(), m_id));
    if (recordset->eof())
        throw ObjectNotFoundException(m_id, m_class->name());
    load(*recordset);
}

Vorn::Variant Object::toVariant() const
{
    Vorn::Variant map = Vorn::Variant::makeMap();
    map.setAt("ID", Vorn::Variant(m_id));
    const auto& chain = m_class->inheritanceChain();
    // Starts at index 1, so the members of the root class are not written; the id goes under "ID".
    for (size_t i = 1; i < chain.size(); ++i)
        for (const Model::Property& p : chain[i]->properties())
            map.setAt(p.name(), p.toIProperty(this)->toVariant());
    return map;
}

int Object::readNewId(Vorn::Db::Recordset& recordset) const
{
    if (recordset.eof())
        throw Exception(
            Vorn::format("ORM: The database returned no new object ID | class=%s", m_class->name().c_str()));
    const int64_t id = recordset.getInt64(0);
    // Ids wrapping around past the 32-bit range would collide silently.
    if (id <= 0 || id > Session::MaxId)
        throw Exception(Vorn::format("ORM: The new object ID cannot fit the 32b integer | id=%lld | class=%s",
                                     static_cast<long long>(id), m_class->name().c_str()));
    return static_cast<int>(id);
}

bool Object::save()
{
    // A New object and an unchanged saved or committed object are skipped; a Created object is
    // always written.
    if (!updated() && m_state != Created)
        return false;
    onBeforeSave();
    Session& session = orm();
    Vorn::Db::Connection& db = *session.db();
    const Model::Model& model = *session.model();
    const bool created = m_state == Created;
    int id = m_id;
    // With ORM triggers no object-information row is inserted here, and a missing id is then
    // generated by the insert into the first class table.
    if (created && !m_class->ormTriggers()) {
        Vorn::Db::Command insert;
        if (id != 0) {
            insert.setSql(Vorn::format("INSERT INTO %s (id, %s) VALUES (?, ?)", model.objectInfoTable().c_str(),
                                       model.objectInfoClassColumn().c_str()));
            insert.addParam(id);
            insert.addParam(m_class->dbClassName());
            db.execute(insert);
        } else {
            insert.addParam(m_class->dbClassName());
            insert.setSql(Vorn::format("INSERT INTO %s (id, %s) VALUES (%s, ?) RETURNING id",
                                       model.objectInfoTable().c_str(), model.objectInfoClassColumn().c_str(),
                                       model.dialect().idExpression(model.idSequence()).c_str()));
            // session.query flushes the session's objects before it runs the insert, then returns
            // the RETURNING id result.
            auto result = session.query(insert);
            id = readNewId(*result);
        }
    }
    const auto& chain = m_class->inheritanceChain();
    for (size_t i = 1; i < chain.size(); ++i) {
        const Model::ModelClass& c = *chain[i];
        Vorn::Db::Command command;
        for (const Model::Property& p : c.properties())
            p.toIProperty(this)->addToCommand(command, p);
        // Only members that add themselves to the command become columns; an update with no
        // columns is not sent.
        if (!created) {
            command.buildUpdate(c.table(), Vorn::format("%s=%d", "id", id));
            if (command.paramCount() > 0)
                db.execute(command);
            else if (i == 1 && chain.size() > 2)
                db.execute(Vorn::format("UPDATE %s SET id=id WHERE id=%d", c.table().c_str(), id));
        } else if (id != 0) {
            command.addCol("id", id, false, 0);
            command.buildInsert(c.table(), nullptr);
            db.execute(command);
        } else {
            command.addColExpression("id", model.dialect().idExpression(model.idSequence()));
            command.buildInsert(c.table(), "id");
            auto result = session.query(command);
            id = readNewId(*result);
        }
    }
    m_id = id;
    const State old = m_state;
    // The state must leave Created before the session is told, since addToMap rejects New and
    // Created objects.
    m_state = Saved;
    if (old == Created)
        session._onObjectCreated(shared_from_this());
    onAfterSave();
    return true;
}

void Object::lock()
{
    // A new object has no row yet (its id is not known): there is nothing to lock.
    if (m_state == New || m_state == Created || (m_state == Saved && !updated()))
        return;
    orm().db()->execute(Vorn::format("UPDATE %s SET id=id WHERE id=%d", m_class->table().c_str(), m_id));
}

bool Object::erase()
{
    onBeforeDelete();
    Session& session = orm();
    const Model::Model& model = *session.model();
    const auto& chain = m_class->inheritanceChain();
    // chain.at(1) throws std::out_of_range for a class whose chain holds only the root.
    const std::string& table = m_class->ormTriggers() ? chain.at(1)->table() : model.objectInfoTable();
    session.db()->execute(Vorn::format("DELETE FROM %s WHERE id=%d", table.c_str(), m_id));
    // onAfterDelete runs while the object is still attached, so it can still use orm(); the
    // session marks it obsolete afterwards.
    onAfterDelete();
    session._onObjectDeleted(m_id);
    return true;
}

void Object::setObsolete()
{
    m_state = Obsolete;
    // Without a session, later orm() and tx() calls throw.
    m_session = nullptr;
}

void Object::setCommited()
{
    m_state = Committed;
    onAfterCommit();
}

} // namespace Vorn::Orm
