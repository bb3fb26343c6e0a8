#pragma once

#include <Vorn/Xml/CharacterData.h>

namespace Vorn::Xml {

/// A comment (or a declaration met inside an element). Written as "<!--text-->", with "--"
/// in the text broken up so the comment cannot end early.
class VORN_API Comment : public CharacterData {
public:
    using CharacterData::CharacterData;
    ~Comment() override;
    void onTraverse(Context& context) const override;
};

} // namespace Vorn::Xml
