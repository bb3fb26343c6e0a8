#pragma once

#include <string>
#include <typeinfo>
#include <Vorn/Export.h>

namespace Vorn::Reflection {

/// The readable, fully qualified name of a type ("Vorn::Log::ILog"), without a "class " or
/// "struct " prefix. Demangled once per type and cached; the reference stays valid for the
/// life of the process. Thread-safe.
VORN_API const std::string& typeName(const std::type_info& type);

template <class T> const std::string& typeName()
{
    return typeName(typeid(T));
}

/// A compiler's readable type name with a leading "class " or "struct " removed, so that names
/// from outside compare equal to typeName(). Other texts are returned unchanged.
VORN_API std::string _formatCompilerClass(const char* name);

} // namespace Vorn::Reflection
