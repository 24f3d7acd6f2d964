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
serve HOST PORT BYTES IDLE WAIT [RATE]
                                prints "ready", accepts one connection, waits WAIT
                                seconds, then sends BYTES bytes of the stream (at most
                                RATE bytes a second when given); the exit code as send's
fetch HOST PORT BYTES IDLE      connects, prints "connected", and reads as receive does
                                (seconds counted from the first byte)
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


def write_stream(s, length, idle, who, wait=0.0, rate=0.0):
    """Sends the stream on s after wait seconds (at most rate bytes a second when given)
    and closes it; the exit code, the reason on stderr."""
    data = stream(length)
    try:
        time.sleep(wait)
        s.settimeout(idle)
        step = max(int(rate / 10), 1) if rate else length
        started = time.monotonic()
        for at in range(0, length, step):
            s.sendall(data[at:at + step])
            if rate:
                time.sleep(max(0.0, started + (at + step) / rate - time.monotonic()))
        s.shutdown(socket.SHUT_WR)
        # The receiver closes once it has it all: the last bytes are not lost in a reset.
        s.recv(1)
    except OSError as e:
        print(f"{who}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    finally:
        s.close()
    return 0


def send(host, port, length, idle):
    return write_stream(socket.create_connection((host, port), timeout=idle), length, idle, "send")


def listen(host, port, idle):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(1)
    listener.settimeout(idle)
    print("ready", flush=True)
    return listener


def read_stream(connection, length, idle, started):
    """Reads the stream until length bytes, the end, or idle seconds without a byte;
    prints the report. started None: counted from the first byte."""
    expected = stream(length)
    received, first_bad = 0, None
    if connection is not None:
        connection.settimeout(idle)
        try:
            while received < length:
                data = connection.recv(CHUNK)
                if not data:
                    break
                if started is None:
                    started = time.monotonic()
                if first_bad is None and data != expected[received:received + len(data)]:
                    at = next(i for i, b in enumerate(data) if received + i >= length or
                              b != expected[received + i])
                    first_bad = received + at
                received += len(data)
        except OSError:
            pass
        connection.close()
    seconds = round(time.monotonic() - started, 2) if started is not None else None
    print(json.dumps({"received": received, "corrupt": first_bad is not None, "first_bad": first_bad,
                      "seconds": seconds}), flush=True)
    return 0


def receive(host, port, length, idle):
    listener = listen(host, port, idle)
    started = time.monotonic()
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        connection = None
    listener.close()
    return read_stream(connection, length, idle, started)


def serve(host, port, length, idle, wait, rate=0):
    listener = listen(host, port, idle)
    try:
        s, _ = listener.accept()
    except socket.timeout:
        print("serve: no connection came", file=sys.stderr)
        return 1
    finally:
        listener.close()
    return write_stream(s, length, idle, "serve", wait, rate)


def fetch(host, port, length, idle):
    try:
        s = socket.create_connection((host, port), timeout=idle)
    except OSError as e:
        print(f"fetch: {type(e).__name__}: {e}", file=sys.stderr)
        s = None
    print("connected" if s is not None else "not connected", flush=True)
    return read_stream(s, length, idle, None)


def main():
    command, host, port, length, idle = sys.argv[1:6]
    if command == "serve":
        return serve(host, int(port), int(length), float(idle), *(float(a) for a in sys.argv[6:8]))
    action = {"send": send, "receive": receive, "fetch": fetch}[command]
    return action(host, int(port), int(length), float(idle))


if __name__ == "__main__":
    sys.exit(main())
