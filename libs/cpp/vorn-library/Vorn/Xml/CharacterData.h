#pragma once

#include <Vorn/Xml/Node.h>

namespace Vorn::Xml {

/// A node that holds nothing but its text (character data, a CDATA section, a comment): it has
/// no name, and its character data is that text. Each kind writes the text its own way.
class VORN_API CharacterData : public Node {
public:
    CharacterData() = default;
    explicit CharacterData(const std::string& text) : m_text(text) {}
    ~CharacterData() override;
    std::string name() const override { return {}; }
    std::string charData() const override { return m_text; }
    void setName(const std::string&) override {}
    void setCharData(const std::string& text) override { m_text = text; }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

} // namespace Vorn::Xml
