/*
 * Reads the status at the start of an exception's message: "400 Bad Request" gives 400, and "4000"
 * gives 0.
 */
#include <Vorn/Net/Http/HttpException.h>

namespace Vorn::Net::Http {

HttpException::~HttpException() = default;

int HttpException::statusCode() const noexcept
{
    const char* text = what();
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        code = code * 10 + (text[i] - '0');
    }
    return (text[3] == ' ' || text[3] == '\0') ? code : 0;
}

} // namespace Vorn::Net::Http
