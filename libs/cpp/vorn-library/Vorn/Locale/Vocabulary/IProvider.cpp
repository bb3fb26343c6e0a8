/*
 * Defines the provider interface's virtual destructor out of line.
 */
#include <Vorn/Locale/Vocabulary/IProvider.h>

namespace Vorn::Locale::Vocabulary {

IProvider::~IProvider() = default;

} // namespace Vorn::Locale::Vocabulary
