#pragma once

#include <Vorn/Platform/Operation.h>

#include <string>
#include <string_view>

namespace Vorn::Platform {

/// An operation's address as views of texts that outlive the call, for a check that seldom refuses:
/// the Operation its refusal carries is made only when it refuses, so a call that passes copies no
/// text. Made from an Operation as from its three texts; never kept beyond the call it is passed to.
struct OperationRef {
    std::string_view service;
    std::string_view operation;
    std::string_view params;

    OperationRef(std::string_view serviceName, std::string_view operationName, std::string_view paramsText = {})
        : service(serviceName), operation(operationName), params(paramsText)
    {
    }
    OperationRef(const Operation& where) : service(where.service), operation(where.operation), params(where.params) {}

    Operation toOperation() const
    {
        return Operation{std::string(service), std::string(operation), std::string(params)};
    }
};

} // namespace Vorn::Platform
