#pragma once

#include <Vorn/Exception.h>
#include <Vorn/Export.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Vorn::Config {

class Variables;

/// What a typed read (a number, a switch, a duration) interprets of a value as it is written: the
/// text before an inline comment, a ';' or '#' at the value's start or after a blank. A text value
/// keeps both: ';' and '#' may belong to it (a password, a list).
VORN_API std::string_view beforeInlineComment(std::string_view written);

/// `text` without the blanks at its end (space and the control bytes tab to CR), which a typed
/// read takes away: "1 " is the switch 1, "5min " the duration 5min.
VORN_API std::string_view withoutTrailingBlanks(std::string_view text);

/// One node of a configuration tree: a raw text value and named children (names case-sensitive,
/// the empty name included). Every operation holds the tree's recursive mutex, so calls may nest
/// on one thread. Typed reads expand the tree's variables, then environment variables, before they
/// interpret the text; the typed reads of a number, a switch or a duration first take away an
/// inline comment (beforeInlineComment) and, after the expansion, the blanks at the text's end,
/// so that neither is read as part of the value. Always held by a shared pointer.
class VORN_API Node : public std::enable_shared_from_this<Node> {
public:
    using Children = std::unordered_map<std::string, std::shared_ptr<Node>>;

    Node(Variables& variables, std::recursive_mutex& mutex);
    Node(Variables& variables, std::recursive_mutex& mutex, const std::string& value);
    /// Copies the value and the child map; the copy shares the children.
    Node(const Node& other);
    Node(Node&& other);
    virtual ~Node();

    Node& operator=(const Node&) = delete;
    Node& operator=(Node&&) = delete;

    /// The child of that name, created empty when missing. The name is never split.
    std::shared_ptr<Node> node(const std::string& name);
    /// The child of that name, or null.
    std::shared_ptr<Node> find(const std::string& name) const;
    /// A copy of the child map, so callers iterate without the lock.
    Children nodes() const;

    void setValue(const std::string& value);
    /// Sets the value of the child `name` (created when missing, keeping its own children) and
    /// returns this node, so calls can be chained.
    Node* setValue(const std::string& name, const std::string& value);
    Node* setValue(const std::string& name, const char* value);
    Node* setValue(const std::string& name, int value);
    /// Stored as "1" or "0".
    Node* setValue(const std::string& name, bool value);
    /// Stored so that the duration reads back exactly: milliseconds, or a larger unit when the
    /// count of milliseconds does not fit 32 bits. ArgumentException when no such text exists.
    Node* setValue(const std::string& name, std::chrono::milliseconds value);

    /// The node's own value, expanded and read as std::string, int, bool or
    /// std::chrono::milliseconds.
    template <class T> T value() const;

    /// A named child's typed value; a missing child throws "Config: node not found | name=%s".
    template <class T> T value(const std::string& name) const
    {
        std::lock_guard lock(m_mutex);
        const std::shared_ptr<Node> child = required(name);
        try {
            return child->template value<T>();
        } catch (const GenericException& e) {
            throw GenericException(std::string(e.what()) + " | name=" + name);
        }
    }

    /// A named child's typed value, or the default when the child is missing. A child with an
    /// empty value gives the typed reading of the empty text, not the default.
    template <class T> T value(const std::string& name, const T& defaultValue) const
    {
        std::lock_guard lock(m_mutex);
        const std::shared_ptr<Node> child = find(name);
        if (!child) {
            return defaultValue;
        }
        try {
            return child->template value<T>();
        } catch (const GenericException& e) {
            // The value's own error names the text; the key tells the reader where to fix it.
            throw GenericException(std::string(e.what()) + " | name=" + name);
        }
    }
    std::string value(const std::string& name, const char* defaultValue) const
    {
        return value<std::string>(name, std::string(defaultValue));
    }

    /// The tree's mutex, for callers that must read and write several nodes as one step.
    std::recursive_mutex& mutex() const { return m_mutex; }

    /// The node's place in its tree: the names from the root, joined with dots ("" for the root).
    const std::string& path() const { return m_path; }

    /// Where a node's value was written: the file and the line it was loaded from (a section's
    /// header line for a section). An empty file and line 0 for a node not loaded from a file.
    struct Origin {
        std::string file;
        int line = 0;
    };
    Origin origin() const;
    /// The value as it is written, its variables not expanded.
    std::string writtenValue() const;
    /// The text the typed reads of a number, a switch or a duration interpret: the value before
    /// its inline comment, expanded, without the blanks at its end.
    std::string typedText() const;
    /// The variables the typed reads expand.
    const Variables& variables() const { return m_variables; }

    /// Sees every lookup of a child by find and the typed reads, also of a child that is missing
    /// (node(), which also builds trees, is not seen): the path of the node asked and the name.
    /// What a program reads of its configuration, for a check against its reference. Null ends
    /// it. Set before the reads begin.
    using ReadObserver = void (*)(const std::string& path, const std::string& name);
    static void setReadObserver(ReadObserver observer);

private:
    friend class Config;

    /// Sets the existing child's value, or adds a child with that value.
    std::shared_ptr<Node> createNode(const std::string& name, const std::string& value);
    std::string expandedValue() const;
    std::shared_ptr<Node> required(const std::string& name) const;
    std::string childPath(const std::string& name) const;
    static void observeRead(const std::string& path, const std::string& name);

    /// Set by Config::load, the file shared by all nodes of one load.
    void setOrigin(std::shared_ptr<const std::string> file, int line);

    Variables& m_variables;
    std::string m_path;
    std::shared_ptr<const std::string> m_originFile;
    int m_originLine = 0;
    std::string m_value;
    Children m_children;
    std::recursive_mutex& m_mutex;
};

template <> VORN_API std::string Node::value<std::string>() const;
template <> VORN_API int Node::value<int>() const;
template <> VORN_API bool Node::value<bool>() const;
template <> VORN_API std::chrono::milliseconds Node::value<std::chrono::milliseconds>() const;

} // namespace Vorn::Config
