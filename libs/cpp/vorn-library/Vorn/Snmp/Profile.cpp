/*
 * Defines the abstract profile's virtual destructor out of line.
 */
#include <Vorn/Snmp/Profile.h>

namespace Vorn::Snmp {

Profile::~Profile() = default;

} // namespace Vorn::Snmp
