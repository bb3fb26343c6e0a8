/*
 * Gives the exception a message naming the unresolved reference; the destructor is defined out of
 * line.
 */
#include <Vorn/Format.h>
#include <Vorn/NoFactoryException.h>

namespace Vorn {

NoFactoryException::NoFactoryException(const std::string& reference)
    : GenericException(format("Factory: no factory for the reference %s", reference.c_str()))
{
}

NoFactoryException::~NoFactoryException() = default;

} // namespace Vorn
