#include "HttpPeers.h"

#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Socket/ActiveSocket.h>

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace Vorn::Test {

namespace {

// Arguments are the port, the script JSON path and, for TLS, a cert file and a key file. routes
// maps a path (query stripped) or "*" to a list of responses, and the Nth request to that path
// gets the Nth response, repeating the last one: with two responses, the third request gets the
// second. A path with no route gets its own request echoed back as JSON. "hangup" closes without
// replying, "close" omits Content-Length so the body ends at close, and "drop" sends the reply,
// shuts the write side and prints DROPPED with the connection number, counted from 1.
const char* const kServerScript = R"PY(
import http.server, json, socket, socketserver, ssl, sys, threading

port = int(sys.argv[1])
script = json.load(open(sys.argv[2]))
routes = script.get("routes", {})
counters = {}
lock = threading.Lock()
connections = [0]

# One whole line per write, under the lock: print() writes the line and its end apart, so another
# thread's record could land between them and be read as part of this line.
def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

def out(record):
    say(json.dumps(record))

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with lock:
            connections[0] += 1
            self.conn = connections[0]

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length).decode("latin-1") if length else ""
        path = self.path.split("?")[0]
        headers = {k: v for k, v in self.headers.items()}
        out({"conn": self.conn, "method": self.command, "path": self.path, "headers": headers, "body": body})
        responses = routes.get(path) or routes.get("*")
        if not responses:
            text = json.dumps({"method": self.command, "path": self.path, "headers": headers, "body": body})
            self.answer({"status": 200, "headers": {"Content-Type": "application/json"}, "body": text})
            return
        with lock:
            index = counters.get(path, 0)
            counters[path] = index + 1
        self.answer(responses[min(index, len(responses) - 1)])

    def answer(self, response):
        if response.get("hangup"):
            self.close_connection = True
            return
        data = response.get("body", "").encode("latin-1")
        self.send_response(response.get("status", 200))
        for name, value in response.get("headers", {}).items():
            self.send_header(name, value)
        if response.get("close"):
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        if response.get("drop"):
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            say("DROPPED %d" % self.conn)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

server = Server(("127.0.0.1", port), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("READY", flush=True)
server.serve_forever()
)PY";

} // namespace

// Retries a blocking connect with a one-second timeout until one succeeds or waitFor gives up, and
// returns waitFor's result; it serves peers that print no ready line.
bool waitForListening(int port)
{
    return waitFor([port] {
        try {
            Vorn::Net::Socket::ActiveSocket probe;
            probe.setTimeout(std::chrono::milliseconds(1000));
            probe.connectBlocking("127.0.0.1", port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
}

// The cert and key become argv 3 and 4, and the script turns on TLS only when both are present
// (len(sys.argv) > 4).
ScriptedHttpServer::ScriptedHttpServer(const std::string& scriptJson, bool tls, const std::string& certFile,
                                       const std::string& keyFile)
    : m_tls(tls)
{
    writeFile(m_dir / "server.py", kServerScript);
    writeFile(m_dir / "script.json", scriptJson);
    m_port = freeTcpPort();
    std::vector<std::string> argv = {"/usr/bin/python3", (m_dir / "server.py").string(), std::to_string(m_port),
                                     (m_dir / "script.json").string()};
    if (tls) {
        argv.push_back(certFile);
        argv.push_back(keyFile);
    }
    m_child = std::make_unique<ChildProcess>(argv);
    // The script prints READY only after the socket is bound, so a connect made after this returns
    // should find it listening.
    if (!m_child->waitForOutput("READY")) {
        ADD_FAILURE() << "python3 HTTP server did not start";
    }
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

std::string ScriptedHttpServer::url(const std::string& path) const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

// Re-parses all captured stdout on each call. Only lines starting with '{' are request records, so
// READY and DROPPED lines are skipped, and the lock in say() keeps each record on its own whole
// line.
std::vector<Vorn::Variant> ScriptedHttpServer::requests()
{
    std::vector<Vorn::Variant> seen;
    std::istringstream lines(m_child->out());
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '{') {
            seen.push_back(Vorn::Json::parse(line));
        }
    }
    return seen;
}

// Matches the line the script prints after it shuts the write side of that connection.
bool ScriptedHttpServer::waitForDropped(int connection)
{
    return m_child->waitForOutput("DROPPED " + std::to_string(connection));
}

// Polls requests() until at least count records exist. It returns the last snapshot even when
// waitFor times out, so callers must check the size.
std::vector<Vorn::Variant> ScriptedHttpServer::waitForRequests(size_t count)
{
    std::vector<Vorn::Variant> seen;
    waitFor([&] {
        seen = requests();
        return seen.size() >= count;
    });
    return seen;
}

// locations is pasted unchanged inside the server block, so it must be valid nginx directives for
// that block. The pid file, logs and every temp path point into the fixture directory.
NginxServer::NginxServer(const std::string& locations)
{
    m_port = freeTcpPort();
    const std::string root = m_dir.path().string();
    std::filesystem::create_directories(m_dir / "logs");
    std::filesystem::create_directories(m_dir / "tmp");
    // The user directive is added only when running as root, so that the workers run as
    // nobody:nogroup.
    const std::string user = geteuid() == 0 ? "user nobody nogroup;\n" : "";
    writeFile(m_dir / "nginx.conf", user + "worker_processes 1;\npid " + root + "/nginx.pid;\nerror_log " + root +
                                        "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                                        "    access_log off;\n    client_body_temp_path " +
                                        root +
                                        "/tmp/body;\n"
                                        "    proxy_temp_path " +
                                        root + "/tmp/proxy;\n    fastcgi_temp_path " + root +
                                        "/tmp/fastcgi;\n    uwsgi_temp_path " + root +
                                        "/tmp/uwsgi;\n"
                                        "    scgi_temp_path " +
                                        root +
                                        "/tmp/scgi;\n    default_type text/plain;\n"
                                        "    server {\n        listen 127.0.0.1:" +
                                        std::to_string(m_port) + ";\n" + locations + "\n    }\n}\n");
    // -e sends early errors to the fixture's log before the config is read, and "daemon off;"
    // keeps the master in the foreground as the tracked child.
    m_child = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/sbin/nginx", "-p", root, "-c",
                                                                      root + "/nginx.conf", "-e",
                                                                      root + "/logs/error.log", "-g", "daemon off;"});
    if (!waitForListening(m_port)) {
        ADD_FAILURE() << "nginx did not start: " << readFile(m_dir / "logs" / "error.log");
    }
}

NginxServer::~NginxServer()
{
    // The master ends its workers on TERM; killed outright it would leave them holding the pipes.
    m_child->signal(SIGTERM);
    // Gives the master up to 30 seconds to stop its workers and exit.
    m_child->wait(std::chrono::seconds(30));
}

// An empty user writes no BasicAuth line, so the proxy then asks for no credentials. Allow limits
// clients to localhost, and -d keeps tinyproxy in the foreground as the tracked child.
TinyProxy::TinyProxy(const std::string& user, const std::string& password)
{
    m_port = freeTcpPort();
    std::string config = "Port " + std::to_string(m_port) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                         "Allow 127.0.0.1\nLogLevel Info\n";
    if (geteuid() == 0) {
        config += "User nobody\nGroup nogroup\n";
    }
    if (!user.empty()) {
        config += "BasicAuth " + user + " " + password + "\n";
    }
    writeFile(m_dir / "tinyproxy.conf", config);
    m_child = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (m_dir / "tinyproxy.conf").string()});
    if (!waitForListening(m_port)) {
        ADD_FAILURE() << "tinyproxy did not start";
    }
}

// Shutdown is left to destroying m_child.
TinyProxy::~TinyProxy() = default;

} // namespace Vorn::Test
