#!/usr/bin/env python3
"""One TCP connection that carries a known stream, and the receiver that checks it, for
the end-to-end tests.

send HOST PORT BYTES IDLE       connects and sends BYTES bytes of the stream; gives up
                                (exit code 1, the reason on stderr) when the connect or
                                any write makes no progress for IDLE seconds
receive HOST PORT BYTES IDLE    prints "ready", accepts one connection and reads until
                                BYTES bytes have come, the sender closed, or nothing
                                came for IDLE seconds; prints one JSON line: received,
                                corrupt (whether a byte differed from the stream),
                                first_bad (its offset, or null) and seconds
"""
import json
import random
import socket
import sys
import time

CHUNK = 65536


def stream(length):
    """The bytes both sides agree on: no run of them repeats at a packet's distance."""
    return random.Random(length).randbytes(length)


def send(host, port, length, idle):
    data = stream(length)
    s = socket.create_connection((host, port), timeout=idle)
    try:
        s.settimeout(idle)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        # The receiver closes once it has it all: the last bytes are not lost in a reset.
        s.recv(1)
    except OSError as e:
        print(f"send: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    finally:
        s.close()
    return 0


def receive(host, port, length, idle):
    expected = stream(length)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(1)
    listener.settimeout(idle)
    print("ready", flush=True)
    received, first_bad, started = 0, None, time.monotonic()
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        connection = None
    if connection is not None:
        connection.settimeout(idle)
        try:
            while received < length:
                data = connection.recv(CHUNK)
                if not data:
                    break
                if first_bad is None and data != expected[received:received + len(data)]:
                    at = next(i for i, b in enumerate(data) if received + i >= length or
                              b != expected[received + i])
                    first_bad = received + at
                received += len(data)
        except OSError:
            pass
        connection.close()
    listener.close()
    print(json.dumps({"received": received, "corrupt": first_bad is not None, "first_bad": first_bad,
                      "seconds": round(time.monotonic() - started, 2)}), flush=True)
    return 0


def main():
    command, host, port, length, idle = sys.argv[1:6]
    action = send if command == "send" else receive
    return action(host, int(port), int(length), float(idle))


if __name__ == "__main__":
    sys.exit(main())
