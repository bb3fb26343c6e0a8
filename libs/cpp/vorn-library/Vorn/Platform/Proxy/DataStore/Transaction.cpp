/*
 * Wraps one transaction id on the host's store and sends each operation through the shared Proxy,
 * with the id as "tx". commit and rollback zero the id only after their call returns. A failed one
 * therefore leaves the transaction open, and the destructor then tries a rollback.
 */
#include <Vorn/Exception.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>

namespace Vorn::Platform::Proxy::DataStore {

Transaction::Transaction(std::shared_ptr<Proxy> proxy, long long id) : m_id(id), m_proxy(std::move(proxy)) {}

// The source is left with id 0, so only one of the two objects ever rolls the transaction back.
Transaction::Transaction(Transaction&& other) noexcept : m_id(other.m_id), m_proxy(std::move(other.m_proxy))
{
    other.m_id = 0;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept
{
    if (this != &other) {
        // The current transaction moves into a local. That local is rolled back, if open, when the
        // block ends, after this object has taken the other's id and proxy.
        Transaction dropped(std::move(*this));
        m_id = other.m_id;
        m_proxy = std::move(other.m_proxy);
        other.m_id = 0;
    }
    return *this;
}

Transaction::~Transaction()
{
    if (m_id == 0)
        return;
    try {
        rollback();
    } catch (...) {
        // A transaction that cannot be rolled back is the host's to drop (stop or idle limit).
    }
}

Variant Transaction::callWithTx(const char* operation, const Json::Object& params)
{
    return m_proxy->call(operation, params.toJson());
}

void Transaction::commit()
{
    // If the call throws, m_id stays set and the transaction counts as still open.
    callWithTx("commit", Json::Object().add("tx", m_id));
    m_id = 0;
}

void Transaction::rollback()
{
    callWithTx("rollback", Json::Object().add("tx", m_id));
    m_id = 0;
}

Variant Transaction::getKeySubtree(std::string_view key)
{
    return callWithTx("getKeySubtree", Json::Object().add("tx", m_id).add("key", key));
}

Variant Transaction::getKeySubtreeAsTree(std::string_view key)
{
    return callWithTx("getKeySubtreeAsTree", Json::Object().add("tx", m_id).add("key", key));
}

Transaction& Transaction::setKeyBatch(const std::string& keyValuePairs)
{
    Variant pairs;
    try {
        // The text is parsed and then re-encoded, so only a single well-formed object reaches the
        // call. Text with anything after the object fails here.
        pairs = Json::parseWhole(keyValuePairs);
    } catch (const std::exception& e) {
        throw ArgumentException(std::string("Key/value pairs are not valid JSON | error=") + e.what());
    }
    if (!pairs.isMap())
        throw ArgumentException("Key/value pairs must be one JSON object");
    callWithTx("setKeyBatch", Json::Object().add("tx", m_id).addJson("keyValuePairs", pairs.toJson()));
    return *this;
}

Variant Transaction::getKeyValue(std::string_view key)
{
    return callWithTx("getKey", Json::Object().add("key", key).add("tx", m_id));
}

} // namespace Vorn::Platform::Proxy::DataStore
