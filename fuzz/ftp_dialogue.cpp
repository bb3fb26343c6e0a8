// The FTP upload server end to end: every input is what one client sends on its control
// connection to a real server on 127.0.0.1 (its own task engine, a root folder of its own).
// Whatever the bytes, the dialogue must end (the server answers, times out or closes), nothing
// may be made outside the root, and the server must go on serving: never a crash, a hang or a
// worker held for good.
#include <Vorn/Net/Ftp/Server.h>

#include "loopback_exchange.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

struct Served : FuzzSupport::Engine {
    std::shared_ptr<Vorn::Net::Ftp::Server> server;
    std::filesystem::path top; // holds the root and a neighbour nothing may reach
    std::filesystem::path root;
    int port = 0;

    Served()
    {
        top = std::filesystem::temp_directory_path() / ("vorn-fuzz-ftp-" + std::to_string(::getpid()));
        root = top / "root";
        std::filesystem::create_directories(root);
        FuzzSupport::removeAtExit(top);
        addServerQueues();
        const Vorn::Net::TcpServer::Options tcp = tcpOptions("FTP");
        Vorn::Net::Ftp::Options options;
        options.user = "u";
        options.password = "p";
        options.rootDirectory = root.string();
        options.passivePortFrom = 47100;
        options.passivePortTo = 47120;
        options.dataConnectionTimeout = std::chrono::milliseconds(20);
        options.failedLoginDelay = std::chrono::milliseconds(0);
        options.commandTimeout = std::chrono::milliseconds(500);
        server = std::make_shared<Vorn::Net::Ftp::Server>(log, engine, tcp, options);
        server->start();
        port = server->port();
    }

    // CWD and STOR make folders: the root is emptied now and then so a long run does not fill the disk.
    void tidy(uint64_t run)
    {
        if (run % 1000 != 0) {
            return;
        }
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Served* served = new Served(); // one server for the whole run, never torn down
    static uint64_t runs = 0;
    // Every data command after PASV waits for a data connection that never comes: a long input of
    // them takes seconds.
    FuzzSupport::exchangeOrAbort(served->port, data, size, std::chrono::seconds(60));
    // Only the root was written to: its neighbourhood holds nothing else.
    for (const auto& entry : std::filesystem::directory_iterator(served->top)) {
        if (entry.path() != served->root) {
            std::abort();
        }
    }
    served->tidy(++runs);
    return 0;
}
