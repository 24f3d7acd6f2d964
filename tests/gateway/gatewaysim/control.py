"""The control port: TLS connections carrying HTTP-like requests and replies."""
import json
import re
import socket
import ssl
import struct
import threading
import time

HEADER_END = b"\r\n\r\n"
MAX_HEADER = 64 * 1024
KEEP_ALIVE_PATH = "/virtualRequest/SSLVPN_KEEP_ALIVE"
SSLVPN_PREFIX = "/sslvpn/"
# Requests the gateway takes without answering.
SILENT_TARGETS = {"SSLVPN_IP_EXIT", "SSLVPN_IP_SEC_DETECT_LOG"}
ACCESS_LOG_TARGET = "SSLVPN_IP_RES_ACCESS_LOG"
POLICY_TARGET = "SSLVPN_IP_SEC_DETECT_REQUEST"
POLICY_NAME = "SSLVPN_SEC_POLICY"
REPORT_TARGET = "SSLVPN_IP_SEC_DETECT_LOG"
REPORT_MASK = re.compile(r"<safestatusresult>(-?\d+)</safestatusresult>")
# The TCP data tunnel: a connection of its own whose messages carry packets.
TCP_DATA_TARGET = "/sslvpn/SSLVPN_CLIENT_TCP_DATA"
TCP_KEEPALIVE_TARGET = "/sslvpn/action/TCPTunnelKeepAlive"
IP_DATA_NAME = "SSLVPN_IP_DATA"
SESSION_COOKIE = "Quorix_SSLID="


def build_reply(name, body=b"", length_header="Content-Length", omit_length=False, status=200):
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\n" % (status, name)
    if not omit_length:
        head += "%s: %d\r\n" % (length_header, len(body))
    return head.encode("utf-8") + b"\r\n" + body


def reply_bytes(reply):
    """The bytes of a configured reply: {name, body | json, length_header, omit_length}."""
    if reply.get("json") is not None:
        body = json.dumps(reply["json"]).encode("utf-8")
    else:
        body = reply.get("body", "")
    return build_reply(
        reply["name"],
        body,
        reply.get("length_header", "Content-Length"),
        reply.get("omit_length", False),
        reply.get("status", 200),
    )


def parse_message(data, start=0):
    """The request at data[start:]: (head, body bytes, end offset), or (None, None, start)
    while it is incomplete. head holds method, target, version and headers."""
    end = data.find(HEADER_END, start)
    if end < 0:
        return None, None, start
    lines = data[start:end].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    headers = []
    length = 0
    for line in lines[1:]:
        key, _, value = line.partition(":")
        value = value.strip()
        headers.append([key, value])
        if key.lower() == "content-length":
            length = int(value)
            if length < 0:
                raise ValueError("negative Content-Length")
    total = end + len(HEADER_END) + length
    if len(data) < total:
        return None, None, start
    head = {
        "method": parts[0] if parts else "",
        "target": parts[1] if len(parts) > 1 else "",
        "version": parts[2] if len(parts) > 2 else "",
        "headers": headers,
    }
    return head, bytes(data[end + len(HEADER_END):total]), total


def request_event(head, body, raw):
    """The request as the script interface shows it: text and hex of body and bytes."""
    return dict(head, body=body.decode("latin-1"), body_hex=body.hex(), raw=raw.hex())


def peer_name(tls_socket):
    """The common name of the client certificate the connection presented, or ""."""
    try:
        cert = tls_socket.getpeercert()
    except (OSError, ValueError):
        return ""
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return ""


class ControlConnection:
    def __init__(self, server, number, tls_socket):
        self.server = server
        self.number = number
        self.sock = tls_socket
        self.peer = peer_name(tls_socket)
        self.send_lock = threading.Lock()
        self.closed = False
        # A frozen connection reads nothing more and answers nothing, not even a
        # close_notify; the kernel still takes the client's bytes until its buffers fill.
        self.frozen = threading.Event()
        # Set by the first message of a TCP data connection.
        self.data_session = None
        # Set by the first control request: a connection that has sent nothing yet is
        # neither.
        self.is_control = False

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def send_chunks(self, chunks, delay_ms=0):
        # One TLS record per chunk, so the client sees them in separate reads.
        with self.send_lock:
            for i, chunk in enumerate(chunks):
                if i and delay_ms:
                    time.sleep(delay_ms / 1000.0)
                self.sock.sendall(chunk)

    def send_stream(self, target, stream):
        """A body sent piece by piece: `chunk` bytes (default 65536) every `every_ms`
        (default 0, as fast as the client takes them), until `total` bytes (null: without
        end) or until the client goes; then the connection closes. A `stream_end` event
        tells the bytes sent, the seconds it took and whether the client went first."""
        piece = b"\x4d" * int(stream.get("chunk", 65536))
        pause = stream.get("every_ms", 0) / 1000.0
        total = stream.get("total")
        sent = 0
        started = time.monotonic()
        client_left = False
        try:
            while total is None or sent < total:
                part = piece if total is None else piece[:total - sent]
                self.send(part)
                sent += len(part)
                if pause:
                    time.sleep(pause)
        except (OSError, ssl.SSLError):
            client_left = True
        self.server.emit({"event": "stream_end", "conn": self.number, "target": target, "sent": sent,
                          "seconds": round(time.monotonic() - started, 3), "client_left": client_left})
        self.close()

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def reset(self):
        # Dropped with a TCP reset instead of a close: what a gateway that fails, or a
        # box on the path, does to a connection.
        self.closed = True
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()

    def serve(self):
        # Requests are taken from the buffer by offset and the buffer cut once per read,
        # so a read holding many data messages is not copied once per message.
        data = bytearray()
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                if self.frozen.is_set():
                    # Held until the simulator ends; the socket stays open.
                    threading.Event().wait()
                data += chunk
                start = 0
                while True:
                    try:
                        head, body, end = parse_message(data, start)
                    except ValueError:
                        self.server.emit({"event": "bad_request", "conn": self.number})
                        return
                    if head is None:
                        break
                    self.handle(head, body, data, start, end)
                    start = end
                del data[:start]
                if len(data) > MAX_HEADER and HEADER_END not in data:
                    self.server.emit({"event": "bad_request", "conn": self.number})
                    return
        except (OSError, ssl.SSLError):
            pass
        finally:
            self.server.emit({"event": "closed", "conn": self.number})
            if not self.closed:
                self.close()

    def handle(self, head, body, data, start, end):
        if head["target"] in (TCP_DATA_TARGET, TCP_KEEPALIVE_TARGET):
            self.server.data_message(self, head, body, lambda: bytes(data[start:end]))
            return
        self.is_control = True
        request = request_event(head, body, bytes(data[start:end]))
        request["event"] = "request"
        request["conn"] = self.number
        request["client_cert"] = self.peer
        self.server.emit(request)
        target = request["target"]
        login = self.server.login
        if login is not None and login.handles(target):
            data, reset, stream = login.handle(head, body, self.peer)
            if data is not None:
                self.send(data)
            if stream is not None:
                self.send_stream(head["target"], stream)
            if reset:
                self.reset()
            return
        update = self.server.update
        if update is not None and update.handles(target):
            self.send(update.handle(head))
            return
        if target == KEEP_ALIVE_PATH:
            reply = self.server.config.get("keepalive_reply")
        elif target.startswith(SSLVPN_PREFIX):
            action = target[len(SSLVPN_PREFIX):]
            if action == REPORT_TARGET:
                self.server.security_report(self, request["body"])
            if action in SILENT_TARGETS:
                return
            policy = self.server.config.get("policy")
            if action == POLICY_TARGET and policy is not None:
                self.send(build_reply(POLICY_NAME, "<body>" + policy + "</body>"))
                return
            if action == ACCESS_LOG_TARGET:
                reply = {"name": "SSLVPN_IP_RES_ACCESS_LOG_RESP", "body": ""}
            else:
                reply = self.server.config["replies"].get(action)
        else:
            reply = self.server.config["replies"].get(target)
        if reply is None:
            return
        if reply.get("close"):
            # The gateway drops the connection instead of answering.
            self.close()
            return
        if "chunks" in reply:
            self.send_chunks([bytes.fromhex(c) for c in reply["chunks"]], reply.get("delay_ms", 0))
        else:
            self.send(reply_bytes(reply))


class ControlServer:
    """Accepts TLS connections on the control port, one thread per connection."""

    def __init__(self, config, context, emit):
        self.config = config
        self.context = context
        self.emit = emit
        self.lock = threading.Lock()
        self.connections = {}
        self.data_connections = {}
        # A TunForwarder when packets go on to the gateway's own network stack.
        self.forward = None
        # The HTTPS login side (login.LoginGateway), answered on this port too.
        self.login = None
        # The update description and module installers (update.UpdateGateway).
        self.update = None
        self.next_number = 1
        # TCP connections accepted on the port so far, each with a TLS handshake to come.
        self.accepted = 0
        host = config["control"]["host"]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, int(config["control"]["port"])))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]

    def start(self):
        threading.Thread(target=self.accept_loop, name="control-accept", daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                number = self.accepted
            threading.Thread(target=self.handshake, args=(raw, number), name="control-handshake",
                             daemon=True).start()

    def handshake_delay(self, number):
        """How late the handshake of the number-th accepted connection is answered: a farm
        behind one address sends its first connections to the nodes that
        "handshake_delays_ms" lists, the others to nodes "handshake_delay_ms" late."""
        tls = self.config.get("tls", {})
        delays = tls.get("handshake_delays_ms") or []
        if number <= len(delays):
            return int(delays[number - 1])
        return int(tls.get("handshake_delay_ms", 0))

    def answer_late(self, raw, number):
        """A slow gateway: the client's hello is taken (the kernel acknowledges it) and
        nothing comes back for the connection's delay; False when the client went first."""
        delay = self.handshake_delay(number)
        if not delay:
            return True
        raw.settimeout(60)
        try:
            if not raw.recv(1, socket.MSG_PEEK):
                return False
        except OSError:
            return False
        time.sleep(delay / 1000)
        raw.settimeout(None)
        return True

    def handshake(self, raw, number):
        if not self.answer_late(raw, number):
            raw.close()
            return
        try:
            tls = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            self.emit({"event": "handshake_failed", "error": str(e)})
            raw.close()
            return
        with self.lock:
            number = self.next_number
            self.next_number += 1
            connection = ControlConnection(self, number, tls)
            self.connections[number] = connection
        threading.current_thread().name = "control-%d" % number
        self.emit({"event": "connected", "conn": number, "tls": tls.version()})
        connection.serve()

    def security_report(self, connection, body):
        """A host-check report: its result mask, or null when the body carries none."""
        match = REPORT_MASK.search(body)
        self.emit({"event": "security_report", "conn": connection.number, "body": body,
                   "mask": int(match.group(1)) if match else None})

    def data_message(self, connection, head, body, raw):
        """One message of a TCP data connection; raw() gives its bytes when an event
        needs them, so a quiet simulator does no hex work per packet."""
        if connection.data_session is None:
            cookie = ""
            for key, value in head["headers"]:
                if key.lower() == "cookie":
                    cookie = value
            session = cookie[len(SESSION_COOKIE):] if cookie.startswith(SESSION_COOKIE) else ""
            live = self.config.get("sessions")
            if live is not None and session not in live:
                self.emit({"event": "data_refused", "conn": connection.number, "session": session})
                connection.close()
                return
            connection.data_session = session
            threading.current_thread().name = "tcp-data-%d" % connection.number
            with self.lock:
                previous = self.data_connections.get(session)
                self.data_connections[session] = connection
            self.emit({"event": "data_connection", "conn": connection.number, "session": session,
                       "reconnect": previous is not None})
        if head["target"] == TCP_DATA_TARGET:
            if self.forward is not None:
                self.forward.to_host(body, "tcp")
            tcp = self.config.get("tcp", {})
            if not tcp.get("quiet"):
                self.emit({"conn": connection.number, "session": connection.data_session,
                           "headers": head["headers"], "raw": raw().hex(),
                           "event": "tcp_data", "packet": body.hex()})
            if tcp.get("echo"):
                connection.send(build_reply(IP_DATA_NAME, body))
        else:
            self.emit({"conn": connection.number, "session": connection.data_session,
                       "headers": head["headers"], "raw": raw().hex(),
                       "event": "tcp_keepalive", "body": body.decode("latin-1")})

    def data_connection(self, session=None):
        with self.lock:
            if session is not None:
                return self.data_connections.get(session)
            live = [c for c in self.data_connections.values() if not c.closed]
            return live[-1] if live else None

    def connection(self, number=None, control_only=False):
        with self.lock:
            if number is None:
                live = [c for c in self.connections.values()
                        if not c.closed and (c.is_control or not control_only)]
                return live[-1] if live else None
            return self.connections.get(number)
