#pragma once

#include <Vorn/Xml/Node.h>

namespace Vorn::Xml {

/// Character data. Written escaped.
class VORN_API Text : public Node {
public:
    Text() = default;
    explicit Text(const std::string& text) : m_text(text) {}
    ~Text() override;
    std::string name() const override { return {}; }
    std::string charData() const override { return m_text; }
    void setName(const std::string&) override {}
    void setCharData(const std::string& text) override { m_text = text; }
    void onTraverse(Context& context) const override;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

} // namespace Vorn::Xml
