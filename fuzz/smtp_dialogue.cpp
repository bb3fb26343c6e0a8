// The SMTP receiving server end to end: every input is what one client sends on one connection
// to a real server on 127.0.0.1 (its own task engine, a parser and a handler that take every
// message). Whatever the bytes, the dialogue must end (the server answers, times out or closes)
// and the server must go on serving: never a crash, a hang or a worker held for good.
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Net/Smtp/Email.h>
#include <Vorn/Net/Smtp/IEmailParser.h>
#include <Vorn/Net/Smtp/IEventHandler.h>
#include <Vorn/Net/Smtp/Server.h>
#include <Vorn/Tasks/Manager.h>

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

std::filesystem::path g_spool; // removed at exit: the server itself is never torn down

void removeSpool()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_spool, ignored);
}

struct Served {
    std::shared_ptr<Vorn::Log::ILog> log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    std::shared_ptr<Vorn::Net::Smtp::Server> server;
    int port = 0;

    Served()
    {
        engine->start();
        engine->addQueue("accept", 1);
        engine->addQueue("connections", 4);
        Vorn::Net::TcpServer::Options tcp;
        tcp.name = "SMTP";
        tcp.acceptQueue = "accept";
        tcp.connectionQueue = "connections";
        tcp.localhostOnly = true;
        tcp.timeout = std::chrono::milliseconds(1000);
        Vorn::Net::Smtp::Options options;
        options.maxMessageSize = 2048;
        options.commandTimeout = std::chrono::milliseconds(500);
        options.dataTimeout = std::chrono::milliseconds(500);
        options.maxRecipients = 8;
        server = std::make_shared<Vorn::Net::Smtp::Server>(log, engine, tcp, options, std::make_shared<SizeParser>(),
                                                           std::make_shared<DroppingHandler>());
        g_spool = server->spoolFolder();
        std::atexit(removeSpool);
        server->start();
        port = server->port();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Served* served = new Served(); // one server for the whole run, never torn down
    if (!FuzzSupport::exchange(served->port, data, size)) {
        std::abort(); // a connection the server holds on to
    }
    return 0;
}
