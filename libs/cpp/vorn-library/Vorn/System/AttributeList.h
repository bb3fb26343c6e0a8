#pragma once

#include <vector>
#include <Vorn/Export.h>

namespace Vorn::System {

/// The descriptors a child process may keep: every other descriptor is closed at exec
/// (ChildSetup::keepFds). The list is a copy, so the caller's vector may change or go.
class VORN_API AttributeList {
public:
    /// An empty list throws GenericException "AttributeList can not be constructed from zero handles".
    explicit AttributeList(const std::vector<int>& fds);

    const std::vector<int>& get() const { return m_fds; }

private:
    std::vector<int> m_fds;
};

} // namespace Vorn::System
