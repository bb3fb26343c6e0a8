#!/usr/bin/env python3
"""Minimal brokers for the messaging client's tests (the TLS one on python3-websockets).

  tls_broker.py wss PORT CERT KEY   TLS WebSocket: answers every request frame with a reply and
                                    prints "request OPCODE" for each, and "sni NAME" for each
                                    handshake
  tls_broker.py silent PORT         accepts TCP connections and never answers anything
  tls_broker.py mute PORT           completes the WebSocket handshake, then neither reads nor writes
  tls_broker.py corrupt PORT KIND   completes the WebSocket handshake, sends a frame the client must
                                    refuse (KIND utf8: a text frame of invalid UTF-8; oversize: a
                                    frame announcing 64 MiB), then only reads: prints "close CODE"
                                    for the client's close frame and "eof" when the client hangs up
  tls_broker.py commands PORT COUNT BYTES MODE
                                    completes the WebSocket handshake of each connection, then sends
                                    it COUNT command frames whose request id is BYTES bytes long,
                                    and prints "all sent COUNT", or "cut after N" when the client
                                    ends the connection first. MODE mute: never reads from the
                                    client; reads: answers its requests and prints "answered COUNT
                                    longest=L" once COUNT command answers came, L the longest
                                    request id they carried, in bytes
  tls_broker.py frame PORT HEX       completes the WebSocket handshake of each connection, waits for
                                    the client's first frame, answers it with one text frame of the
                                    bytes HEX (in hexadecimal: control characters, invalid JSON), then
                                    only reads
Prints "listening" once ready.
"""
import asyncio
import base64
import hashlib
import json
import socket
import ssl
import sys
import threading
import time


def say(*words):
    print(*words, flush=True)


async def answer(ws, *_):
    async for text in ws:
        frame = json.loads(text)
        say("request", frame["opcode"])
        await ws.send(json.dumps({"opcode": 3, "requestId": frame.get("requestId"), "data": 1}))


async def serve_tls(port, cert, key):
    # Only the TLS broker needs python3-websockets; the others are plain sockets.
    import websockets

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # Reports the server name each client asks for ("sni None" when it names none).
    context.sni_callback = lambda _socket, name, _context: say("sni", name)
    async with websockets.serve(answer, "127.0.0.1", port, ssl=context):
        say("listening")
        await asyncio.Future()


def serve_silent(port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    say("listening")
    held = []
    while True:
        connection, _ = server.accept()
        held.append(connection)
        time.sleep(0.01)


def upgrade(connection):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = connection.recv(4096)
        if not chunk:
            break
        request += chunk
    key = ""
    for line in request.decode("latin-1").split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    say("upgraded")


def listen(port, receive_buffer=0):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if receive_buffer:
        # Set before listening: the connections accepted take it, and their window is sized by it.
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    say("listening")
    return server


def serve_mute(port):
    server = listen(port)
    held = []
    while True:
        connection, _ = server.accept()
        upgrade(connection)
        held.append(connection)


def serve_corrupt(port, kind):
    server = listen(port)
    while True:
        connection, _ = server.accept()
        upgrade(connection)
        if kind == "utf8":
            connection.sendall(b"\x81\x02\xc3\x28")
        else:
            connection.sendall(b"\x81\x7f" + (64 * 1024 * 1024).to_bytes(8, "big") + b"{" * 1024)
        # Never closes on its own: only the client ends the connection.
        for opcode, payload in client_frames(connection):
            if opcode == 8 and len(payload) >= 2:
                say("close", int.from_bytes(payload[:2], "big"))
        say("eof")
        connection.close()


def text_frame(text):
    """One unmasked text frame, as a server sends it."""
    payload = text if isinstance(text, bytes) else text.encode()
    if len(payload) < 126:
        header = bytes([0x81, len(payload)])
    elif len(payload) < 65536:
        header = bytes([0x81, 126]) + len(payload).to_bytes(2, "big")
    else:
        header = bytes([0x81, 127]) + len(payload).to_bytes(8, "big")
    return header + payload


def client_frames(connection):
    """The payloads of the client's (masked, unfragmented) frames, as they come, until it hangs up."""
    received = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return
        received += chunk
        while len(received) >= 2:
            length = received[1] & 0x7F
            at = 2
            if length == 126:
                length, at = int.from_bytes(received[2:4], "big"), 4
            elif length == 127:
                length, at = int.from_bytes(received[2:10], "big"), 10
            if len(received) < at + 4 + length:
                break
            mask = received[at:at + 4]
            body = received[at + 4:at + 4 + length]
            yield received[0] & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(body))
            received = received[at + 4 + length:]


def take_answers(connection, lock, count):
    answers = 0
    longest = 0
    for opcode, payload in client_frames(connection):
        if opcode != 1:
            continue
        frame = json.loads(payload)
        if frame["opcode"] == 2:
            answers += 1
            longest = max(longest, len(frame["requestId"].encode()))
            if answers == count:
                say("answered", count, "longest=%d" % longest)
        else:
            with lock:
                connection.sendall(text_frame(json.dumps({"opcode": 3, "requestId": "", "data": 1})))


def flood(connection, count, size, mode):
    upgrade(connection)
    lock = threading.Lock()
    if mode == "reads":
        threading.Thread(target=take_answers, args=(connection, lock, count), daemon=True).start()
    command = {"type": "vorn.releaseClientSpoolingJob", "clientId": "c", "params": {}, "keepAliveTimeout": 60,
               "executionTimeout": 600}
    frame = text_frame(json.dumps({"opcode": 4, "requestId": "r" * size, "data": command}))
    sent = 0
    try:
        for _ in range(count):
            with lock:
                connection.sendall(frame)
            sent += 1
        say("all sent", sent)
    except OSError:
        say("cut after", sent)


def serve_frame(port, payload):
    server = listen(port)
    while True:
        connection, _ = server.accept()
        upgrade(connection)
        sent = False
        for opcode, _ in client_frames(connection):
            if opcode == 1 and not sent:
                connection.sendall(text_frame(payload))
                sent = True
                say("sent")
        connection.close()


def serve_commands(port, count, size, mode):
    # A broker that does not read takes little into its socket: what the client holds is soon its own.
    server = listen(port, 4096 if mode == "mute" else 0)
    held = []
    while True:
        connection, _ = server.accept()
        held.append(connection)
        threading.Thread(target=flood, args=(connection, count, size, mode), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1] == "wss":
        asyncio.run(serve_tls(int(sys.argv[2]), sys.argv[3], sys.argv[4]))
    elif sys.argv[1] == "mute":
        serve_mute(int(sys.argv[2]))
    elif sys.argv[1] == "corrupt":
        serve_corrupt(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "frame":
        serve_frame(int(sys.argv[2]), bytes.fromhex(sys.argv[3]))
    elif sys.argv[1] == "commands":
        serve_commands(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        serve_silent(int(sys.argv[2]))
