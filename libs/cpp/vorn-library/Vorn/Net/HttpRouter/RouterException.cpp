/*
 * Defines the destructor out of line, in the library's own unit.
 */
#include <Vorn/Net/HttpRouter/RouterException.h>

namespace Vorn::Net::HttpRouter {

RouterException::~RouterException() = default;

} // namespace Vorn::Net::HttpRouter
