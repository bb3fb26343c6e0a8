#include <Vorn/Exception.h>
#include <Vorn/Format.h>

namespace Vorn {

// Out-of-line destructors anchor each class's type information in the library, so that
// a throw in one module is caught by type in another.
GenericException::~GenericException() = default;
InvalidOperationException::~InvalidOperationException() = default;
ArgumentException::~ArgumentException() = default;
NotSupportedException::~NotSupportedException() = default;
NotFoundException::~NotFoundException() = default;

InvalidOperationException::InvalidOperationException(const SourceLocation& where)
    : GenericException(format("Invalid operation | func=%s | file=%s | line=%d", where.function_name(),
                              where.file_name(), static_cast<int>(where.line())))
{
}

} // namespace Vorn
