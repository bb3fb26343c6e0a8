#include <Vorn/ScopeGuard.h>

namespace Vorn {

ScopeGuard::~ScopeGuard()
{
    if (!m_armed) {
        return;
    }
    m_armed = false;
    try {
        m_callable(); // an empty callable throws std::bad_function_call, dropped like any other
    } catch (...) {
    }
}

} // namespace Vorn
