#pragma once

#include <Vorn/Xml/Node.h>

namespace Vorn::Xml {

/// A comment (or a declaration met inside an element). Written as "<!--text-->", with "--"
/// in the text broken up so the comment cannot end early.
class VORN_API Comment : public Node {
public:
    Comment() = default;
    explicit Comment(const std::string& text) : m_text(text) {}
    ~Comment() override;
    std::string name() const override { return {}; }
    std::string charData() const override { return m_text; }
    void setName(const std::string&) override {}
    void setCharData(const std::string& text) override { m_text = text; }
    void onTraverse(Context& context) const override;

private:
    std::string m_text;
};

} // namespace Vorn::Xml
