/*
 * Defines the out-of-line destructor of the text-only node base.
 */
#include <Vorn/Xml/CharacterData.h>

namespace Vorn::Xml {

CharacterData::~CharacterData() = default;

} // namespace Vorn::Xml
