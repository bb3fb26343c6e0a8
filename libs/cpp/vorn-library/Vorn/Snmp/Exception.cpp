/*
 * Defines the SNMP exception's destructor out of line.
 */
#include <Vorn/Snmp/Exception.h>

namespace Vorn::Snmp {

Exception::~Exception() = default;

} // namespace Vorn::Snmp
