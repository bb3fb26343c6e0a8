#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <Vorn/Net/HttpRouter/Compiler.h>
#include <Vorn/Variant.h>

namespace Vorn::Net::HttpRouter {

class INode;

/// The pattern trie: patterns go in once, paths are walked character by character without
/// backtracking. Adding is not thread-safe; matching only reads.
class VORN_API Matcher {
public:
    struct Result {
        bool matched = false;
        /// The terminal node reached: the same for the same pattern.
        void* patternId = nullptr;
        std::unordered_map<std::string, Vorn::Variant> parameters;
    };

    Matcher();
    void* addPattern(const std::string& pattern);
    Result match(const std::string& path) const;

private:
    Compiler m_compiler;
    std::shared_ptr<INode> m_root;
};

} // namespace Vorn::Net::HttpRouter
