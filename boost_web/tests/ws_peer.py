"""A WebSocket peer that is not BoostWeb, for its tests (python3-websockets).

Options, before the role: --limit=SECONDS bounds each wait (60 unless given); a client also
takes --ca=PEM, a server --cert=PEM --key=PEM.

Client: ws_peer.py client URL MODE [args]; prints what it saw, one item a line:
  "header: <Server header>", "T:<hex>" / "B:<hex>" per message received, "close: <code>".
  MODE echo MSG...   sends each "t:<hex>" (text) or "b:<hex>" (binary), reads as many, closes.
  MODE big SIZE      sends one binary message of SIZE bytes, then reads until closed.
  MODE wait          reads until closed.
  MODE drop MSG...   sends each as for echo, then drops the connection without reading.

Server: ws_peer.py server PORT MODE; prints "ready" once listening, then "sni: <name>" for a
  TLS client, "path: <target> agent: <User-Agent>" per connection and "closed: <code>" when it
  ends. MODE echo echoes every message; MODE reject answers the upgrade request with 200. It
  serves until it is terminated or its standard input ends.
"""
import asyncio
import http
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


async def client(url, mode, args, ca, limit):
    context = ssl.create_default_context(cafile=ca) if url.startswith("wss:") else None
    async with websockets.connect(url, ssl=context, max_size=None, open_timeout=limit,
                                  close_timeout=limit, ping_interval=None,
                                  compression=None) as ws:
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
            elif mode == "drop":
                for item in args:
                    await ws.send(decode(item))
                ws.transport.abort()
            while True:
                print(show(await asyncio.wait_for(ws.recv(), limit)), flush=True)
        except websockets.ConnectionClosed:
            pass
        print("close:", ws.close_code, flush=True)


async def server(port, mode, cert, key, limit):
    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.sni_callback = lambda sock, name, ctx: print("sni:", name, flush=True)

    async def handler(ws, path=None):
        print("path:", ws.path, "agent:", ws.request_headers.get("User-Agent"), flush=True)
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        print("closed:", ws.close_code, flush=True)

    async def process_request(path, headers):
        if mode == "reject":
            return http.HTTPStatus.OK, [], b"no upgrade here\n"
        return None

    async with websockets.serve(handler, "127.0.0.1", int(port), ssl=context,
                                process_request=process_request, max_size=None,
                                close_timeout=limit, ping_interval=None,
                                compression=None):
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.buffer.read)


def main():
    argv = sys.argv[1:]
    options = {}
    while argv and argv[0].startswith("--"):
        name, value = argv.pop(0)[2:].split("=", 1)
        options[name] = value
    limit = float(options.get("limit", 60))
    if argv[0] == "client":
        asyncio.run(client(argv[1], argv[2], argv[3:], options.get("ca"), limit))
    else:
        asyncio.run(server(argv[1], argv[2], options.get("cert"), options.get("key"), limit))


if __name__ == "__main__":
    main()
