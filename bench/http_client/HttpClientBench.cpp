// Keep-alive GETs of a 13-byte body from nginx on loopback: the library's HTTP client beside
// libcurl (one easy handle reused per thread), on one connection and on 8 connections from 8
// threads. nginx is started by this program on a free port, so both clients meet the same server
// in the same run; compare the requests/s counters (items_per_second) row by row.

#include <benchmark/benchmark.h>
#include <csignal>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <support/FreePort.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <Vorn/IO/NullStream.h>
#include <Vorn/Net/HttpClient/Client.h>

namespace {

// main sets this from the nginx instance before any benchmark runs, and every benchmark thread
// reads it.
int g_port = 0;

using BenchSupport::freePort;

// A private nginx with one location answering "Hello, World!".
class Nginx {
public:
    Nginx()
    {
        // mkdtemp fills in the XXXXXX of this buffer in place, and m_dir copies the resulting path
        // before the buffer goes out of scope.
        char pattern[] = "/tmp/bench-http-client-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        std::filesystem::create_directories(m_dir + "/logs");
        std::filesystem::create_directories(m_dir + "/tmp");
        m_port = freePort();
        // All pid, log and temp paths point into m_dir, so the server writes nothing outside it.
        // Workers run as nobody only when this process is root. keepalive_requests is set high so
        // a connection stays open across a whole run.
        std::ofstream(m_dir + "/nginx.conf")
            << (::geteuid() == 0 ? "user nobody nogroup;\n" : "") << "worker_processes 2;\npid " << m_dir
            << "/nginx.pid;\nerror_log " << m_dir << "/logs/error.log;\nevents { worker_connections 1024; }\n"
            << "http {\n access_log off;\n keepalive_requests 100000000;\n client_body_temp_path " << m_dir
            << "/tmp/b;\n proxy_temp_path " << m_dir << "/tmp/p;\n fastcgi_temp_path " << m_dir
            << "/tmp/f;\n uwsgi_temp_path " << m_dir << "/tmp/u;\n scgi_temp_path " << m_dir
            << "/tmp/s;\n server {\n  listen 127.0.0.1:" << m_port
            << ";\n  default_type text/plain;\n  location / { return 200 \"Hello, World!\"; }\n }\n}\n";
        // The child runs nginx in the foreground ("daemon off"), so m_pid is the nginx master
        // itself and the destructor's kill and waitpid reach it. _exit(127) leaves the child at
        // once if execl returns.
        m_pid = ::fork();
        if (m_pid == 0) {
            const std::string conf = m_dir + "/nginx.conf";
            const std::string log = m_dir + "/logs/error.log";
            ::execl("/usr/sbin/nginx", "nginx", "-p", m_dir.c_str(), "-c", conf.c_str(), "-e", log.c_str(), "-g",
                    "daemon off;", nullptr);
            ::_exit(127);
        }
        // This polls up to 500 times, 10 ms apart, until one GET succeeds. Any exception, such as
        // a refused connection, counts as "not up yet".
        for (int i = 0; i < 500; ++i) {
            try {
                Vorn::Net::HttpClient::Client probe("127.0.0.1", m_port, false, {});
                probe.get("/");
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        throw std::runtime_error("nginx did not start");
    }
    ~Nginx()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        std::filesystem::remove_all(m_dir);
    }
    int port() const { return m_port; }

private:
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

void BM_VornClient(benchmark::State& state)
{
    // Each benchmark thread builds its own client, so the 8-thread run uses 8 connections. The
    // body is read until read returns 0, so the whole response is consumed before the next request
    // on the same connection.
    Vorn::Net::HttpClient::Client client("127.0.0.1", g_port, false, {});
    char buffer[256];
    for (auto _ : state) {
        const auto response = client.get("/");
        const auto body = response.body();
        while (body->read(buffer, sizeof buffer) > 0) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// libcurl's write callback must return the number of bytes it took; returning size * count accepts
// all of them, and any other count makes libcurl fail the transfer.
size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

void BM_Libcurl(benchmark::State& state)
{
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    // With NOSIGNAL set, libcurl uses no signals, which matters when 8 threads each run their own
    // handle.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Reusing one easy handle lets libcurl keep its connection alive from one perform to the next.
    for (auto _ : state) {
        if (curl_easy_perform(curl) != CURLE_OK) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    curl_easy_cleanup(curl);
    state.SetItemsProcessed(state.iterations());
}

// Real time is used because the work is mostly waiting on the socket, which CPU time would not
// count.
BENCHMARK(BM_VornClient)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Libcurl)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // nginx is started before benchmark::Initialize, so g_port is set before any case runs. The
    // server is stopped only when nginx is destroyed at the end of main.
    Nginx nginx;
    g_port = nginx.port();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
