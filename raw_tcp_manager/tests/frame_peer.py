"""A framing peer independent of the transport under test.

Usage: frame_peer.py PORT SCENARIO LIMIT. Connects to 127.0.0.1:PORT, sends
the scenario's bytes and prints what it observed on stdout. LIMIT is how many
seconds any one socket operation, or the sending of a whole scenario, may take.
"""
import random
import socket
import struct
import sys
import time


# The longest payload a frame may announce.
LIMIT = 64 * 1024 * 1024


def frame(payload, magic=b'QX'):
    return struct.pack('>2sI', magic, len(payload)) + payload


def recv_exact(sock, n):
    data = bytearray(n)
    view = memoryview(data)
    got = 0
    while got < n:
        count = sock.recv_into(view[got:])
        if not count:
            break
        got += count
    return bytes(data[:got])


def recv_frame(sock):
    magic, length = struct.unpack('>2sI', recv_exact(sock, 6))
    assert magic == b'QX', magic
    return recv_exact(sock, length)


def sees_close(sock):
    """True when the server ends the connection; closing with our bytes still
    unread makes its kernel answer with a reset, which counts as well."""
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def trickle(sock, data, pieces):
    """Sends data cut at the given offsets, pausing so each piece is its own read."""
    start = 0
    for end in pieces + [len(data)]:
        sock.sendall(data[start:end])
        time.sleep(0.03)
        start = end


def main():
    port, scenario, limit = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    sock = socket.create_connection(('127.0.0.1', port), timeout=limit)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if scenario == 'split':
        data = frame(b'first') + frame(b'second')
        trickle(sock, data, [2, 4, 8, 11, 13])
    elif scenario == 'bytes':
        data = frame(b'0123456789')
        trickle(sock, data, list(range(1, len(data))))
    elif scenario == 'batch':
        data = frame(b'one') + frame(b'two') + frame(b'three') + frame(b'four')
        trickle(sock, data, [len(data) - 2])
    elif scenario == 'empty':
        sock.sendall(frame(b'') + frame(b'after'))
    elif scenario == 'bad_magic':
        sock.sendall(frame(b'good1') + frame(b'good2') + frame(b'bad', magic=b'QY') + frame(b'never'))
        print('closed' if sees_close(sock) else 'open')
    elif scenario == 'too_long':
        sock.sendall(struct.pack('>2sI', b'QX', LIMIT + 1) + b'x' * 1000)
        print('closed' if sees_close(sock) else 'open')
    elif scenario == 'at_limit':
        payload = bytes(range(256)) * (LIMIT // 256)
        sock.sendall(frame(payload) + frame(b'after'))
        print('ok' if recv_frame(sock) == payload and recv_frame(sock) == b'after' else 'mismatch')
    elif scenario == 'roundtrip':
        payload = random.Random(7).randbytes(3 * 1024 * 1024 + 3)
        sock.sendall(frame(payload))
        print('ok' if recv_frame(sock) == payload else 'mismatch')
    elif scenario == 'wire':
        sock.sendall(frame(b'abc'))
        print(recv_exact(sock, 9).hex())
    sock.close()


if __name__ == '__main__':
    main()
