#pragma once
// Tables of service calls: params with one member put wrong, and how a call of a service object
// ended, as the caller on the bus would see it, as one text to compare.

#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Variant.h>

#include <exception>
#include <string>

namespace Vorn::Test {

/// The JSON params with the member at the dotted path ("command.type") set to the JSON `value`, or
/// removed when `value` is empty. Numbers are written back as the value type writes them (60.0 as 60).
inline std::string withMember(const std::string& params, const std::string& path, const std::string& value)
{
    Variant root = Json::parse(params);
    Variant* parent = &root;
    std::string name = path;
    for (size_t dot; (dot = name.find('.')) != std::string::npos; name.erase(0, dot + 1))
        parent = parent->findForUpdate(name.substr(0, dot));
    if (value.empty())
        parent->erase(name);
    else
        parent->setAt(name, Json::parse(value));
    return root.toJson();
}

/// "ok"; "<errRef>: <message>" for a service error; "internalServerError: <message>" for any other
/// exception, which the bus answers so.
template <class F> std::string outcomeOf(F&& call)
{
    try {
        call();
    } catch (const Vorn::Platform::ServiceException& error) {
        return error.errorRef() + ": " + error.what();
    } catch (const std::exception& error) {
        return std::string("internalServerError: ") + error.what();
    }
    return "ok";
}

} // namespace Vorn::Test
