// Stored date and time text: whatever the bytes, reading either fails in the documented way or
// yields a value whose own text reads back to the same value.
#include <Vorn/Date.h>
#include <Vorn/DateTime.h>
#include <Vorn/Exception.h>
#include <Vorn/Time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        const Vorn::Date date = Vorn::Date::fromSql(text);
        if (!date.isNull() && Vorn::Date::fromSql(date.formatSql()) != date)
            std::abort();
    } catch (const Vorn::ArgumentException&) {
    }

    try {
        const Vorn::DateTime value = Vorn::DateTime::fromSql(text);
        if (!value.isNull() && Vorn::DateTime::fromSql(value.formatSql()) != value)
            std::abort();
        Vorn::DateTime moved = value;
        moved += static_cast<long long>(size) * 7919 - 40000;
        (void)(moved - value);
    } catch (const Vorn::ArgumentException&) {
    }

    try {
        Vorn::Time time;
        if (time.set(text) && !time.isNull() && Vorn::Time::fromSql(time.format(true)) != time)
            std::abort();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
