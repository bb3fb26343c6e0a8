/*
 * Makes each session a SessionAgentpp holding the given profile and the factory's engine.
 */
#include <Vorn/Snmp/Factory.h>
#include <Vorn/Snmp/SessionAgentpp.h>

namespace Vorn::Snmp {

std::shared_ptr<Session> Factory::create(std::shared_ptr<Profile> profile) const
{
    return std::make_shared<SessionAgentpp>(std::move(profile), m_engine);
}

} // namespace Vorn::Snmp
