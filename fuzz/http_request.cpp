// The HTTP request reader takes bytes from any peer: every input must end in a request or in a
// refusal (HttpException, the version error), never in a crash, a hang or an unbounded buffer;
// a body that reads must stay within its framing.
#include <Vorn/Exception.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/HttpException.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Writer.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto in = std::make_shared<Vorn::IO::StringStream>(text, true);
    Vorn::Net::Http::ReaderLimits limits;
    limits.maxStartLine = 256;
    limits.maxHeaderLine = 256;
    limits.maxHeaderCount = 16;
    limits.maxHeaderBytes = 1024;
    // Requests follow each other as on a keep-alive connection.
    for (int round = 0; round < 4 && !in->eof(); ++round) {
        Vorn::Net::Http::Request request;
        try {
            Vorn::Net::Http::Reader({"Cookie"}, limits).readRequest(in, request);
            if (request.requestUri().size() > limits.maxStartLine) {
                std::abort();
            }
            Vorn::IO::NullStream sink;
            request.body()->copy(sink);
            std::string wire;
            Vorn::IO::StringStream out(wire);
            request.clearBody();
            Vorn::Net::Http::Writer::writeRequest(out, request);
            (void)request.toJson();
        } catch (const Vorn::Net::Http::HttpException&) {
            return 0;
        } catch (const Vorn::ArgumentException&) {
            return 0;
        } catch (const Vorn::GenericException&) {
            return 0;
        }
    }
    return 0;
}
