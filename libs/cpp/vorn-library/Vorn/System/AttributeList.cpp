/*
 * Builds the list of descriptors a child keeps, refusing an empty list before copying the caller's
 * vector.
 */
#include <Vorn/Exception.h>
#include <Vorn/System/AttributeList.h>

namespace Vorn::System {

AttributeList::AttributeList(const std::vector<int>& fds)
{
    if (fds.empty()) {
        throw GenericException("AttributeList can not be constructed from zero handles");
    }
    m_fds = fds;
}

} // namespace Vorn::System
