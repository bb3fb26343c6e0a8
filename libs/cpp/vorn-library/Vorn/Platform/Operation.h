#pragma once

#include <string>
#include <tuple>
#include <Vorn/Export.h>
#include <Vorn/Json/Field.h>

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

    /// Every member with its key, in the order toJson writes them (see Json::Field).
    static constexpr auto fields()
    {
        return std::tuple{Json::field("service", &Operation::service), Json::field("operation", &Operation::operation),
                          Json::field("params", &Operation::params)};
    }
};

} // namespace Vorn::Platform
