#pragma once

#include <Vorn/Export.h>
#include <string>
#include <typeinfo>

namespace Vorn::Events {

/// The readable name of a type ("Vorn::Tasks::EventTaskRunStateChanged").
VORN_API std::string readableTypeName(const std::type_info& type);

template <class T>
std::string typeNameOf()
{
    return readableTypeName(typeid(T));
}

/// The name under which an event type is raised by default: its readable type name. Types whose
/// names travel to plug-ins or logs specialise it with the fixed text.
template <class T>
std::string eventName()
{
    return typeNameOf<T>();
}

} // namespace Vorn::Events
