#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Platform {

/// The address of a service call: which service, which operation, and the parameters as JSON
/// text (empty when there are none). Handed to whoever is to call back (event handlers, task
/// operations, callbacks) and carried by service exceptions.
struct VORN_API Operation {
    std::string service;
    std::string operation;
    std::string params;

    /// {"service":..,"operation":..,"params":..} with the params text inserted as it is, or null
    /// when it is empty, so that the document always parses.
    std::string toJson() const;
};

} // namespace Vorn::Platform
