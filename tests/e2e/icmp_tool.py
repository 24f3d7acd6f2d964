#!/usr/bin/env python3
"""ICMP reports forged for the end-to-end tests.

frag-needed SOURCE TO INNER_SOURCE INNER_DESTINATION SPORT DPORT MTU QUOTED_HEX [COUNT]
    sends COUNT (default 1) ICMP "fragmentation needed" messages from SOURCE (any
    address: the tool writes the IP header itself) to TO, each quoting an IPv4 header
    from INNER_SOURCE to INNER_DESTINATION (UDP, DF, 1500 bytes long), a UDP header from
    SPORT to DPORT and the bytes QUOTED_HEX as the start of the datagram's payload, with
    the next-hop MTU given.
"""
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def ipv4_header(source, destination, protocol, length, flags=0):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, 0x4242, flags, 64, protocol, 0,
                         socket.inet_aton(source), socket.inet_aton(destination))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:]


def frag_needed(source, to, inner_source, inner_destination, sport, dport, mtu, quoted):
    inner = ipv4_header(inner_source, inner_destination, 17, 1500, 0x4000)
    udp = struct.pack("!HHHH", sport, dport, 1480, 0) + quoted
    icmp = struct.pack("!BBHHH", 3, 4, 0, 0, mtu) + inner + udp
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    return ipv4_header(source, to, 1, 20 + len(icmp)) + icmp


def main():
    if len(sys.argv) < 9 or sys.argv[1] != "frag-needed":
        print(__doc__)
        return 2
    source, to, inner_source, inner_destination = sys.argv[2:6]
    sport, dport, mtu = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
    quoted = bytes.fromhex(sys.argv[9]) if len(sys.argv) > 9 else b""
    count = int(sys.argv[10]) if len(sys.argv) > 10 else 1
    packet = frag_needed(source, to, inner_source, inner_destination, sport, dport, mtu, quoted)
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for _ in range(count):
        s.sendto(packet, (to, 0))
        time.sleep(0.05)
    return 0


if __name__ == "__main__":
    sys.exit(main())
