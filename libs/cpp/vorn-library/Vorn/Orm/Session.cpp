/*
 * Runs one transaction at a time on a database connection and keeps an identity map from id to
 * object, so each id is built at most once per transaction. A lookup tries the map, then the
 * shared cache unless the id was locked, then the database, where the class comes from the
 * object-information table if the asked class has subclasses. Writes wait until a flush, which
 * saves every mapped object until none writes, and query, save and commit flush first. Commit or
 * rollback marks every mapped object obsolete and clears the per-transaction sets, and commit also
 * updates the cache.
 */
#include <Vorn/Db/Command.h>
#include <Vorn/Db/Connection.h>
#include <Vorn/Db/Recordset.h>
#include <Vorn/Format.h>
#include <Vorn/Orm/Cache.h>
#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Model/Model.h>
#include <Vorn/Orm/Object.h>
#include <Vorn/Orm/Session.h>
#include <Vorn/Orm/Tx.h>
#include <Vorn/Strings.h>
#include <Vorn/Variant.h>

namespace Vorn::Orm {

Session::Session(const Model::Model* model, std::shared_ptr<Cache> cache) : m_cache(std::move(cache)), m_model(model) {}

Session::~Session()
{
    try {
        close();
    } catch (...) {
        // The connection goes with the session; its server ends the transaction.
    }
}

void Session::open(std::shared_ptr<Vorn::Db::Connection> connection)
{
    if (m_model->empty())
        throw Exception("Session::Open(): There is no class in the model.");
    if (!connection || !connection->opened())
        throw Exception("Session::Open(): The DB must be opened.");
    // Closing first rolls back any transaction open on the previous connection before the new
    // connection replaces it.
    close();
    connection->setTransactionIsolationLevel(Vorn::Db::TxIsolationLevel::RepeatableRead);
    m_connection = std::move(connection);
    m_opened = true;
}

void Session::close()
{
    if (!m_opened)
        return;
    if (isTx())
        rollback();
    m_classes.clear();
    m_connection.reset();
    m_opened = false;
}

std::unique_ptr<Tx> Session::beginTx()
{
    if (!m_opened)
        throw Exception("ORM is not opened.");
    if (m_nestingLevel > 0)
        throw Exception("Nested transaction not supported.");
    auto tx = std::make_unique<Tx>(this);
    m_nestingLevel = 1;
    m_tx = tx.get();
    // Objects loaded during this transaction are added to the cache tagged with the generation
    // read here.
    m_cacheGeneration = m_cache ? m_cache->generation() : 0;
    return tx;
}

void Session::requireTx() const
{
    if (m_nestingLevel == 0)
        throw TransactionRequiredException();
}

Tx& Session::tx() const
{
    if (m_tx == nullptr)
        throw TransactionRequiredException();
    return *m_tx;
}

void Session::commit()
{
    requireTx();
    // Flushing before the database commit puts pending member changes into the transaction; the
    // cache work runs only after the commit succeeded.
    flush();
    m_connection->commit();
    afterCommit();
    forgetTransaction(false);
}

void Session::rollback()
{
    if (m_nestingLevel == 0)
        return;
    // The session is reset before the database rollback, so a failing rollback still leaves no
    // objects or transaction behind.
    for (auto& [id, object] : m_objects)
        object->setObsolete();
    m_objects.clear();
    forgetTransaction(true);
    m_connection->rollback();
}

void Session::forgetTransaction(bool dropActions)
{
    m_classes.clear();
    m_erased.clear();
    m_locked.clear();
    m_created.clear();
    if (m_tx != nullptr) {
        // The caller's Tx must not roll back a session that may serve someone else by then.
        m_tx->m_finished = true;
        // Only a rollback drops the Tx's queued actions; after a commit they are kept.
        if (dropActions) {
            m_tx->m_afterCommit.clear();
            m_tx->m_afterCommitKeyed.clear();
            m_tx->m_beforeCommitKeyed.clear();
        }
    }
    m_tx = nullptr;
    m_nestingLevel = 0;
}

void Session::flush()
{
    bool wrote = true;
    // Repeats because a save, through its hooks, can change objects already passed; this relies on
    // members clearing their modified flag once written.
    while (wrote) {
        wrote = false;
        // A snapshot of owning pointers, since saving can change the map through the session.
        std::vector<std::shared_ptr<Object>> objects;
        objects.reserve(m_objects.size());
        for (const auto& [id, object] : m_objects)
            objects.push_back(object);
        for (const auto& object : objects) {
            const auto state = object->state();
            // Calling save() before the || keeps short-circuiting from skipping it once wrote is
            // true; New, Created and Obsolete objects are not saved here.
            if (state == Object::Updated || state == Object::Saved || state == Object::Committed)
                wrote = object->save() || wrote;
        }
    }
}

void Session::afterCommit()
{
    if (m_cache) {
        {
            CacheTx cache = m_cache->tx();
            // saved() holds only for objects in state Saved with no later changes, i.e. written in
            // this transaction; their cached copies, and those of erased ids, are dropped.
            for (const auto& [id, object] : m_objects)
                if (object->saved())
                    cache.invalidate(id);
            for (int id : m_erased)
                cache.invalidate(id);
        }
        // New objects enter the cache only now that they exist for everyone.
        for (const auto& object : m_created)
            if (!object->obsolete() && object->modelClass()->cachable(*object))
                m_cache->add(*object);
    }
    for (auto& [id, object] : m_objects)
        object->setObsolete();
    m_objects.clear();
}

void Session::lock(int id)
{
    requireTx();
    m_connection->execute(m_model->dialect().lockSql(id));
    // Recorded so that findInMap loads this id from the database and not from the cache.
    m_locked.insert(id);
}

int Session::nextId(const std::string& sequence, bool increment)
{
    requireTx();
    Model::checkIdentifier(sequence, "sequence");
    auto recordset = m_connection->createRecordset();
    recordset->open(m_model->dialect().nextIdSql(sequence, increment));
    const int64_t value = recordset->getInt64("id");
    if (value > MaxId)
        throw Exception(Vorn::format("Session::nextId(): The ID for the '%s' sequence cannot fit the 32b integer!",
                                     sequence.c_str()));
    // Without increment the result is the read value plus one, e.g. 41 gives 42.
    return static_cast<int>(increment ? value : value + 1);
}

void Session::setNextId(const char* sequence, int value)
{
    requireTx();
    Model::checkIdentifier(sequence, "sequence");
    m_connection->execute(m_model->dialect().setNextIdSql(sequence, value));
}

int Session::peekNextObjectId()
{
    return nextId(m_model->idSequence(), false);
}

std::shared_ptr<Object> Session::create(const std::string& className, int id)
{
    requireTx();
    const Model::ModelClass& modelClass = m_model->getClassOrThrow(className);
    // The object stays New and outside the map until constructed() saves it.
    std::shared_ptr<Object> object = modelClass.create();
    object->init(this, &modelClass, id);
    return object;
}

std::shared_ptr<Object> Session::findInMap(int id, const std::string& className)
{
    std::shared_ptr<Object> found;
    auto it = m_objects.find(id);
    if (it != m_objects.end()) {
        found = it->second;
    } else if (m_cache && m_locked.count(id) == 0) {
        found = m_cache->get(id, this);
        if (found)
            m_objects.emplace(id, found);
    }
    if (found) {
        // A caller casts to the class it asked for: another class would be type confusion.
        const Model::ModelClass* asked = m_model->getClass(className);
        // An unknown className skips the check; an object of a subclass of the asked class passes.
        if (asked != nullptr && !found->modelClass()->isA(*asked))
            throw Exception(Vorn::format("ORM: Object is of another class | id=%d | class=%s | expected=%s", id,
                                         found->modelClass()->name().c_str(), className.c_str()));
    }
    return found;
}

const Model::ModelClass* Session::classByDbName(const std::string& dbClassName, const std::string& className, int id)
{
    const Model::ModelClass* found = m_model->getByDbClassName(dbClassName);
    if (found == nullptr)
        return nullptr;
    const Model::ModelClass* asked = m_model->getClass(className);
    if (asked != nullptr && !found->isA(*asked))
        throw Exception(Vorn::format("ORM: Object is of another class | id=%d | class=%s | expected=%s", id,
                                     found->name().c_str(), className.c_str()));
    return found;
}

const Model::ModelClass* Session::classOf(int id, const std::string& className, bool mustExist)
{
    const Model::ModelClass* named = m_model->getClass(className);
    // A class with no subclasses needs no lookup; otherwise the class comes from earlier loads or
    // from the object-information table.
    if (named != nullptr && !named->hasChildClass())
        return named;
    auto known = m_classes.find(id);
    if (known != m_classes.end())
        return known->second;
    auto recordset = m_connection->createRecordset();
    recordset->open(Vorn::format("SELECT %s FROM %s WHERE id=%d", m_model->objectInfoClassColumn().c_str(),
                                 m_model->objectInfoTable().c_str(), id));
    if (recordset->eof()) {
        // With mustExist false a missing row gives nullptr, but a row whose class name is unknown
        // still throws.
        if (mustExist)
            throw ObjectNotFoundException(id);
        return nullptr;
    }
    const std::string dbClassName = recordset->getString(m_model->objectInfoClassColumn());
    const Model::ModelClass* found = classByDbName(dbClassName, className, id);
    if (found == nullptr)
        throw Exception(Vorn::format("ORM Model: DB class not found | id=%d | class=%s", id, dbClassName.c_str()));
    return found;
}

void Session::addToMap(const std::shared_ptr<Object>& object, bool fromDatabase)
{
    if (object->state() == Object::New || object->state() == Object::Created)
        throw Exception("ORM: Object has no ID yet");
    // Only objects read from the database are cached here; created objects wait for afterCommit.
    if (fromDatabase && m_cache && object->modelClass()->cachable(*object))
        m_cache->add(*object, m_cacheGeneration);
    // emplace keeps an existing entry for the same id.
    m_objects.emplace(object->id(), object);
}

std::shared_ptr<Object> Session::object(int id, const std::string& className, bool mustExist)
{
    if (id == 0) {
        if (mustExist)
            throw ObjectNotFoundException(id, className);
        return nullptr;
    }
    // The map and the cache are checked before the transaction check.
    if (auto found = findInMap(id, className))
        return found;
    requireTx();
    const Model::ModelClass* modelClass = classOf(id, className, mustExist);
    if (modelClass == nullptr)
        return nullptr;
    std::shared_ptr<Object> made = modelClass->create();
    made->init(this, modelClass, id);
    // Any exception while loading, database errors included, becomes nullptr when mustExist is
    // false.
    try {
        made->load(*m_connection);
    } catch (...) {
        if (mustExist)
            throw;
        return nullptr;
    }
    addToMap(made, true);
    // Remembered so a later classOf for this id runs no query.
    m_classes[id] = modelClass;
    return made;
}

std::shared_ptr<Object> Session::object(Vorn::Db::Recordset& recordset, const std::string& className, bool)
{
    requireTx();
    const int id = recordset.getInt("id");
    if (auto found = findInMap(id, className))
        return found;
    const Model::ModelClass* modelClass = m_model->getClass(className);
    // The recordset must carry the class column when the asked class is unknown or has subclasses.
    if (modelClass == nullptr || modelClass->hasChildClass()) {
        const std::string dbClassName = recordset.getString(m_model->objectInfoClassColumn());
        modelClass = classByDbName(dbClassName, className, id);
        if (modelClass == nullptr)
            throw Exception(Vorn::format("ORM: DB class not found. | class=%s | id=%d", dbClassName.c_str(), id));
    }
    std::shared_ptr<Object> made = modelClass->create();
    made->init(this, modelClass, id);
    made->load(recordset);
    addToMap(made, true);
    m_classes[id] = modelClass;
    return made;
}

std::shared_ptr<Object> Session::objectFromVariant(const Vorn::Variant& value, const std::string& className, bool)
{
    requireTx();
    const int id = static_cast<int>(value["ID"]);
    if (auto found = findInMap(id, className))
        return found;
    const Model::ModelClass* modelClass = m_model->getClass(className);
    if (modelClass == nullptr || modelClass->hasChildClass()) {
        // The key is upper-cased to match the upper-case property names used as map keys.
        const std::string dbClassName =
            static_cast<std::string>(value[Vorn::toUpper(m_model->objectInfoClassColumn())]);
        modelClass = classByDbName(dbClassName, className, id);
        if (modelClass == nullptr)
            throw Exception(Vorn::format("ORM: DB class not found. | class=%s | id=%d", dbClassName.c_str(), id));
    }
    std::shared_ptr<Object> made = modelClass->create();
    made->init(this, modelClass, id);
    made->load(value);
    addToMap(made, true);
    m_classes[id] = modelClass;
    return made;
}

std::shared_ptr<Vorn::Db::Recordset> Session::query(Vorn::Db::Command& command)
{
    requireTx();
    // Flushing first lets the query see this transaction's pending writes.
    flush();
    std::shared_ptr<Vorn::Db::Recordset> recordset = m_connection->createRecordset();
    recordset->open(command);
    return recordset;
}

std::shared_ptr<Vorn::Db::Recordset> Session::queryNoFormat(const std::string& sql)
{
    requireTx();
    flush();
    std::shared_ptr<Vorn::Db::Recordset> recordset = m_connection->createRecordset();
    recordset->open(sql);
    return recordset;
}

void Session::save()
{
    requireTx();
    flush();
}

bool Session::erase(int id, const std::string& className)
{
    requireTx();
    const Model::ModelClass* modelClass = m_model->getClass(className);
    if (modelClass == nullptr)
        throw Exception(Vorn::format("ORM Model: Class not found | id=%d | class=%s", id, className.c_str()));
    // Only classes with ORM triggers can be erased by id; the delete targets this class's own
    // table.
    if (!modelClass->ormTriggers())
        throw Exception(Vorn::format("ORM: erase is supported only on classes with the ORM triggers | id=%d | class=%s",
                                     id, className.c_str()));
    const int rows = m_connection->execute(Vorn::format("DELETE FROM %s WHERE id=%d", modelClass->table().c_str(), id));
    _onObjectDeleted(id);
    return rows > 0;
}

void Session::_onObjectCreated(std::shared_ptr<Object> object)
{
    // Added with fromDatabase false: new objects enter the cache only after commit, through
    // m_created.
    addToMap(object, false);
    m_created.push_back(std::move(object));
}

void Session::_onObjectDeleted(int id)
{
    // Recorded even when the object was never loaded, so afterCommit still invalidates its cached
    // copy.
    m_erased.insert(id);
    auto it = m_objects.find(id);
    if (it == m_objects.end())
        return;
    it->second->setObsolete();
    m_objects.erase(it);
}

} // namespace Vorn::Orm
