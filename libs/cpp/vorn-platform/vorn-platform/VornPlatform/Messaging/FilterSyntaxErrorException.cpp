#include <VornPlatform/Messaging/FilterSyntaxErrorException.h>

namespace VornPlatform::Messaging {

FilterSyntaxErrorException::~FilterSyntaxErrorException() = default;

} // namespace VornPlatform::Messaging
