/*
 * Implements the parts of an XML tree shared by every node: owning and reaching children, the
 * default walk over them, and the buffering of save output. A SaveContext gathers text in a string
 * and hands it to its stream once 64 KiB have built up, or when flush is called. Without a stream
 * the buffer keeps the whole output, to be read back with text().
 */
#include <Vorn/Xml/Node.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/AbstractStream.h>

namespace Vorn::Xml {

namespace {
constexpr size_t FlushSize = 64 * 1024;
}

Context::~Context() = default;

Node::~Node() = default;

void Node::addChild(std::unique_ptr<Node> child)
{
    // The parent link is set before the move, while `child` still points at the node.
    child->m_parent = this;
    m_children.push_back(std::move(child));
}

Node* Node::child(size_t index) const
{
    if (index >= m_children.size())
        throw InvalidOperationException(format("Can not get child at idx %zu", index));
    return m_children[index].get();
}

void Node::onTraverse(Context& context) const
{
    for (size_t i = 0; i < m_children.size(); ++i) {
        // One context is shared by the whole walk, so once a child has walked its own children,
        // the fields hold the values of its last descendant rather than its own.
        context.childIndex = static_cast<int>(i);
        context.lastChild = i + 1 == m_children.size();
        m_children[i]->onTraverse(context);
    }
}

Node::SaveContext::SaveContext(IO::AbstractStream& target, int enc, int saveFlags)
    : stream(&target), encoding(enc), flags(saveFlags)
{
}

Node::SaveContext::SaveContext(int enc, int saveFlags) : stream(nullptr), encoding(enc), flags(saveFlags) {}

Node::SaveContext::~SaveContext() = default;

void Node::SaveContext::write(std::string_view text)
{
    m_buffer.append(text);
    if (stream && m_buffer.size() >= FlushSize)
        flush();
}

void Node::SaveContext::flush()
{
    // Without a stream nothing is handed on, so the gathered text stays available for text().
    if (stream && !m_buffer.empty()) {
        stream->write(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }
}

} // namespace Vorn::Xml
