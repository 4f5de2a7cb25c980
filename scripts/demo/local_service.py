#!/usr/bin/python3
"""A stand-in for the local service, for trying the capture host out.

Listens on 127.0.0.1, answers the capture host's check, and prints the raw-TCP
port the host registers and the number of controllers in control whenever it
changes. Serves one host link at a time, for as long as it runs; SIGTERM or
SIGINT ends it.

Needs the Python classes generated from local_service.proto on PYTHONPATH
(build/release/qeltrax_protocol/python after a build).

    local_service.py [--port N] [--port-file FILE]

--port 0 (the default) takes any free port; --port-file receives the port
once the service listens, so a caller can write it into config.json.
"""
import argparse
import os
import signal
import socket
import struct
import sys

import local_service_pb2 as ls
from google.protobuf.message import DecodeError

# The identities of the check: the capture host's, and the one it expects back.
HOST_IDENTITY = "TavrineCapture01"
SERVICE_IDENTITY = "TavrineService1"

HEADER = struct.Struct(">2sBBI")  # magic "QX", version, type, payload length
MAX_PAYLOAD = 1 << 20


def say(text):
    print("demo local service: " + text, flush=True)


def read_exact(link, size):
    data = b""
    while len(data) < size:
        chunk = link.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(link):
    header = read_exact(link, HEADER.size)
    if header is None:
        return None
    magic, _version, kind, length = HEADER.unpack(header)
    if magic != b"QX" or length > MAX_PAYLOAD:
        say("closing: a frame with a wrong magic or size")
        return None
    payload = read_exact(link, length)
    return None if payload is None else (kind, payload)


def send_frame(link, kind, message):
    payload = message.SerializeToString()
    link.sendall(HEADER.pack(b"QX", 1, kind, len(payload)) + payload)


def describe_registration(message):
    if message.free_port:
        return "first instance (port1) on 127.0.0.1:%d" % message.free_port
    if message.professional_port:
        return "second instance (port2) on 127.0.0.1:%d" % message.professional_port
    return "no raw-TCP port"


def serve(link):
    """Handles one host link until it closes or must be dropped."""
    while True:
        frame = read_frame(link)
        if frame is None:
            return
        kind, payload = frame
        if kind == ls.msg_check:
            check = ls.check.FromString(payload)
            if check.sign != HOST_IDENTITY:
                say("closing: the peer is not a capture host")
                return
            send_frame(link, ls.msg_check_response, ls.check_response(message_id=0, sign=SERVICE_IDENTITY))
        elif kind == ls.msg_register_capturer_port:
            message = ls.register_capturer_port.FromString(payload)
            say("capture host registered: " + describe_registration(message) + "; controllers connect there")
            send_frame(link, ls.msg_register_capturer_port_response,
                       ls.register_capturer_port_response(message_id=message.message_id, error=0))
        elif kind == ls.msg_connection_count:
            say("controllers in control: %d" % ls.connection_count.FromString(payload).count)


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write("%d\n" % port)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description="Stand-in local service for the capture host.")
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1; 0 takes a free one")
    parser.add_argument("--port-file", help="file that receives the port once listening")
    arguments = parser.parse_args()

    def stop(_number, _frame):
        say("stopping")
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", arguments.port))
    except OSError as error:
        say("cannot listen on 127.0.0.1:%d: %s" % (arguments.port, error.strerror))
        return 1
    listener.listen(4)
    port = listener.getsockname()[1]
    if arguments.port_file:
        write_port_file(arguments.port_file, port)
    say("listening on 127.0.0.1:%d" % port)
    while True:
        link, _address = listener.accept()
        with link:
            say("capture host connected")
            try:
                serve(link)
            except (ConnectionError, DecodeError) as error:
                say("link error: %s" % error)
            say("capture host disconnected")


if __name__ == "__main__":
    sys.exit(main())
