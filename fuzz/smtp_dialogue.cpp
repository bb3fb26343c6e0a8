// The SMTP receiving server end to end: every input is what one client sends on one connection
// to a real server on 127.0.0.1 (its own task engine, a parser and a handler that take every
// message). Whatever the bytes, the dialogue must end (the server answers, times out or closes)
// and the server must go on serving: never a crash, a hang or a worker held for good.
#include <Vorn/Net/Smtp/Email.h>
#include <Vorn/Net/Smtp/IEmailParser.h>
#include <Vorn/Net/Smtp/IEventHandler.h>
#include <Vorn/Net/Smtp/Server.h>

#include "loopback_exchange.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

class SizeParser : public Vorn::Net::Smtp::IEmailParser {
public:
    Vorn::Net::Smtp::EmailContent parse(const std::string& path) override
    {
        Vorn::Net::Smtp::EmailContent content;
        content.fields["size"] = std::to_string(std::filesystem::file_size(path));
        return content;
    }
};

// Takes recipients of one domain only, so both answers are reached; drops every delivered file.
class DroppingHandler : public Vorn::Net::Smtp::IEventHandler {
public:
    bool acceptRecipient(const std::string& recipient, const Vorn::Net::IpAddress&) override
    {
        return recipient.find("@ok") != std::string::npos;
    }
    void onEmail(Vorn::Net::Smtp::Email& email) override
    {
        std::error_code ignored;
        std::filesystem::remove(email.file, ignored);
    }
};

struct Served : FuzzSupport::Engine {
    std::shared_ptr<Vorn::Net::Smtp::Server> server;
    int port = 0;

    Served()
    {
        addServerQueues();
        const Vorn::Net::TcpServer::Options tcp = tcpOptions("SMTP");
        Vorn::Net::Smtp::Options options;
        options.maxMessageSize = 2048;
        options.commandTimeout = std::chrono::milliseconds(500);
        options.dataTimeout = std::chrono::milliseconds(500);
        options.maxRecipients = 8;
        server = std::make_shared<Vorn::Net::Smtp::Server>(log, engine, tcp, options, std::make_shared<SizeParser>(),
                                                           std::make_shared<DroppingHandler>());
        FuzzSupport::removeAtExit(server->spoolFolder());
        server->start();
        port = server->port();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Served* served = new Served(); // one server for the whole run, never torn down
    FuzzSupport::exchangeOrAbort(served->port, data, size);
    return 0;
}
