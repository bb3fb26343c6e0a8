#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vorn {
class Variant;
}
namespace Vorn::Db {
class Command;
class Connection;
class Recordset;
} // namespace Vorn::Db

namespace Vorn::Orm {

class Cache;
class Object;
class Tx;
namespace Model {
class Model;
class ModelClass;
} // namespace Model

/// The ORM's unit of work: one connection, one transaction at a time, each object id handed
/// out at most once per transaction. Used by one thread at a time.
class VORN_API Session {
public:
    /// The largest object id: ids are int32 and the generators must not wrap.
    static constexpr int64_t MaxId = 0x3FFFFFFF;

    Session(const Model::Model* model, std::shared_ptr<Cache> cache);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void open(std::shared_ptr<Vorn::Db::Connection> connection);
    void close();
    bool opened() const { return m_opened; }
    const std::shared_ptr<Vorn::Db::Connection>& db() const { return m_connection; }
    const Model::Model* model() const { return m_model; }

    std::unique_ptr<Tx> beginTx();
    void commit();
    void rollback();
    bool isTx() const { return m_nestingLevel > 0; }
    int txNestingLevel() const { return m_nestingLevel; }
    Tx& tx() const;

    /// A row lock on the id in the lock table, held until the transaction ends. A read-modify-write
    /// of an object takes it before reading the object: the object of a locked id is then read
    /// from the database, never from the object cache, so it is the last committed row (the cache
    /// may still hold the copy from before another session's commit that just released the lock).
    /// Without the lock a read may come from the cache and be stale.
    void lock(int id);
    int nextId(const std::string& sequence, bool increment);
    void setNextId(const char* sequence, int value);
    int peekNextObjectId();

    /// An empty object of the class, attached; the caller fills it and calls constructed().
    std::shared_ptr<Object> create(const std::string& className, int id = 0);
    /// The object of that id as T (the class named or one deriving from it).
    template <class T> std::shared_ptr<T> get(int id, const std::string& className, bool mustExist = true)
    {
        return std::static_pointer_cast<T>(object(id, className, mustExist));
    }
    template <class T> std::shared_ptr<T> get(Vorn::Db::Recordset& recordset, const std::string& className)
    {
        return std::static_pointer_cast<T>(object(recordset, className, true));
    }

    std::shared_ptr<Vorn::Db::Recordset> query(Vorn::Db::Command& command);
    std::shared_ptr<Vorn::Db::Recordset> queryNoFormat(const std::string& sql);
    /// Writes every changed object of the transaction.
    void save();
    void prepareForQuery() { save(); }
    /// Deletes the object's rows (classes with ORM triggers only); true when a row went.
    bool erase(int id, const std::string& className);

    void _onObjectCreated(std::shared_ptr<Object> object);
    void _onObjectDeleted(int id);

protected:
    std::shared_ptr<Object> object(int id, const std::string& className, bool mustExist);
    std::shared_ptr<Object> object(Vorn::Db::Recordset& recordset, const std::string& className, bool mustExist);
    std::shared_ptr<Object> objectFromVariant(const Vorn::Variant& value, const std::string& className, bool mustExist);

private:
    void requireTx() const;
    std::shared_ptr<Object> findInMap(int id, const std::string& className);
    const Model::ModelClass* classOf(int id, const std::string& className, bool mustExist);
    const Model::ModelClass* classByDbName(const std::string& dbClassName, const std::string& className, int id);
    void addToMap(const std::shared_ptr<Object>& object, bool fromDatabase);
    void flush();
    void afterCommit();
    /// Leaves the transaction; its Tx counts as finished (and loses its actions when dropped).
    void forgetTransaction(bool dropActions);

    std::shared_ptr<Vorn::Db::Connection> m_connection;
    std::map<int, std::shared_ptr<Object>> m_objects;
    std::shared_ptr<Cache> m_cache;
    const Model::Model* m_model;
    bool m_opened = false;
    std::unordered_map<int, const Model::ModelClass*> m_classes;
    /// Ids erased in this transaction: evicted from the cache at commit.
    std::unordered_set<int> m_erased;
    /// Ids locked in this transaction: their objects are read from the database.
    std::unordered_set<int> m_locked;
    /// Objects created in this transaction: cached only once committed.
    std::vector<std::shared_ptr<Object>> m_created;
    /// The cache's generation when the transaction began: older snapshots are not cached.
    uint64_t m_cacheGeneration = 0;
    Tx* m_tx = nullptr;
    int32_t m_nestingLevel = 0;
};

} // namespace Vorn::Orm
