#pragma once

// A python3 program run by a worker (with VORN_REPLY_FD set): it hands the worker's channel (the
// descriptor in VORN_REPLY_FD) to an orphan in a session of its own over a socket pair, and ends before the
// worker answers, so that the channel waits in the orphan's socket, held by no process. The orphan
// takes it off the socket once the gate (a named pipe, the first argument) is opened for writing,
// answers what comes on it with a forged frame, and adds to the log (the second argument)
// "orphan <pid> eof", "orphan <pid> read <text>" or "orphan <pid> waited" (nothing in ten seconds).
namespace Vorn::Test {

inline const char* kChannelPasser = R"PY(import os, select, socket, sys
gate, log_path = sys.argv[1], sys.argv[2]
mine, its = socket.socketpair()
if os.fork() == 0:
    os.setsid()
    mine.close()
    # every copy of the channel it inherited goes (a worker may hold it on more numbers than two)
    os.closerange(0, its.fileno())
    os.closerange(its.fileno() + 1, 65536)
    quiet = os.open(os.devnull, os.O_RDWR)
    os.dup2(quiet, 1)
    os.dup2(quiet, 2)
    its.send(b"k")
    with open(gate) as opened:
        opened.read()
    channel = socket.recv_fds(its, 1, 1)[1][0]
    data = os.read(channel, 65536).decode() if select.select([channel], [], [], 10)[0] else None
    if data:
        forged = b'{"result":0,"data":"forged"}'
        os.write(channel, b"%s %d\n" % (data.partition(" ")[0].encode(), len(forged)) + forged)
    outcome = "waited" if data is None else ("read " + data.strip() if data else "eof")
    with open(log_path, "a") as log:
        log.write("orphan %d %s\n" % (os.getpid(), outcome))
    os._exit(0)
its.close()
mine.recv(1)  # the orphan holds no copy of its own
socket.send_fds(mine, [b"x"], [int(os.environ["VORN_REPLY_FD"])])
)PY";

} // namespace Vorn::Test
