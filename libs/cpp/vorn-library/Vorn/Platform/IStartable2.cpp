/*
 * Defines the interface's name text and its virtual destructor.
 */
#include <Vorn/Platform/IStartable2.h>

namespace Vorn::Platform {

const char* const IStartable2::name = "Startable2";

IStartable2::~IStartable2() = default;

} // namespace Vorn::Platform
