#pragma once

#include <memory>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Net::HttpRouter {

class INode;

/// Turns a path pattern ("/users/{id:int}/files/{name}") into trie nodes below a start node.
class VORN_API Compiler {
public:
    /// The node of the pattern's last character or parameter. Syntax errors throw the parser
    /// toolkit's UnexpectedCharException or UnexpectedEofException; an unknown parameter type
    /// ParserException; ambiguity RouterException.
    std::shared_ptr<INode> compile(const std::string& pattern, std::shared_ptr<INode> start);

private:
    void createCharNode(char c);
    void createParameterNode(const std::string& name, const std::string& type);

    std::shared_ptr<INode> m_current;
};

} // namespace Vorn::Net::HttpRouter
