#!/usr/bin/env python3
"""What the host holds for API clients that ask the whole data store and do not read the reply.

Boots the host program given (in a folder of its own under /tmp, RPC API on a free port, debug API
on), has two clients fill their parts of the data store, then opens READERS connections, half on the
RPC API and half on the debug API, each of which begins a transaction, asks
`DataStore getKeySubtree {"tx": t, "key": ""}` and does not read (or, with --reading, reads its
reply and asks again in a loop). Meanwhile another client asks `DataStore getKey` over and over.
Prints the host's resident memory before, at its peak while the readers are connected, and once they
have closed, and the slowest getKey.

    scripts/measure-reply-hold.py build/bin/VornPlatform --readers 24
    scripts/measure-reply-hold.py build/bin/VornPlatform --readers 8 --reading

With --rows, measures instead each row of clients that never read, on one host in turn: 8 x getKeySubtree of
a 40 MiB store of control bytes (20 values of 2 MiB of \x01), 16 x getKeySubtreeAsTree of it, 16 x getKeySubtree
of 50 MiB of ordinary values, 16 x MemCache getKey of one 15 MiB value of \x01, and 24 RPC + 24 debug API x that
getKey; for each the host's resident memory before, at its peak while they wait, and 15 s after they left.

    scripts/measure-reply-hold.py build/bin/VornPlatform --rows
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

VALUE_BYTES = 64 * 1024


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Rpc:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.file = self.sock.makefile("rb")
        self.file.readline()  # the greeting

    def call(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return self.file.readline()

    def close(self):
        # The socket stays open while its file does: both close, or the host never sees the client go.
        self.file.close()
        self.sock.close()


def http_call(port, path, body):
    sock = socket.create_connection(("127.0.0.1", port))
    data = body.encode()
    sock.sendall(f"POST /{path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n".encode() + data)
    reply = b""
    while chunk := sock.recv(65536):
        reply += chunk
    sock.close()
    return reply.split(b"\r\n\r\n", 1)[1]


def boot(program, folder, ld_path):
    plugins = os.path.join(folder, "plugins")
    os.makedirs(plugins)
    host = os.path.join(folder, "VornPlatform")
    shutil.copy(program, host)
    trust = os.path.join(os.path.dirname(os.path.abspath(program)), "trust")
    with open(os.path.join(folder, "platform.ini"), "w") as ini:
        ini.write(f"[platform]\ndataPath={folder}/data\n[plugins.dll]\npath={plugins}\ntrustStore={trust}\n"
                  "[server]\nport=0\nhttpEnabled=1\n")
    env = dict(os.environ)
    if ld_path:
        env["LD_LIBRARY_PATH"] = ld_path
    out = open(os.path.join(folder, "console.txt"), "w+")
    process = subprocess.Popen([host, "app", "-c", os.path.join(folder, "platform.ini")], stdout=out,
                               stderr=subprocess.STDOUT, env=env)
    deadline = time.time() + 60
    while time.time() < deadline:
        out.seek(0)
        text = out.read()
        rpc = re.search(r"API RPC Server started \| port=(\d+)", text)
        http = re.search(r"API HTTP Server started \| port=(\d+)", text)
        if rpc and http:
            return process, int(rpc.group(1)), int(http.group(1))
        time.sleep(0.2)
    raise SystemExit("the host did not boot:\n" + text)


def fill(port, client):
    """Stores values of VALUE_BYTES until the store refuses this client more."""
    rpc = Rpc(port)
    stored = 0
    value = "v" * VALUE_BYTES
    # A transaction of a few values at a time: the one the store refuses at its end is small.
    for batch in (16, 1):
        while True:
            tx = json.loads(rpc.call("DataStore begin {}"))["data"]
            for n in range(batch):
                rpc.call(f'DataStore setKey {{"tx":{tx},"key":"c{client}.k{stored + n}","value":"{value}"}}')
            if json.loads(rpc.call(f'DataStore commit {{"tx":{tx}}}'))["result"] != 0:
                rpc.call(f'DataStore rollback {{"tx":{tx}}}')
                break
            stored += batch
    rpc.close()
    return stored


def rpc_reader(port, reading, stop, opened):
    rpc = Rpc(port)
    tx = json.loads(rpc.call("DataStore begin {}"))["data"]
    request = f'DataStore getKeySubtree {{"tx":{tx},"key":""}}'
    opened.append(rpc)
    if not reading:
        rpc.sock.sendall(request.encode() + b"\n")
        return
    while not stop.is_set():
        try:
            rpc.call(request)
        except OSError:
            return


def http_reader(port, reading, stop, opened):
    tx = json.loads(http_call(port, "DataStore/begin", "{}"))
    body = json.dumps({"tx": tx, "key": ""}).encode()
    head = (f"POST /DataStore/getKeySubtree HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    sock = socket.create_connection(("127.0.0.1", port))
    opened.append(sock)
    if not reading:
        sock.sendall(head + body)
        return
    file = sock.makefile("rb")
    while not stop.is_set():
        try:
            sock.sendall(head + body)
            length = 0
            while (line := file.readline()) not in (b"\r\n", b""):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            file.read(length)
        except OSError:
            return


def store(port, prefix, keys, value, per_client=10):
    """Stores `keys` values under `prefix`, each client of its own within its part of the store."""
    for first in range(0, keys, per_client):
        rpc = Rpc(port)
        tx = json.loads(rpc.call("DataStore begin {}"))["data"]
        for n in range(first, min(keys, first + per_client)):
            line = f'DataStore setKey {{"tx":{tx},"key":"{prefix}.{n}","value":"'.encode() + value + b'"}\n'
            rpc.sock.sendall(line)
            rpc.file.readline()
        assert json.loads(rpc.call(f'DataStore commit {{"tx":{tx}}}'))["result"] == 0
        rpc.close()


def hold_unread(pid, rpc_port, http_port, rpc_count, http_count, service, operation, params):
    """Clients that ask and never read (a 64 KiB receive window): RSS before, peak, and 15 s after they left."""
    before = rss_mb(pid)
    opened = []
    for n in range(rpc_count + http_count):
        text = params.replace("TX", str(json.loads(Rpc(rpc_port).call("DataStore begin {}"))["data"]))
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        if n < rpc_count:
            sock.connect(("127.0.0.1", rpc_port))
            sock.sendall(f"{service} {operation} {text}\n".encode())
        else:
            sock.connect(("127.0.0.1", http_port))
            body = text.encode()
            sock.sendall(f"POST /{service}/{operation} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        opened.append(sock)
    peak = before
    started = time.time()
    # Until every build has ended: the host uses (almost) no processor time for a second.
    while time.time() - started < 300:
        used = cpu_seconds(pid)
        for _ in range(10):
            time.sleep(0.1)
            peak = max(peak, rss_mb(pid))
        if cpu_seconds(pid) - used < 0.05:
            break
    during = rss_mb(pid)
    for sock in opened:
        sock.close()
    time.sleep(15)
    return before, peak, during, rss_mb(pid)


def rows(args):
    folder = tempfile.mkdtemp(prefix="reply-hold-")
    process, rpc_port, http_port = boot(args.program, folder, args.ld_library_path)
    pid = process.pid
    try:
        results = []
        store(rpc_port, "ctl", 20, b"\x01" * (2 * 1048576))
        results.append(("8 x getKeySubtree, 40 MiB of \\x01",
                        hold_unread(pid, rpc_port, http_port, 8, 0, "DataStore", "getKeySubtree",
                                    '{"tx":TX,"key":"ctl"}')))
        results.append(("16 x getKeySubtreeAsTree, same store",
                        hold_unread(pid, rpc_port, http_port, 16, 0, "DataStore", "getKeySubtreeAsTree",
                                    '{"tx":TX,"key":"ctl"}')))
        rpc = Rpc(rpc_port)
        tx = json.loads(rpc.call("DataStore begin {}"))["data"]
        rpc.call(f'DataStore deleteKey {{"tx":{tx},"key":"ctl"}}')
        rpc.call(f'DataStore commit {{"tx":{tx}}}')
        store(rpc_port, "plain", 50, b"v" * (1048576 - 256))
        results.append(("16 x getKeySubtree, 50 MiB of ordinary values",
                        hold_unread(pid, rpc_port, http_port, 16, 0, "DataStore", "getKeySubtree",
                                    '{"tx":TX,"key":"plain"}')))
        rpc.sock.sendall(b'MemCache setKey {"key":"ctl","value":"' + b"\x01" * (15 * 1048576) + b'"}\n')
        assert json.loads(rpc.file.readline())["result"] == 0
        results.append(("16 x MemCache getKey, 15 MiB of \\x01",
                        hold_unread(pid, rpc_port, http_port, 16, 0, "MemCache", "getKey", '{"key":"ctl"}')))
        results.append(("24 RPC + 24 debug API x MemCache getKey, same value",
                        hold_unread(pid, rpc_port, http_port, 24, 24, "MemCache", "getKey", '{"key":"ctl"}')))
        print("| connections that never read, shipped settings | RSS before | peak (more) | 15 s after they left (more) "
              "| the clients' part |")
        print("|---|---|---|---|---|")
        for name, (before, peak, during, after) in results:
            print(f"| {name} | {before:.0f} MB | {peak:.0f} MB (+{peak - before:.0f}) | {after:.0f} MB "
                  f"(+{after - before:.0f}) | 512 MiB (640 MB with a quarter) |")
    finally:
        process.terminate()
        process.wait(60)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--readers", type=int, default=24)
    parser.add_argument("--reading", action="store_true")
    parser.add_argument("--seconds", type=float, default=25)
    parser.add_argument("--ld-library-path", default="")
    parser.add_argument("--rows", action="store_true")
    args = parser.parse_args()
    if args.rows:
        rows(args)
        return
    folder = tempfile.mkdtemp(prefix="reply-hold-")
    process, rpc_port, http_port = boot(args.program, folder, args.ld_library_path)
    try:
        stored = fill(rpc_port, 1) + fill(rpc_port, 2)
        size = json.loads(Rpc(rpc_port).call("DataStore getMetrics {}"))["data"]["/Platform/DataStore"]["size"]
        before = rss_mb(process.pid)
        stop = threading.Event()
        opened = []
        threads = [threading.Thread(target=rpc_reader if i % 2 == 0 else http_reader,
                                    args=(rpc_port if i % 2 == 0 else http_port, args.reading, stop, opened))
                   for i in range(args.readers)]
        for thread in threads:
            thread.start()
        probe = Rpc(rpc_port)
        slowest = 0.0
        peak = before
        started = time.time()
        while time.time() - started < args.seconds:
            asked = time.time()
            probe.call('DataStore getKey {"key":"c1.k0"}')
            slowest = max(slowest, time.time() - asked)
            peak = max(peak, rss_mb(process.pid))
            time.sleep(0.05)
        during = rss_mb(process.pid)
        stop.set()
        for sock in opened:
            sock.close()
        for thread in threads:
            thread.join(60)
        # Reads the store thread still had queued run on after their clients left: the host has
        # settled once a getKey is answered at once again.
        closed = time.time()
        while time.time() - closed < 300:
            asked = time.time()
            probe.call('DataStore getKey {"key":"c1.k0"}')
            if time.time() - asked < 0.1:
                break
            time.sleep(0.5)
        # Replies still being made off the store thread end too: the host has settled once it uses
        # (almost) no processor time for 3 s.
        while time.time() - closed < 300:
            used = cpu_seconds(process.pid)
            time.sleep(3)
            if cpu_seconds(process.pid) - used < 0.3:
                break
        settled = time.time() - closed
        after = rss_mb(process.pid)
        print(f"store {size / 1048576:.1f} MiB ({stored} values of {VALUE_BYTES // 1024} KiB); "
              f"{args.readers} readers, {'reading' if args.reading else 'not reading'}: host RSS {before:.0f} MB "
              f"before, peak {peak:.0f} MB, {during:.0f} MB at {args.seconds:.0f} s, {after:.0f} MB once they "
              f"closed and the host settled ({settled:.0f} s); another client's getKey at most {slowest * 1000:.0f} ms")
    finally:
        process.terminate()
        process.wait(60)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
