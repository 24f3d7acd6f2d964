#!/usr/bin/env python3
"""A burst of numbered UDP datagrams, and the receiver that checks it, for the
end-to-end tests.

send HOST PORT COUNT SIZE [WINDOW PROGRESS IDLE]
                                    sends COUNT datagrams of SIZE bytes as fast as the
                                    socket takes them; datagram i holds i (8 bytes,
                                    big-endian) and then bytes that derive from i. With
                                    a WINDOW, never more than WINDOW datagrams ahead of
                                    the count the receiver keeps in the file PROGRESS
                                    (giving up after IDLE seconds without progress)
send-without-df HOST PORT COUNT SIZE
                                    the same, each datagram without DF (the socket
                                    never asks for path MTU discovery)
receive HOST PORT COUNT SIZE IDLE [PROGRESS]
                                    prints "ready", takes datagrams until COUNT have
                                    come or none came for IDLE seconds, and prints one
                                    JSON line: received, missing, duplicates,
                                    out_of_order, corrupt (each a count) and first_bad
                                    (the first sequence number that was not as expected);
                                    keeps the count received in the file PROGRESS
"""
import json
import os
import socket
import struct
import sys
import time

# Big enough to hold a whole burst while the receiver is scheduled out.
RECEIVE_BUFFER = 64 << 20
SO_RCVBUFFORCE = 33


# Every datagram's bytes after its number: a window into this, moved by the number.
PATTERN = bytes(range(256)) * 64


def payload(sequence, size):
    start = (sequence * 7) & 0xFF
    return struct.pack(">Q", sequence) + PATTERN[start:start + size - 8]


# A socket's path MTU discovery that never sets DF (linux/in.h).
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DONT = 0

# The receiver publishes its count after this many datagrams (and at the end).
PROGRESS_EVERY = 32


def read_progress(fd):
    data = os.pread(fd, 8, 0)
    return struct.unpack(">Q", data)[0] if len(data) == 8 else 0


def send(host, port, count, size, window=None, progress=None, idle=None, dont_fragment=True):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if not dont_fragment:
        s.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
    fd = os.open(progress, os.O_RDONLY) if progress else None
    try:
        acknowledged, last_change = 0, time.monotonic()
        for sequence in range(count):
            while fd is not None and sequence - acknowledged >= window:
                seen = read_progress(fd)
                if seen != acknowledged:
                    acknowledged, last_change = seen, time.monotonic()
                elif time.monotonic() - last_change > idle:
                    return
                else:
                    time.sleep(0.0005)
            s.sendto(payload(sequence, size), (host, port))
    finally:
        if fd is not None:
            os.close(fd)


def receive(host, port, count, size, idle, progress=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    s.bind((host, port))
    fd = os.open(progress, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600) if progress else None
    print("ready", flush=True)
    s.settimeout(idle)
    seen = set()
    report = {"received": 0, "missing": 0, "duplicates": 0, "out_of_order": 0, "corrupt": 0,
              "first_bad": None}
    last = -1
    while report["received"] < count:
        try:
            data = s.recv(size + 1)
        except socket.timeout:
            break
        report["received"] += 1
        if fd is not None and report["received"] % PROGRESS_EVERY == 0:
            os.pwrite(fd, struct.pack(">Q", report["received"]), 0)
        sequence = struct.unpack(">Q", data[:8])[0] if len(data) >= 8 else -1
        problem = None
        if sequence < 0 or data != payload(sequence, size):
            problem = "corrupt"
        elif sequence in seen:
            problem = "duplicates"
        elif sequence < last:
            problem = "out_of_order"
        if problem:
            report[problem] += 1
            if report["first_bad"] is None:
                report["first_bad"] = sequence
            continue
        seen.add(sequence)
        last = sequence
    if fd is not None:
        os.pwrite(fd, struct.pack(">Q", report["received"]), 0)
        os.close(fd)
    report["missing"] = count - len(seen)
    print(json.dumps(report), flush=True)


def main(argv):
    if len(argv) in (5, 8) and argv[0] == "send":
        window = (int(argv[5]), argv[6], float(argv[7])) if len(argv) == 8 else ()
        send(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), *window)
        return 0
    if len(argv) == 5 and argv[0] == "send-without-df":
        send(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), dont_fragment=False)
        return 0
    if len(argv) in (6, 7) and argv[0] == "receive":
        receive(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), float(argv[5]), *argv[6:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
