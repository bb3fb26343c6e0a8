#pragma once

#include <string>
#include <typeinfo>
#include <Vorn/Export.h>
#include <Vorn/Reflection/TypeName.h>

namespace Vorn::Events {

template <class T> std::string typeNameOf()
{
    return Vorn::Reflection::typeName<T>();
}

/// The name under which an event type is raised by default: its readable type name. Types whose
/// names travel to plug-ins or logs specialise it with the fixed text.
template <class T> std::string eventName()
{
    return typeNameOf<T>();
}

} // namespace Vorn::Events
