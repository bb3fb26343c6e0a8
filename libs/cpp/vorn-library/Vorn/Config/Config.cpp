#include <Vorn/Config/Config.h>

#include <Vorn/Data/IniFile.h>
#include <Vorn/Strings.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vorn::Config {

Config::Config() : Node(m_treeVariables, m_treeMutex) {}

Config::~Config() = default;

std::shared_ptr<Node> Config::root()
{
    return shared_from_this();
}

void Config::load(Data::IniFile& file)
{
    std::lock_guard lock(mutex());
    file.resetPos();
    // Each value remembers its file and line, so that a message about a setting can name them.
    const auto fileName = std::make_shared<const std::string>(file.path());
    std::string section;
    while (file.nextSection(section)) {
        // Every "." splits the name; empty parts are nodes with an empty name.
        std::shared_ptr<Node> sectionNode;
        for (const std::string& part : explode(section, "."))
            sectionNode = sectionNode ? sectionNode->node(part) : node(part);
        if (sectionNode->origin().line == 0)
            sectionNode->setOrigin(fileName, file.lineNumber());

        // Values (with their lines) per key in file order; the keys in the order they first appear.
        std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> keys;
        std::unordered_map<std::string, size_t> keyIndex;
        std::string key, value;
        while (file.nextValue(key, value)) {
            const auto [it, added] = keyIndex.try_emplace(key, keys.size());
            if (added)
                keys.emplace_back(key, std::vector<std::pair<std::string, int>>());
            keys[it->second].second.emplace_back(std::move(value), file.lineNumber());
        }

        for (const auto& [name, values] : keys) {
            // A repeated key keeps its first value and adds the others as children "1", "2", ...
            const std::shared_ptr<Node> keyNode = sectionNode->createNode(name, values.front().first);
            keyNode->setOrigin(fileName, values.front().second);
            for (size_t i = 1; i < values.size(); ++i)
                keyNode->createNode(std::to_string(i), values[i].first)->setOrigin(fileName, values[i].second);
        }
    }
}

} // namespace Vorn::Config
