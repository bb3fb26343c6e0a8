#!/usr/bin/env python3
"""A minimal broker for the messaging client's transport tests, on python3-websockets.

  tls_broker.py wss PORT CERT KEY   TLS WebSocket: answers every request frame with a reply and
                                    prints "request OPCODE" for each, and "sni NAME" for each
                                    handshake
  tls_broker.py silent PORT         accepts TCP connections and never answers anything
  tls_broker.py mute PORT           completes the WebSocket handshake, then neither reads nor writes
Prints "listening" once ready.
"""
import asyncio
import base64
import hashlib
import json
import socket
import ssl
import sys
import time

import websockets


def say(*words):
    print(*words, flush=True)


async def answer(ws, *_):
    async for text in ws:
        frame = json.loads(text)
        say("request", frame["opcode"])
        await ws.send(json.dumps({"opcode": 3, "requestId": frame.get("requestId"), "data": 1}))


async def serve_tls(port, cert, key):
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


def serve_mute(port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    say("listening")
    held = []
    while True:
        connection, _ = server.accept()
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
        held.append(connection)


if __name__ == "__main__":
    if sys.argv[1] == "wss":
        asyncio.run(serve_tls(int(sys.argv[2]), sys.argv[3], sys.argv[4]))
    elif sys.argv[1] == "mute":
        serve_mute(int(sys.argv[2]))
    else:
        serve_silent(int(sys.argv[2]))
