#include <Vorn/Console/Cmds/Node.h>

namespace Vorn::Console::Cmds {

Node::~Node() = default;

std::string Node::pathName()
{
    std::string path = name();
    // The root (the group without a parent) gives no word.
    for (Node* ancestor = m_parent; ancestor != nullptr && ancestor->parent() != nullptr;
         ancestor = ancestor->parent()) {
        path = ancestor->name() + " " + path;
    }
    return path;
}

} // namespace Vorn::Console::Cmds
