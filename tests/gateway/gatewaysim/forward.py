"""Forwarding between the data tunnels and a TUN device on the gateway's host.

With "forward": {"tun": NAME} in the configuration, every packet the client sends
through a data tunnel (UDP or TCP) is written to the TUN device, so the gateway's own
network stack answers it (a ping to an address of the gateway's side, a DNS server
running there); every packet the stack routes into the TUN device goes back to the
client over the data tunnel it used last.
"""
import fcntl
import os
import struct
import threading

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


class TunForwarder:
    def __init__(self, name, udp_server, control_server, emit):
        self.name = name
        self.udp = udp_server
        self.control = control_server
        self.emit = emit
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        self.last_path = None
        self.counts = {"to_host": 0, "to_client": 0, "dropped": 0}

    def start(self):
        threading.Thread(target=self.read_loop, name="tun-read", daemon=True).start()

    def to_host(self, packet, path):
        self.last_path = path
        self.counts["to_host"] += 1
        try:
            os.write(self.fd, packet)
        except OSError:
            self.counts["dropped"] += 1

    def read_loop(self):
        from .control import build_reply, IP_DATA_NAME
        while True:
            try:
                packet = os.read(self.fd, 65535)
            except OSError:
                return
            if not packet or packet[0] >> 4 not in (4, 6):
                continue
            try:
                if self.last_path == "udp":
                    self.udp.send_packet(packet)
                elif self.last_path == "tcp":
                    connection = self.control.data_connection()
                    if connection is None:
                        raise RuntimeError("no TCP data connection")
                    connection.send(build_reply(IP_DATA_NAME, packet))
                else:
                    raise RuntimeError("no data tunnel yet")
                self.counts["to_client"] += 1
            except (OSError, RuntimeError):
                self.counts["dropped"] += 1
