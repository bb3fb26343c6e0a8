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
