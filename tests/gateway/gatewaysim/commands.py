"""Commands read from the test as JSON lines; each is answered with an event."""
import json
import os
import threading
import time

from . import control
from .crypto import Association, DecryptError


class Commands:
    def __init__(self, config, server, emit, udp=None):
        self.config = config
        self.server = server
        self.udp = udp
        self.emit = emit
        # The gateway sends with "OUT" and receives with "IN".
        self.send_sa = Association.from_config(config["sa"]["OUT"])
        self.receive_sa = Association.from_config(config["sa"]["IN"])

    def run(self, line):
        """Handles one line; False when the simulator should end."""
        try:
            command = json.loads(line)
        except ValueError:
            self.emit({"event": "error", "error": "not JSON"})
            return True
        name = command.get("cmd")
        reply = {"event": name, "id": command.get("id")}
        try:
            handler = getattr(self, "cmd_" + str(name), None)
            if handler is None:
                reply.update(event="error", error="unknown command %r" % name)
            else:
                result = handler(command)
                if result is False:
                    self.emit(reply)
                    return False
                reply.update(result or {})
        except Exception as e:  # the test sees every failure as an event
            reply.update(event="error", error="%s: %s" % (type(e).__name__, e))
        self.emit(reply)
        return True

    def _connection(self, command):
        # A client's handshake can finish before the server's side has registered the
        # connection: give it a moment rather than fail the command.
        deadline = time.monotonic() + 5
        while True:
            connection = self.server.connection(command.get("conn"), command.get("control_only", False))
            if connection is not None:
                return connection
            if time.monotonic() > deadline:
                raise RuntimeError("no control connection")
            time.sleep(0.01)

    def cmd_send(self, command):
        reply = {"name": command["name"]}
        for key in ("body", "json", "length_header", "omit_length", "status"):
            if key in command:
                reply[key] = command[key]
        self._connection(command).send(control.reply_bytes(reply))

    def cmd_send_raw(self, command):
        chunks = [bytes.fromhex(c) for c in command["chunks"]]
        self._connection(command).send_chunks(chunks, command.get("delay_ms", 0))

    def cmd_set_reply(self, command):
        if command["target"] == "keepalive":
            self.config["keepalive_reply"] = command["reply"]
        else:
            self.config["replies"][command["target"]] = command["reply"]

    def cmd_set_policy(self, command):
        """The policy text of the next policy replies (null: the configured reply)."""
        self.config["policy"] = command.get("policy")

    def cmd_encrypt(self, command):
        iv = bytes.fromhex(command["iv"]) if command.get("iv") else None
        datagram = self.send_sa.protect(
            bytes.fromhex(command["packet"]), command.get("version"), command.get("seq"), iv)
        return {"datagram": datagram.hex()}

    def cmd_decrypt(self, command):
        try:
            return {"packet": self.receive_sa.open(bytes.fromhex(command["datagram"])).hex()}
        except DecryptError as e:
            return {"error": str(e)}

    def cmd_udp_ports(self, command):
        return {"ports": self.udp.ports}

    def cmd_set_udp(self, command):
        for key in ("answer", "sync_answer", "echo", "quiet", "answer_pings"):
            if key in command:
                self.config["udp"][key] = command[key]

    def cmd_set_tcp(self, command):
        tcp = self.config.setdefault("tcp", {})
        for key in ("echo", "quiet"):
            if key in command:
                tcp[key] = command[key]

    def cmd_set_tls(self, command):
        """How late each TLS handshake on the control port is answered."""
        tls = self.config.setdefault("tls", {})
        tls["handshake_delay_ms"] = int(command.get("handshake_delay_ms", 0))
        if "handshake_delays_ms" in command:
            tls["handshake_delays_ms"] = [int(d) for d in command["handshake_delays_ms"]]

    def cmd_tls_accepts(self, command):
        """The TCP connections the control port accepted so far."""
        with self.server.lock:
            return {"accepted": self.server.accepted}

    def cmd_udp_send(self, command):
        datagram = self.udp.send_packet(bytes.fromhex(command["packet"]), command.get("version"),
                                        command.get("port_index"))
        return {"datagram": datagram.hex()}

    def cmd_udp_send_raw(self, command):
        for _ in range(int(command.get("times", 1))):
            self.udp.send_raw(bytes.fromhex(command["data"]), command.get("port_index"))

    def cmd_tcp_send(self, command):
        connection = self.server.data_connection(command.get("session"))
        if connection is None:
            raise RuntimeError("no TCP data connection")
        name = command.get("name", control.IP_DATA_NAME)
        connection.send(control.build_reply(name, bytes.fromhex(command.get("packet", ""))))

    def cmd_close_data(self, command):
        connection = self.server.data_connection(command.get("session"))
        if connection is None:
            raise RuntimeError("no TCP data connection")
        connection.close()
        return {"conn": connection.number}

    def cmd_close(self, command):
        connection = self._connection(command)
        connection.close()
        return {"conn": connection.number}

    def cmd_freeze(self, command):
        connection = self._connection(command)
        connection.frozen.set()
        return {"conn": connection.number}

    def cmd_sleep(self, command):
        time.sleep(command.get("ms", 0) / 1000.0)

    def cmd_stats(self, command):
        """CPU seconds of each live thread, by name, and the forwarding counters."""
        ticks = os.sysconf("SC_CLK_TCK")
        threads = {}
        for thread in threading.enumerate():
            try:
                with open("/proc/self/task/%d/stat" % thread.native_id) as f:
                    # Fields after the command name: state is the first, utime the 12th.
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, TypeError):
                continue
            threads[thread.name] = {"user": int(fields[11]) / ticks,
                                    "system": int(fields[12]) / ticks}
        times = os.times()
        forward = self.udp.forward if self.udp is not None else None
        return {"threads": threads, "user": times.user, "system": times.system,
                "forward": dict(forward.counts) if forward is not None else None}

    def cmd_login_script(self, command):
        """Replies for a login endpoint, each used once, before the default ones."""
        self.server.login.script(command["path"], command["replies"])

    def cmd_login_unscript(self, command):
        """Drops the replies scripted for every login endpoint and not yet used."""
        self.server.login.unscript()

    def cmd_login_set(self, command):
        """Changes the login defaults (accounts, sms_code, logged_in, ...)."""
        self.server.login.settings.update(command["settings"])

    def cmd_forget_session(self, command):
        """The gateway forgets a login session (all when none is named)."""
        self.server.login.forget(command.get("session"))

    def cmd_login_sessions(self, command):
        return {"sessions": self.server.login.known_sessions()}

    def cmd_set_update(self, command):
        """Changes the update side (modules, encoding, description, ...)."""
        self.server.update.configure(command["settings"])

    def cmd_quit(self, command):
        return False
