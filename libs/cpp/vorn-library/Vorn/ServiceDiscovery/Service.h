#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::ServiceDiscovery {

/// One network endpoint as it is announced to a service registry. A plain value.
struct VORN_API Service {
    std::string name;
    std::string reference;
    int32_t port = 0; ///< 0: the registry chooses
    std::optional<std::string> description;
    std::string hostname = "localhost";
    bool isPublic = false;
    std::optional<std::string> tags;
    std::string type = "TCP";
    std::optional<std::string> scheme;
    std::optional<std::string> url;
    bool secured = false;

    /// The record every registry receives: fixed key order, no white space, port 0 and absent
    /// texts as null, "private" as the negation of isPublic.
    std::string toJson() const;
};

} // namespace Vorn::ServiceDiscovery
