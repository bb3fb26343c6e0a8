#include <Vorn/ReplyMeter.h>

namespace Vorn {

namespace {

thread_local ReplyMeter* t_meter = nullptr;

} // namespace

ReplyMeter* ReplyMeter::current() noexcept
{
    return t_meter;
}

ReplyMeter::Scope::Scope(ReplyMeter* meter) noexcept : m_previous(t_meter)
{
    t_meter = meter;
}

ReplyMeter::Scope::~Scope()
{
    t_meter = m_previous;
}

} // namespace Vorn
