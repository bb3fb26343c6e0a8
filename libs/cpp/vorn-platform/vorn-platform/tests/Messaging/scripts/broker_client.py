#!/usr/bin/env python3
"""A broker client for the tests, on python3-websockets. Prints one line per event, flushed.

  broker_client.py subscribe PORT TOPIC FILTER_JSON COUNT [LAST_MSG_ID]
      hello, subscribe, then print "message ID PARAMS_JSON" for COUNT messages and close (1000).
  broker_client.py command PORT CLIENT_ID
      hello listing the release command, then answer one command with progress and a result.
  broker_client.py origin PORT ORIGIN
      try an upgrade carrying the Origin header: "accepted" or "refused STATUS".
"""
import asyncio
import json
import sys

import websockets

TIMEOUT = 30


def say(*words):
    print(*words, flush=True)


async def hello(ws, client_id, commands):
    await ws.send(json.dumps({"opcode": 200, "requestId": "hello", "data": {
        "clientId": client_id, "clientVersion": "1.0", "clientName": "tests", "authToken": "",
        "supportedCommands": commands, "additionalInfo": {"via": "python"}}}))
    reply = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
    assert reply["opcode"] == 3 and reply["requestId"] == "hello", reply


async def subscribe(port, topic, filter_json, count, last_msg_id=0):
    async with websockets.connect(f"ws://127.0.0.1:{port}/platform/messages") as ws:
        await hello(ws, "py-subscriber", [])
        data = {"topic": topic, "filter": json.loads(filter_json), "authToken": ""}
        if last_msg_id:
            data["lastMsgId"] = last_msg_id
        await ws.send(json.dumps({"opcode": 100, "requestId": "sub", "data": data}))
        reply = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
        assert reply["opcode"] == 3 and reply["requestId"] == "sub", reply
        say("subscribed", reply["data"])
        for _ in range(count):
            frame = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
            assert frame["opcode"] == 1, frame
            say("message", frame["data"]["id"], json.dumps(frame["data"]["params"], separators=(",", ":"), sort_keys=True))
        await ws.close(code=1000)


async def command(port, client_id):
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        await hello(ws, client_id, ["vorn.releaseClientSpoolingJob"])
        say("ready")
        frame = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
        assert frame["opcode"] == 4, frame
        request_id = frame["requestId"]
        await ws.send(json.dumps({"opcode": 5, "data": None, "requestId": request_id}))
        await ws.send(json.dumps({"opcode": 3, "requestId": request_id, "data": {
            "commandResult": 0, "commandData": {"released": frame["data"]["params"]}}}))
        say("answered", request_id)
        await ws.close(code=1000)


async def origin(port, origin_value):
    try:
        async with websockets.connect(f"ws://127.0.0.1:{port}/", origin=origin_value):
            say("accepted")
    except websockets.exceptions.InvalidStatusCode as error:
        say("refused", error.status_code)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "subscribe":
        last = int(sys.argv[6]) if len(sys.argv) > 6 else 0
        asyncio.run(subscribe(port, sys.argv[3], sys.argv[4], int(sys.argv[5]), last))
    elif mode == "command":
        asyncio.run(command(port, sys.argv[3]))
    elif mode == "origin":
        asyncio.run(origin(port, sys.argv[3]))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
