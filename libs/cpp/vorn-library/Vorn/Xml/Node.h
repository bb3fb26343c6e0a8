#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::IO {
class AbstractStream;
}

namespace Vorn::Xml {

/// The position of a tree walk: the index of the child being visited and whether it is the last.
class VORN_API Context {
public:
    virtual ~Context();
    void initContext(int index, int count)
    {
        childIndex = index;
        lastChild = count == index + 1;
    }
    bool IsFirstChild() const { return childIndex == 0; }
    bool IsLastChild() const { return lastChild; }
    int GetChildIdx() const { return childIndex; }

    int childIndex = 0;
    bool lastChild = false;
};

/// A node of an XML tree. Each node owns its children; removing a node destroys its subtree.
/// A tree has no lock: several threads may read it, a change needs exclusive access.
class VORN_API Node {
public:
    class SaveContext;

    Node() = default;
    virtual ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    virtual std::string name() const = 0;
    virtual std::string charData() const = 0;
    virtual void setName(const std::string& name) = 0;
    virtual void setCharData(const std::string& text) = 0;
    /// Visits the node; the base walks the children with the same context.
    virtual void onTraverse(Context& context) const = 0;

    int childrenCount() const { return static_cast<int>(m_children.size()); }
    void addChild(std::unique_ptr<Node> child);
    /// Throws InvalidOperationException "Can not get child at idx %zu".
    Node* child(size_t index) const;
    void removeChildren() { m_children.clear(); }
    /// The node this one was added to, null for a node never added.
    Node* parent() const { return m_parent; }

protected:
    std::vector<std::unique_ptr<Node>>& children() { return m_children; }
    const std::vector<std::unique_ptr<Node>>& children() const { return m_children; }

private:
    std::vector<std::unique_ptr<Node>> m_children;
    Node* m_parent = nullptr;
};

/// What a save carries down the tree: the output, the indentation and the save options
/// (1 no declaration, 2 compact, 4 no empty-element tags except "br", 8 leave out the tags of
/// the element the walk starts on). Output is gathered and handed to the stream in large pieces.
class VORN_API Node::SaveContext : public Context {
public:
    SaveContext(IO::AbstractStream& stream, int encoding, int flags);
    /// Output gathered into a string, read back with `text()`.
    SaveContext(int encoding, int flags);
    ~SaveContext() override;

    void incIndent()
    {
        indent += "  ";
        ++depth;
    }
    void decIndent()
    {
        if (indent.size() >= 2)
            indent.resize(indent.size() - 2);
        --depth;
    }
    void write(std::string_view text);
    /// Hands what was gathered to the stream.
    void flush();
    std::string& text() { return m_buffer; }

    IO::AbstractStream* stream;
    int depth = 0;
    std::string indent;
    int encoding;
    int flags;

private:
    std::string m_buffer;
};

} // namespace Vorn::Xml
