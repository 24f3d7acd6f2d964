#!/usr/bin/env python3
"""A burst of numbered UDP datagrams, and the receiver that checks it, for the
end-to-end tests.

send HOST PORT COUNT SIZE           sends COUNT datagrams of SIZE bytes as fast as the
                                    socket takes them; datagram i holds i (8 bytes,
                                    big-endian) and then bytes that derive from i
receive HOST PORT COUNT SIZE IDLE   prints "ready", takes datagrams until COUNT have
                                    come or none came for IDLE seconds, and prints one
                                    JSON line: received, missing, duplicates,
                                    out_of_order, corrupt (each a count) and first_bad
                                    (the first sequence number that was not as expected)
"""
import json
import socket
import struct
import sys

# Big enough to hold a whole burst while the receiver is scheduled out.
RECEIVE_BUFFER = 64 << 20
SO_RCVBUFFORCE = 33


# Every datagram's bytes after its number: a window into this, moved by the number.
PATTERN = bytes(range(256)) * 64


def payload(sequence, size):
    start = (sequence * 7) & 0xFF
    return struct.pack(">Q", sequence) + PATTERN[start:start + size - 8]


def send(host, port, count, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for sequence in range(count):
        s.sendto(payload(sequence, size), (host, port))


def receive(host, port, count, size, idle):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    s.bind((host, port))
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
    report["missing"] = count - len(seen)
    print(json.dumps(report), flush=True)


def main(argv):
    if len(argv) == 5 and argv[0] == "send":
        send(argv[1], int(argv[2]), int(argv[3]), int(argv[4]))
        return 0
    if len(argv) == 6 and argv[0] == "receive":
        receive(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), float(argv[5]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
