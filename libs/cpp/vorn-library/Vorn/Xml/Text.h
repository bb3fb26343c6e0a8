#pragma once

#include <Vorn/Xml/CharacterData.h>

namespace Vorn::Xml {

/// Character data. Written escaped.
class VORN_API Text : public CharacterData {
public:
    using CharacterData::CharacterData;
    ~Text() override;
    void onTraverse(Context& context) const override;
};

} // namespace Vorn::Xml
