#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <Vorn/VariantInvalidOperationException.h>

#include <cstdint>

namespace Vorn::Platform::Proxy::DataStore {

namespace {

/// The transaction id of the reply of "begin": integers of every width, bool and byte as small
/// unsigned numbers, null as no transaction.
int64_t transactionId(const Variant& reply)
{
    switch (reply.type()) {
    case Variant::Type::Null:
        return 0;
    case Variant::Type::Bool:
    case Variant::Type::Byte:
    case Variant::Type::Short:
    case Variant::Type::Int32:
    case Variant::Type::Int64:
        return static_cast<int64_t>(reply);
    default:
        throw VariantInvalidOperationException("Vorn::Variant::operator __int64", reply);
    }
}

} // namespace

Proxy::Proxy(IServiceCaller& caller, const std::string& reference) : ServiceProxy(caller, reference) {}

Proxy::~Proxy() = default;

Transaction Proxy::begin()
{
    const int64_t id = transactionId(call("begin", "{}"));
    return Transaction(std::static_pointer_cast<Proxy>(shared_from_this()), id);
}

std::optional<std::string> Proxy::getKey(std::string_view key)
{
    const Variant reply = call("getKey", Json::Object().add("key", key).toJson());
    if (reply.isNull())
        return std::nullopt;
    return static_cast<std::string>(reply);
}

} // namespace Vorn::Platform::Proxy::DataStore
