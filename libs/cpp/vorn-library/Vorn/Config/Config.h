#pragma once

#include <Vorn/Config/Node.h>
#include <Vorn/Config/Variables.h>
#include <Vorn/Export.h>

#include <memory>
#include <mutex>

namespace Vorn::Data {
class IniFile;
}

namespace Vorn::Config {

namespace detail {
// Constructed before the Node part, which keeps references to both.
struct TreeState {
    std::recursive_mutex m_treeMutex;
    Variables m_treeVariables;
};
} // namespace detail

/// The root of a configuration tree read from INI text: a section's dotted name is a node path
/// (section a.b is node b under node a), and a repeated key keeps its first value on its own node
/// and adds the others as children "1", "2", ... Must be owned by a std::shared_ptr.
class VORN_API Config : private detail::TreeState, public Node {
public:
    Config();
    ~Config() override;

    Config(const Config&) = delete;
    Config(Config&&) = delete;

    /// Adds the file's sections and keys, read from the start of its text, to the tree; loading
    /// again merges and overwrites. Keys before the first section are not loaded.
    void load(Data::IniFile& file);

    /// This tree as a node; std::bad_weak_ptr when the Config is not owned by a shared pointer.
    std::shared_ptr<Node> root();

    Variables& variables() { return m_treeVariables; }
};

} // namespace Vorn::Config
