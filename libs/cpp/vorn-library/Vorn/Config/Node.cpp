/*
 * Nodes of a configuration tree, where every node shares the tree's one recursive mutex and its
 * Variables, so a lock taken on any node guards the whole tree. Nested calls such as setValue into
 * createNode into a child's setValue may therefore lock again. Values are kept as written. Reading
 * expands variables, and typed reads also drop an inline comment and trailing blanks before
 * parsing. A process-wide observer, when set, is told of each find() lookup.
 */
#include <Vorn/Config/Node.h>

#include <Vorn/Config/Variables.h>
#include <Vorn/Data/DurationText.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Strings.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <limits>

namespace Vorn::Config {

// A ';' or '#' begins a comment only at the start or after a blank, so "a;b #c" keeps "a;b " and
// "x#y" stays whole; the loop moves past each mark not preceded by a blank.
std::string_view beforeInlineComment(std::string_view written)
{
    for (size_t at = written.find_first_of(";#"); at != std::string_view::npos;
         at = written.find_first_of(";#", at + 1)) {
        // The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return,
        // the same blanks isspace gives in the C locale.
        if (at == 0 || written[at - 1] == ' ' || (written[at - 1] >= '\t' && written[at - 1] <= '\r')) {
            return written.substr(0, at);
        }
    }
    return written;
}

std::string_view withoutTrailingBlanks(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
        text.remove_suffix(1);
    }
    return text;
}

Node::Node(Variables& variables, std::recursive_mutex& mutex) : m_variables(variables), m_mutex(mutex) {}

Node::Node(Variables& variables, std::recursive_mutex& mutex, const std::string& value)
    : m_variables(variables), m_value(value), m_mutex(mutex)
{
}

namespace {

// A plain function pointer held in an atomic, so setting and calling it need no lock; null means
// there is no observer.
std::atomic<Node::ReadObserver> readObserver{nullptr};

} // namespace

void Node::setReadObserver(ReadObserver observer)
{
    readObserver.store(observer, std::memory_order_release);
}

void Node::observeRead(const std::string& path, const std::string& name)
{
    // The acquire load pairs with the release store in setReadObserver, so an observer set on one
    // thread is seen on another.
    if (const ReadObserver observer = readObserver.load(std::memory_order_acquire)) {
        observer(path, name);
    }
}

std::string Node::childPath(const std::string& name) const
{
    // The root has an empty path, so its child "a" gets the path "a" and that child's child "b"
    // gets "a.b".
    return m_path.empty() ? name : m_path + "." + name;
}

// A copy shares the source's mutex and Variables, and its children are the same shared nodes
// rather than copies; it also keeps the source's path.
Node::Node(const Node& other) : enable_shared_from_this(), m_variables(other.m_variables), m_mutex(other.m_mutex)
{
    std::lock_guard lock(other.m_mutex);
    m_path = other.m_path;
    m_value = other.m_value;
    m_children = other.m_children;
    m_originFile = other.m_originFile;
    m_originLine = other.m_originLine;
}

Node::Node(Node&& other) : enable_shared_from_this(), m_variables(other.m_variables), m_mutex(other.m_mutex)
{
    std::lock_guard lock(other.m_mutex);
    m_path = other.m_path;
    m_value = std::move(other.m_value);
    m_children = std::move(other.m_children);
    m_originFile = std::move(other.m_originFile);
    m_originLine = other.m_originLine;
}

Node::~Node() = default;

std::shared_ptr<Node> Node::node(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    // operator[] inserts an empty pointer for an unknown name, which is filled in here; an
    // existing child is returned as it is.
    std::shared_ptr<Node>& child = m_children[name];
    if (!child) {
        child = std::make_shared<Node>(m_variables, m_mutex);
        child->m_path = childPath(name);
    }
    return child;
}

std::shared_ptr<Node> Node::find(const std::string& name) const
{
    // The observer is told before the lock is taken, whether or not the child exists.
    observeRead(m_path, name);
    std::lock_guard lock(m_mutex);
    const auto it = m_children.find(name);
    return it == m_children.end() ? nullptr : it->second;
}

Node::Children Node::nodes() const
{
    std::lock_guard lock(m_mutex);
    return m_children;
}

void Node::setValue(const std::string& value)
{
    std::lock_guard lock(m_mutex);
    m_value = value;
}

Node* Node::setValue(const std::string& name, const std::string& value)
{
    std::lock_guard lock(m_mutex);
    // The recursive mutex is needed here: createNode locks the same tree mutex again, and so does
    // a child's setValue inside it.
    createNode(name, value);
    return this;
}

Node* Node::setValue(const std::string& name, const char* value)
{
    // A null text stores an empty value instead of failing.
    return setValue(name, std::string(value ? value : ""));
}

Node* Node::setValue(const std::string& name, int value)
{
    return setValue(name, format("%d", value));
}

Node* Node::setValue(const std::string& name, bool value)
{
    return setValue(name, std::string(value ? "1" : "0"));
}

Node* Node::setValue(const std::string& name, std::chrono::milliseconds value)
{
    const auto text = Data::formatDurationText(value);
    // A duration the text form cannot express comes back empty and is refused with an exception,
    // so nothing is stored.
    if (!text) {
        throw ArgumentException(format("Config: duration can not be stored | name=%s | value=%" PRId64 "ms",
                                       name.c_str(), static_cast<int64_t>(value.count())));
    }
    return setValue(name, *text);
}

std::shared_ptr<Node> Node::createNode(const std::string& name, const std::string& value)
{
    std::lock_guard lock(m_mutex);
    std::shared_ptr<Node>& child = m_children[name];
    // An existing child keeps its children and its origin; only its written value is replaced.
    if (child) {
        child->setValue(value);
    } else {
        child = std::make_shared<Node>(m_variables, m_mutex, value);
        child->m_path = childPath(name);
    }
    return child;
}

void Node::setOrigin(std::shared_ptr<const std::string> file, int line)
{
    std::lock_guard lock(m_mutex);
    m_originFile = std::move(file);
    m_originLine = line;
}

Node::Origin Node::origin() const
{
    std::lock_guard lock(m_mutex);
    // A node given no origin file reports an empty file name.
    return Origin{m_originFile ? *m_originFile : std::string(), m_originLine};
}

std::string Node::writtenValue() const
{
    std::lock_guard lock(m_mutex);
    return m_value;
}

std::string Node::expandedValue() const
{
    std::lock_guard lock(m_mutex);
    return m_variables.eval(m_value);
}

std::string Node::typedText() const
{
    std::lock_guard lock(m_mutex);
    // The comment is the file's: taken away before the expansion, so that a variable's value is
    // read whole. The blanks at the end are taken away after it, wherever they come from.
    const std::string expanded = m_variables.eval(std::string(beforeInlineComment(m_value)));
    return std::string(withoutTrailingBlanks(expanded));
}

std::shared_ptr<Node> Node::required(const std::string& name) const
{
    // The lookup goes through find(), so the observer hears of required reads too.
    std::shared_ptr<Node> child = find(name);
    if (!child)
        throw GenericException(format("Config: node not found | name=%s", name.c_str()));
    return child;
}

template <> std::string Node::value<std::string>() const
{
    return expandedValue();
}

template <> int Node::value<int>() const
{
    // Like atoi, but clamped: blanks, a sign, digits up to the first other character.
    const std::string text = typedText();
    // Example: "  -42x" skips two blanks, reads the sign, stops at 'x' and gives -42; text without
    // digits gives 0.
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    int64_t magnitude = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        // Digits stop counting once the magnitude passes kLimit (2^31), so it stays below about
        // 2.2e10 and cannot overflow int64; the result is clamped below.
        if (magnitude <= kLimit)
            magnitude = magnitude * 10 + (text[pos] - '0');
    }
    if (negative)
        return magnitude >= kLimit ? std::numeric_limits<int32_t>::min() : static_cast<int>(-magnitude);
    // Positive values clamp one lower: "2147483648" and anything larger give INT32_MAX.
    return magnitude >= kLimit ? std::numeric_limits<int32_t>::max() : static_cast<int>(magnitude);
}

template <> bool Node::value<bool>() const
{
    const std::string text = toLower(typedText());
    // "!%" is a negated variable that was not defined, so its marker survived the expansion.
    return text == "1" || text == "true" || text == "yes" || text == "!0" || text == "!false" || text == "!no" ||
           text.rfind("!%", 0) == 0;
}

template <> std::chrono::milliseconds Node::value<std::chrono::milliseconds>() const
{
    const std::string text = typedText();
    // An empty value means zero rather than an error.
    if (text.empty())
        return std::chrono::milliseconds(0);
    const auto duration = Data::parseDurationText(text);
    if (!duration)
        throw GenericException(format("Invalid duration value | value=%s", text.c_str()));
    // A parsed duration longer than longestDuration is refused, and the message gives that limit
    // in whole hours.
    if (*duration > Data::longestDuration)
        throw GenericException(format(
            "Invalid duration value | value=%s | longest=%lldh", text.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::hours>(Data::longestDuration).count())));
    return *duration;
}

} // namespace Vorn::Config
