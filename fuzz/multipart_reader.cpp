// The multipart reader takes uploads from any peer: every input must end in parts or in a refusal
// (a GenericException-family error), never in a crash, a hang or reading beyond the body. The
// first byte picks the boundary length, so long boundaries and the buffer edges are reached too.
#include <Vorn/Exception.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/Multipart/Reader.h>
#include <Vorn/Net/Http/Request.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t boundaryLength = 1 + data[0] % 72;
    const std::string boundary(boundaryLength, 'q');
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    Vorn::Net::Http::Request request;
    request.headers().setContentType("multipart/form-data; boundary=" + boundary);
    request.setBody(std::make_shared<Vorn::IO::StringStream>(body, true));
    try {
        Vorn::Net::Http::Multipart::Reader reader(request);
        size_t delivered = 0;
        for (int parts = 0; parts < 64; ++parts) {
            auto part = reader.getNextPart();
            if (!part) {
                break;
            }
            char chunk[97];
            while (uint64_t count = part->body->read(chunk, sizeof chunk)) {
                delivered += count;
            }
            if (delivered > body.size()) {
                std::abort();
            }
        }
    } catch (const Vorn::GenericException&) {
    }
    return 0;
}
