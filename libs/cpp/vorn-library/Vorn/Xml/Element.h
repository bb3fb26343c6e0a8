#pragma once

#include <chrono>
#include <optional>
#include <Vorn/Xml/Attribute.h>
#include <Vorn/Xml/Node.h>

namespace Vorn::Xml {

/// An element: a name, attributes in the order first set, and children. Element names match
/// byte for byte (setName lowers them, the constructor keeps them); attribute names match
/// without regard to ASCII case and are stored lowered. Returned element pointers are owned by
/// the tree and stay valid until the element or an ancestor is removed.
class VORN_API Element : public Node {
public:
    static const int npos;

    Element() = default;
    Element(const std::string& name, bool hasEndTag) : m_name(name), m_hasEndTag(hasEndTag) {}
    ~Element() override;

    std::string name() const override { return m_name; }
    /// The text of every child in order, child elements included recursively.
    std::string charData() const override;
    /// Stores the name with ASCII letters lowered.
    void setName(const std::string& name) override;
    /// Sets the text of an element without children or with one Text child; throws
    /// InvalidOperationException otherwise.
    void setCharData(const std::string& text) override;
    void onTraverse(Context& context) const override;
    virtual bool hasNoEndTag() const { return !m_hasEndTag; }
    /// The text of the direct Text children only.
    virtual std::string immediateCharData() const;

    void setAttribute(const std::string& name, const std::string& value);
    std::string attributeString(const std::string& name, const std::string& def) const;
    /// std::stoi of the value (its errors pass through), or def when there is no such attribute.
    int attributeInt(const std::string& name, int def) const;
    std::chrono::milliseconds attributeTime(const std::string& name, std::chrono::milliseconds def) const;
    const std::vector<Attribute>& attributes() const { return m_attributes; }

    Element* element(const std::string& name) const;
    /// Children and grandchildren only.
    Element* elementInSubtree(const std::string& name) const;
    std::vector<Element*> elements(const std::string& name) const;
    Element* elementGetOrCreate(const std::string& name);
    /// Removes every element of that name at any depth.
    void removeElement(const std::string& name);

    /// Writes the declaration (unless flag 1) and the subtree. Encoding 65001 is UTF-8; the tree
    /// must already hold text in the encoding named.
    void save(IO::AbstractStream& stream, int encoding, int flags) const;
    void save(const std::string& path, int encoding, int flags) const;
    /// The prolog lines (each followed by a line break unless compact), then the document in UTF-8.
    std::string toString(int flags, const std::vector<std::string>& prolog = {}) const;

protected:
    std::optional<Attribute> findAttribute(const std::string& name) const;

private:
    std::vector<Attribute> m_attributes;
    std::string m_name;
    bool m_hasEndTag = true;
};

} // namespace Vorn::Xml
