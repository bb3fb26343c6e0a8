/*
 * Names a security level as the text the server's listening log line shows; any other value
 * throws.
 */
#include <Vorn/Net/TcpServer/Options.h>

#include <Vorn/Exception.h>

namespace Vorn::Net::TcpServer {

std::string toString(SecurityLevel level)
{
    switch (level) {
    case SecurityLevel::Off:
        return "Off";
    case SecurityLevel::SslTls:
        return "SSL/TLS";
    case SecurityLevel::StartTls:
        return "StartTLS";
    }
    // Reached only by an integer cast to the enum outside its three named values.
    throw InvalidOperationException("Can not convert security level value to string: unkown enum value.");
}

} // namespace Vorn::Net::TcpServer
