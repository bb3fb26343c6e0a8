#!/usr/bin/env python3
"""Subscribes to the sample plug-in's topic on the platform's WebSocket broker and prints every
message. Start the platform with `make run`, then: python3 examples/subscribe_ticks.py [port]"""
import asyncio
import json
import sys

import websockets  # Debian: python3-websockets


async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/platform/messages") as ws:
        await ws.send(json.dumps({"opcode": 200, "requestId": "1", "data": {
            "clientId": "tick-reader", "clientVersion": "1.0", "authToken": "",
            "supportedCommands": [], "additionalInfo": {}}}))
        print("hello:", json.loads(await ws.recv())["data"])
        await ws.send(json.dumps({"opcode": 100, "requestId": "2", "data": {
            "topic": "sample.ticks", "filter": [], "authToken": ""}}))
        print("subscription:", json.loads(await ws.recv())["data"])
        async for text in ws:
            frame = json.loads(text)
            if frame["opcode"] == 1:
                print("message", frame["data"]["id"], frame["data"]["params"], flush=True)


asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 8095))
