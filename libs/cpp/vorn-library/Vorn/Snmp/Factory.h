#pragma once

#include <memory>
#include <Vorn/Export.h>

namespace Vorn::Snmp {

class Profile;
class Session;
class V3Engine;

/// Makes sessions that share the factory's v3 engine.
class VORN_API Factory {
public:
    explicit Factory(std::shared_ptr<V3Engine> engine) : m_engine(std::move(engine)) {}
    /// A new, unopened session for the profile.
    std::shared_ptr<Session> create(std::shared_ptr<Profile> profile) const;

private:
    std::shared_ptr<V3Engine> m_engine;
};

} // namespace Vorn::Snmp
