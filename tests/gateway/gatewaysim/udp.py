"""The UDP data ports: sync answers, keep-alives and ESP-like data datagrams.

Two ports stand for the gateway's first and later data port. A sync datagram is 36
bytes: four zero bytes and the session id. A keep-alive is the 7 bytes 00 0F 00 00
"net". Anything else is a protected packet, opened with the "IN" keys; packets go to
the client protected with the "OUT" keys.
"""
import socket
import threading

from .crypto import Association, DecryptError

SYNC_SIZE = 36
# The client sends faster than this simulator opens datagrams: a burst waits in the
# socket (forced past the system's maximum when running as root).
RECEIVE_BUFFER = 32 << 20
SO_RCVBUFFORCE = 33


def receive_buffer(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
KEEPALIVE = bytes([0x00, 0x0F, 0x00, 0x00]) + b"net"


def internet_checksum(data):
    """RFC 1071: the one's complement of the one's complement sum of 16-bit words."""
    if len(data) % 2:
        data += b"\0"
    total = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def echo_reply(packet):
    """The reply to an IPv4 ICMP echo request, from the address it was sent to, with its
    payload as it came; None for any other packet."""
    if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 1:
        return None
    header = (packet[0] & 0x0F) * 4
    total = int.from_bytes(packet[2:4], "big")
    if header < 20 or total != len(packet) or len(packet) < header + 8 or packet[header] != 8:
        return None
    ip = bytearray(packet[:20])
    ip[0] = 0x45
    ip[2:4] = (20 + len(packet) - header).to_bytes(2, "big")
    ip[6:8] = b"\0\0"
    ip[8] = 64
    ip[12:16], ip[16:20] = packet[16:20], packet[12:16]
    ip[10:12] = b"\0\0"
    ip[10:12] = internet_checksum(bytes(ip)).to_bytes(2, "big")
    icmp = bytearray(packet[header:])
    icmp[0] = 0
    icmp[2:4] = b"\0\0"
    icmp[2:4] = internet_checksum(bytes(icmp)).to_bytes(2, "big")
    return bytes(ip) + bytes(icmp)


class UdpDataServer:
    def __init__(self, config, emit):
        self.config = config
        self.settings = config["udp"]
        self.emit = emit
        # One lock per direction's association: opening a packet and writing it on
        # never waits for a packet being protected the other way.
        self.lock = threading.Lock()
        self.receive_lock = threading.Lock()
        self.send_sa = Association.from_config(config["sa"]["OUT"])
        self.receive_sa = Association.from_config(config["sa"]["IN"])
        host = self.settings["host"]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sockets = []
        for port in self.settings["ports"]:
            s = socket.socket(family, socket.SOCK_DGRAM)
            receive_buffer(s)
            s.bind((host, int(port)))
            self.sockets.append(s)
        self.ports = [s.getsockname()[1] for s in self.sockets]
        # Where each port last heard the client from, and the port in use.
        self.peers = [None] * len(self.sockets)
        self.active = None
        # A TunForwarder when packets go on to the gateway's own network stack.
        self.forward = None

    def start(self):
        for index in range(len(self.sockets)):
            threading.Thread(target=self.serve, args=(index,), name="udp-port-%d" % index,
                             daemon=True).start()

    def answers(self, index):
        answer = self.settings.get("answer", [True] * len(self.sockets))
        return index < len(answer) and bool(answer[index])

    def serve(self, index):
        s = self.sockets[index]
        while True:
            try:
                data, peer = s.recvfrom(65535)
            except OSError:
                return
            self.peers[index] = peer
            if len(data) == SYNC_SIZE and data[:4] == bytes(4):
                session = data[4:].rstrip(b"\0").decode("latin-1")
                answered = self.answers(index)
                self.emit({"event": "udp_sync", "port_index": index, "port": self.ports[index],
                           "session": session, "answered": answered, "from_port": peer[1]})
                if answered:
                    self.active = index
                    s.sendto(self.settings["sync_answer"].encode("latin-1"), peer)
            elif data == KEEPALIVE:
                self.active = index
                self.emit({"event": "udp_keepalive", "port_index": index, "raw": data.hex()})
            else:
                self.active = index
                self.data(index, data, peer)

    def data(self, index, datagram, peer):
        with self.receive_lock:
            try:
                packet = self.receive_sa.open(datagram)
            except DecryptError as e:
                packet = None
                error = str(e)
        if packet is None:
            self.emit({"event": "udp_data", "port_index": index, "error": error,
                       "raw": datagram.hex()})
            return
        if not self.settings.get("quiet"):
            sequence = int.from_bytes(datagram[4:8], "big")
            self.emit({"event": "udp_data", "port_index": index, "packet": packet.hex(),
                       "seq": sequence, "length": len(datagram)})
        if self.forward is not None:
            self.forward.to_host(packet, "udp")
        reply = echo_reply(packet) if self.settings.get("answer_pings") else None
        if reply is not None:
            with self.lock:
                datagram = self.send_sa.protect(reply)
            self.sockets[index].sendto(datagram, peer)
        if self.settings.get("echo"):
            with self.lock:
                datagram = self.send_sa.protect(packet)
            self.sockets[index].sendto(datagram, peer)

    def send_packet(self, packet, version=None, index=None):
        index = self.last_index() if index is None else index
        if index is None or self.peers[index] is None:
            raise RuntimeError("no UDP peer yet")
        with self.lock:
            datagram = self.send_sa.protect(packet, version)
        self.sockets[index].sendto(datagram, self.peers[index])
        return datagram

    def send_raw(self, data, index=None):
        index = self.last_index() if index is None else index
        if index is None or self.peers[index] is None:
            raise RuntimeError("no UDP peer yet")
        self.sockets[index].sendto(data, self.peers[index])

    def last_index(self):
        return self.active
