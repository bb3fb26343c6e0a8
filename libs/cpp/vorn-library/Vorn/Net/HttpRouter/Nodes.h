#pragma once

#include <Vorn/Net/HttpRouter/AbstractNode.h>

namespace Vorn::Net::HttpRouter {

/// The trie's root: entered by nothing, matches nothing.
class VORN_API NodeRoot : public AbstractNode {
public:
    void match(Vorn::IO::IStream&, MatchContext&) const override {}
    std::string toString() const override { return {}; }
};

/// One literal character of a pattern.
class VORN_API NodeChar : public AbstractNode {
public:
    explicit NodeChar(char c);
    bool equals(const INode& other) const override;
    void match(Vorn::IO::IStream& path, MatchContext& context) const override;
    std::string toString() const override { return std::string(1, m_char); }

private:
    char m_char;
};

/// A named parameter filling a whole path segment.
class VORN_API NodeParamAbstract : public AbstractNode {
public:
    explicit NodeParamAbstract(const std::string& name) : m_name(name) {}
    /// Same class and same name.
    bool equals(const INode& other) const override;
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
};

/// "{name:int}": a run of digits, stored as int64; a value beyond int64 does not match.
class VORN_API NodeParamInt : public NodeParamAbstract {
public:
    explicit NodeParamInt(const std::string& name);
    void match(Vorn::IO::IStream& path, MatchContext& context) const override;
    std::string toString() const override { return "{" + name() + ":int}"; }
};

/// "{name}": a run of letters, digits, "_" and "-", stored as text.
class VORN_API NodeParamString : public NodeParamAbstract {
public:
    explicit NodeParamString(const std::string& name);
    void match(Vorn::IO::IStream& path, MatchContext& context) const override;
    std::string toString() const override { return "{" + name() + "}"; }
};

} // namespace Vorn::Net::HttpRouter
