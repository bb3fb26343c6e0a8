/*
 * Defines the interface's virtual destructor out of line, in the library.
 */
#include <Vorn/Platform/IPlugin.h>

namespace Vorn::Platform {

IPlugin::~IPlugin() = default;

} // namespace Vorn::Platform
