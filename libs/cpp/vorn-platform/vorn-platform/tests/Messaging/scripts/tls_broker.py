#!/usr/bin/env python3
"""A minimal broker for the messaging client's transport tests, on python3-websockets.

  tls_broker.py wss PORT CERT KEY   TLS WebSocket: answers every request frame with a reply and
                                    prints "request OPCODE" for each
  tls_broker.py silent PORT         accepts TCP connections and never answers anything
Prints "listening" once ready.
"""
import asyncio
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


if __name__ == "__main__":
    if sys.argv[1] == "wss":
        asyncio.run(serve_tls(int(sys.argv[2]), sys.argv[3], sys.argv[4]))
    else:
        serve_silent(int(sys.argv[2]))
