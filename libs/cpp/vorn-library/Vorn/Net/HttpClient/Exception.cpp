/*
 * The destructor is defined out of line, so the class's vtable is emitted here.
 */
#include <Vorn/Net/HttpClient/Exception.h>

namespace Vorn::Net::HttpClient {

Exception::~Exception() = default;

} // namespace Vorn::Net::HttpClient
