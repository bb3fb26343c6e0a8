#pragma once

// Starts the SNMP protocol library once per process, with configuration files, persistent
// state and its own logging switched off. Library-internal.

namespace Vorn::Snmp::detail {

void ensureLibrary();

} // namespace Vorn::Snmp::detail
