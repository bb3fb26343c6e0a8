#pragma once

#include <memory>
#include <Vorn/Net/Http/Headers.h>

namespace Vorn::IO {
class IStream;
}

namespace Vorn::Net::Http::Multipart {

/// One part of a multipart body: its headers and its body stream. Copies share the body.
struct Part {
    Vorn::Net::Http::Headers headers;
    std::shared_ptr<Vorn::IO::IStream> body;
};

} // namespace Vorn::Net::Http::Multipart
