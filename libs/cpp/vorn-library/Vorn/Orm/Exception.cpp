/*
 * Defines the destructors out of line and builds the not-found messages, which carry the id and,
 * when given, the class name as key=value fields.
 */
#include <Vorn/Format.h>
#include <Vorn/Orm/Exception.h>

namespace Vorn::Orm {

Exception::~Exception() = default;
TransactionRequiredException::~TransactionRequiredException() = default;

ObjectNotFoundException::ObjectNotFoundException(int id)
    : NotFoundException(Vorn::format("ORM: Object not found | id=%d", id))
{
}

ObjectNotFoundException::ObjectNotFoundException(int id, const std::string& className)
    : NotFoundException(Vorn::format("ORM: Object not found | id=%d | class=%s", id, className.c_str()))
{
}

ObjectNotFoundException::~ObjectNotFoundException() = default;

} // namespace Vorn::Orm
