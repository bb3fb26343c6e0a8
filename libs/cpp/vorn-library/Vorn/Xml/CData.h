#pragma once

#include <Vorn/Xml/Node.h>

namespace Vorn::Xml {

/// A CDATA section. Written unescaped inside "<![CDATA[" and "]]>" (a "]]>" in the text is
/// split across two sections).
class VORN_API CData : public Node {
public:
    CData() = default;
    explicit CData(const std::string& text) : m_text(text) {}
    ~CData() override;
    std::string name() const override { return {}; }
    std::string charData() const override { return m_text; }
    void setName(const std::string&) override {}
    void setCharData(const std::string& text) override { m_text = text; }
    void onTraverse(Context& context) const override;

private:
    std::string m_text;
};

} // namespace Vorn::Xml
