/*
 * Out-of-line definitions of the destructors the exception header declares.
 */
#include <Vorn/Db/DbException.h>

namespace Vorn::Db {

DbException::~DbException() = default;
ConnectionNotOpenException::~ConnectionNotOpenException() = default;

} // namespace Vorn::Db
