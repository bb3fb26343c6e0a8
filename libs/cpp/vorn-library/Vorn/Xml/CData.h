#pragma once

#include <Vorn/Xml/CharacterData.h>

namespace Vorn::Xml {

/// A CDATA section. Written unescaped inside "<![CDATA[" and "]]>" (a "]]>" in the text is
/// split across two sections).
class VORN_API CData : public CharacterData {
public:
    using CharacterData::CharacterData;
    ~CData() override;
    void onTraverse(Context& context) const override;
};

} // namespace Vorn::Xml
