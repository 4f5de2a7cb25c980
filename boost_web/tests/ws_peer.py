"""A WebSocket peer that is not BoostWeb, for its tests (python3-websockets).

Client: ws_peer.py client URL MODE [args]; prints what it saw, one item a line:
  "header: <Server header>", "T:<hex>" / "B:<hex>" per message received, "close: <code>".
  MODE echo MSG...   sends each "t:<hex>" (text) or "b:<hex>" (binary), reads as many, closes.
  MODE big SIZE      sends one binary message of SIZE bytes, then reads until closed.
  MODE wait          reads until closed.
"""
import asyncio
import ssl
import sys

import websockets


def show(message):
    if isinstance(message, str):
        return "T:" + message.encode().hex()
    return "B:" + message.hex()


def decode(item):
    kind, data = item.split(":", 1)
    payload = bytes.fromhex(data)
    return payload.decode() if kind == "t" else payload


async def client(url, mode, args, ca):
    context = ssl.create_default_context(cafile=ca) if url.startswith("wss:") else None
    async with websockets.connect(url, ssl=context, max_size=None, open_timeout=5,
                                  close_timeout=5, compression=None) as ws:
        print("header:", ws.response_headers.get("Server"), flush=True)
        try:
            if mode == "echo":
                for item in args:
                    await ws.send(decode(item))
                for _ in args:
                    print(show(await ws.recv()), flush=True)
                await ws.close()
            elif mode == "big":
                await ws.send(bytes(int(args[0])))
            while True:
                print(show(await asyncio.wait_for(ws.recv(), 10)), flush=True)
        except websockets.ConnectionClosed:
            pass
        print("close:", ws.close_code, flush=True)


def main():
    argv = sys.argv[1:]
    ca = None
    if argv and argv[0].startswith("--ca="):
        ca = argv.pop(0)[5:]
    role, url, mode, args = argv[0], argv[1], argv[2], argv[3:]
    if role == "client":
        asyncio.run(client(url, mode, args, ca))


if __name__ == "__main__":
    main()
