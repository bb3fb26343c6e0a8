#include <Vorn/Platform/IServiceCaller.h>

namespace Vorn::Platform {

IServiceCaller::~IServiceCaller() = default;

} // namespace Vorn::Platform
