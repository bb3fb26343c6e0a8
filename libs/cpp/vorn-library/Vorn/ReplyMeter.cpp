#include <Vorn/Exception.h>
#include <Vorn/ReplyMeter.h>

namespace Vorn {

namespace {

thread_local ReplyMeter* t_meter = nullptr;
/// The open meter counts what is written: a reply is being made.
thread_local bool t_armed = false;
/// Whether the calls made on this thread are still wanted, where someone tells.
thread_local const ReplyMeter::Wanted* t_wanted = nullptr;

} // namespace

ReplyMeter* ReplyMeter::current() noexcept
{
    return t_armed ? t_meter : nullptr;
}

ReplyMeter* ReplyMeter::open() noexcept
{
    return t_meter;
}

ReplyMeter::Scope::Scope(ReplyMeter* meter) noexcept : m_previous(t_meter), m_wasArmed(t_armed)
{
    t_meter = meter;
    t_armed = false;
}

ReplyMeter::Scope::~Scope()
{
    t_meter = m_previous;
    t_armed = m_wasArmed;
}

ReplyMeter::Armed::Armed() noexcept : m_wasArmed(t_armed)
{
    t_armed = true;
}

ReplyMeter::Armed::~Armed()
{
    t_armed = m_wasArmed;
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
    if (t_armed && t_meter != nullptr && t_wanted != nullptr && t_wanted->givenUp())
        throw Vorn::GenericException("The call was given up as its reply was made (its task's run was cancelled)");
}

} // namespace Vorn
