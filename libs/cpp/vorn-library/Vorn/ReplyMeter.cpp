#include <Vorn/ReplyMeter.h>

namespace Vorn {

namespace {

thread_local ReplyMeter* t_meter = nullptr;
/// The open meter counts what is written: a reply is being made.
thread_local bool t_armed = false;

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

} // namespace Vorn
