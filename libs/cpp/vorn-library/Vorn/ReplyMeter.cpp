#include <Vorn/Exception.h>
#include <Vorn/ReplyMeter.h>

namespace Vorn {

namespace {

/// The meter open on the thread, and whether it counts what is written (a reply is being made): one
/// thread-local block, so a look-up finds both at one address.
struct Open {
    ReplyMeter* meter = nullptr;
    bool armed = false;
};
thread_local Open t_open;
/// Whether the calls made on this thread are still wanted, where someone tells.
thread_local const ReplyMeter::Wanted* t_wanted = nullptr;

} // namespace

ReplyMeter* ReplyMeter::current() noexcept
{
    return t_open.armed ? t_open.meter : nullptr;
}

ReplyMeter* ReplyMeter::open() noexcept
{
    return t_open.meter;
}

ReplyMeter::Scope::Scope(ReplyMeter* meter) noexcept : m_previous(t_open.meter), m_wasArmed(t_open.armed)
{
    t_open.meter = meter;
    t_open.armed = false;
}

ReplyMeter::Scope::~Scope()
{
    t_open.meter = m_previous;
    t_open.armed = m_wasArmed;
}

ReplyMeter::Armed::Armed() noexcept : m_wasArmed(t_open.armed)
{
    t_open.armed = true;
}

ReplyMeter::Armed::~Armed()
{
    t_open.armed = m_wasArmed;
}

ReplyMeter::WantedBy::WantedBy(const Wanted* wanted) noexcept : m_previous(t_wanted)
{
    t_wanted = wanted;
}

ReplyMeter::WantedBy::~WantedBy()
{
    t_wanted = m_previous;
}

void ReplyMeter::goOn()
{
    if (!t_open.armed || t_open.meter == nullptr)
        return;
    if (t_wanted != nullptr && t_wanted->givenUp())
        throw Vorn::GenericException("The call was given up as its reply was made (its task's run was cancelled)");
    t_open.meter->lookAtCaller();
}

} // namespace Vorn
