#!/usr/bin/env python3
"""A minimal DNS responder and query for the end-to-end tests.

serve ADDRESS NAME=IPV4[,IPV4...] ...
                              answers A queries for the names given, on ADDRESS:53: a
                              name with several addresses answers each query with the
                              next in turn (a farm's rotating name); other types of
                              query for a known name get no record
query SERVER NAME             asks SERVER:53 for NAME's A record, prints the address
"""
import socket
import struct
import sys


def build_query(name, ident=0x5A5A):
    header = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".")) + b"\0"
    return header + labels + struct.pack(">HH", 1, 1)


def question_name(message):
    labels, at = [], 12
    while at < len(message) and message[at] != 0:
        length = message[at]
        labels.append(message[at + 1:at + 1 + length].decode(errors="replace"))
        at += 1 + length
    return ".".join(labels), at + 5  # the zero label, type and class


def serve(address, records):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    print("ready", flush=True)
    turns = {}
    while True:
        query, peer = s.recvfrom(512)
        if len(query) < 12:
            continue
        name, end = question_name(query)
        ident = query[:2]
        qtype = struct.unpack(">H", query[end - 4:end - 2])[0] if len(query) >= end else 0
        if name in records and qtype != 1:
            reply = ident + struct.pack(">HHHHH", 0x8180, 1, 0, 0, 0) + query[12:end]
        elif name in records:
            addresses = records[name].split(",")
            address = addresses[turns.get(name, 0) % len(addresses)]
            turns[name] = turns.get(name, 0) + 1
            # A rotating name is not to be kept: each lookup asks again.
            ttl = 0 if len(addresses) > 1 else 60
            answer = struct.pack(">HHHLH", 0xC00C, 1, 1, ttl, 4) + socket.inet_aton(address)
            reply = ident + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + query[12:end] + answer
        else:
            reply = ident + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0) + query[12:end]
        s.sendto(reply, peer)


def query(server, name):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(build_query(name), (server, 53))
    reply, _ = s.recvfrom(512)
    _, end = question_name(reply)
    if struct.unpack(">H", reply[6:8])[0] == 0 or len(reply) < end + 16:
        print("no answer")
        return 1
    print(socket.inet_ntoa(reply[end + 12:end + 16]))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], dict(a.split("=", 1) for a in sys.argv[3:]))
    else:
        sys.exit(query(sys.argv[2], sys.argv[3]))
