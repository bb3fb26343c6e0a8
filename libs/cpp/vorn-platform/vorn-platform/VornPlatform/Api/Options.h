#pragma once

#include <Vorn/Net/TcpServer/Options.h>

namespace VornPlatform::Api {

/// The settings of the RPC and debug HTTP servers: exactly a TCP server's, so they pass wherever
/// those are expected.
struct Options : public Vorn::Net::TcpServer::Options {};

} // namespace VornPlatform::Api
