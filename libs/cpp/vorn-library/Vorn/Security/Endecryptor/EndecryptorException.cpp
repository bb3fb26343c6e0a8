#include <openssl/err.h>
#include <Vorn/Security/Endecryptor/EndecryptorException.h>

namespace Vorn::Security::Endecryptor {

namespace {

/// The oldest error of this thread's OpenSSL queue; the queue is emptied.
std::string opensslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

} // namespace

EndecryptorException::EndecryptorException(const std::string& message)
    : GenericException(message + " | error=" + opensslError())
{
}

EndecryptorException::~EndecryptorException() = default;

} // namespace Vorn::Security::Endecryptor
