#!/usr/bin/env python3
"""A whole VPN session between two network namespaces of our own.

The gateway simulator runs in one namespace, the client in the other, joined by a
veth pair. The simulator hands every packet it receives through the data tunnel to a
TUN device of its namespace, whose kernel answers pings to 198.19.100.1 (a host
"behind the gateway"). The client is started as `corvane <gateway> <port> <session>`,
must reach "Connection established", carry a ping through the tunnel (UDP mode, then
TCP mode), and end cleanly on `corvane close` with its routes and adapter address gone.

Usage: vpn_session.py BUILD_DIR [SCENARIO ...] [--verbose | --logs-once] (the client's logs
after each session, or after the first only); the scenarios are
tunnel-modes (the default), gateway-names, keepalive-timeout, gateway-restart,
address-lost, crash, stop-signals, killed, host-check, overlap, state-and-traces,
desktop-user, desktop-user-exit, driver-save-as-user, runtime-folder-hold, burst, fragments-dropped, usbkey-removed, setup-failures, setup-stop, tcp-reconnect-stuck,
keepalive-frozen-gateway, keepalive-answered, start-stop-cycles, login-dialogs, driver-download-limit,
stalled-control, locks-held, user-mistakes, vpn-only-ipv6, and the narrow paths: narrow-path-1400, narrow-path-1280,
narrow-path-tcp, narrow-middle-udp, narrow-middle-tcp, narrow-ipv6-resource, silent-target-tcp,
black-hole-middle-setup, forged-icmp, icmp-after-reconnect, silent-target, random-loss,
narrow-path-below-1280, narrow-middle-below-1280, quiet-start, early-connection and
upstream-black-hole, each in namespaces of its own with routers between the client and
the gateway; slow-gateway, a gateway that answers each TLS handshake late, and with it
gateway-connection-limit (a limit of connections per source), gateway-farm-name (a name
that resolves in turn to the gateway and a node that is down) and gateway-farm-busy-nodes
(a farm whose first connections meet busy nodes).
Needs root; exits 77 (skipped) otherwise.
"""
import ctypes
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests/gateway"))

from gatewaysim.config import merge  # noqa: E402

SESSION_ID = "0123456789abcdef0123456789abcdef"
# A local user with no rights of its own (tests/support/other_user.h's kOtherUser).
OTHER_USER = 64011
GATEWAY_ADDRESS = "198.18.0.1"
CLIENT_ADDRESS = "198.18.0.2"
CONTROL_PORT = 4433
BEHIND_GATEWAY = "198.19.100.1"
VIRTUAL_ADDRESS = "198.19.0.10"
DNS_SERVER = "198.19.100.53"
DNS_NAME = "intranet.corvane.test"
DNS_ANSWER = "198.19.100.80"
# The physical adapter's DNS server before the session (never asked in these tests).
PHYSICAL_DNS = "198.18.0.53"
# The client's namespace gets its own resolv.conf: "ip netns exec" mounts
# /etc/netns/<namespace>/resolv.conf over /etc/resolv.conf for every program it starts
# there, the client and the resolver's users alike. The host's own file is never seen.
HOST_RESOLV_CONF = f"# the host's resolver\nsearch corvane.test\nnameserver {PHYSICAL_DNS}\n"
# An ICMP echo of ping's default size: 20 bytes IPv4 header, 8 ICMP, 56 data.
PING_PACKET_BYTES = 84
SKIP = 77
SYS_TGKILL = 234  # x86-64
# A report of AddressSanitizer, UndefinedBehaviorSanitizer or ThreadSanitizer.
SANITIZER_REPORT = "Sanitizer"

verbose = False
# The logs of the first session only (the demo's).
logs_once = False


def say(text=""):
    print(text, flush=True)


def run(args, check=True, **kw):
    result = subprocess.run(args, capture_output=True, text=True, **kw)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def wait_until(condition, timeout, step=0.1):
    """Whether condition() holds within timeout seconds, asked every step seconds."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def missing_in_order(log, messages):
    """The first of messages that is no whole line of log after those before it;
    None when all of them are there in this order."""
    at = 0
    for message in messages:
        found = log.find("]" + message + "\n", at)
        if found < 0:
            return message
        at = found + len(message)
    return None


def raw_log(path):
    """A log as it stands, its line ends (CR LF) included."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return ""
    return data.decode("utf-16-le", errors="replace").lstrip("\ufeff")


def read_log(path):
    return raw_log(path).replace("\r", "")


class Namespaces:
    def __init__(self):
        tag = f"{os.getpid() % 100000}"
        self.gw = f"cvgw{tag}"
        self.client = f"cvcl{tag}"
        self.veth_gw = f"cvg{tag}"
        self.veth_client = f"cvc{tag}"

    def resolv_conf(self):
        return os.path.join("/etc/netns", self.client, "resolv.conf")

    def create(self):
        run(["ip", "netns", "add", self.gw])
        run(["ip", "netns", "add", self.client])
        os.makedirs(os.path.dirname(self.resolv_conf()), exist_ok=True)
        with open(self.resolv_conf(), "w") as f:
            f.write(HOST_RESOLV_CONF)
        run(["ip", "link", "add", self.veth_gw, "type", "veth", "peer", "name", self.veth_client])
        run(["ip", "link", "set", self.veth_gw, "netns", self.gw])
        run(["ip", "link", "set", self.veth_client, "netns", self.client])
        for ns, dev, address in ((self.gw, self.veth_gw, GATEWAY_ADDRESS),
                                 (self.client, self.veth_client, CLIENT_ADDRESS)):
            self.exec(ns, ["ip", "link", "set", "lo", "up"])
            self.exec(ns, ["ip", "addr", "add", f"{address}/24", "dev", dev])
            self.exec(ns, ["ip", "link", "set", dev, "up"])
            self.exec(ns, ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"], check=False)

    def exec(self, ns, args, check=True, **kw):
        return run(["ip", "netns", "exec", ns] + args, check=check, **kw)

    def popen(self, ns, args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", ns] + args, **kw)

    def destroy(self):
        for ns in (self.gw, self.client):
            subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
            pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(os.path.dirname(self.resolv_conf()), ignore_errors=True)
        try:
            os.rmdir("/etc/netns")
        except OSError:
            pass


class Gateway:
    def __init__(self, ns, workdir, overrides=None):
        self.ns = ns
        self.workdir = workdir
        config = {
            "control": {"host": GATEWAY_ADDRESS, "port": CONTROL_PORT},
            "udp": {"host": GATEWAY_ADDRESS, "ports": [1701, 442], "quiet": True},
            "tcp": {"quiet": True},
            "forward": {"tun": "gwtun0"},
            # The gateway keeps its certificate across restarts, as a real one does: the
            # client accepts no other certificate at that address within a run.
            "tls": {"cert_file": os.path.join(workdir, "gateway-cert.pem")},
            "replies": {
                "action/TunnelInfo": {"name": "SSLVPN_IP_TUNNEL_INFO", "json": {
                    "Result": 0, "VirIP": VIRTUAL_ADDRESS, "VirMask": "255.255.255.0", "OnlyVPN": 0,
                    "TCPTunnel": 1, "EnableLog": 0, "EnableForm": 0,
                    "DNS": {"Main": DNS_SERVER, "Spare": ""}}},
                "action/UserResource": {"name": "SSLVPN_IP_USER_RESOURCE", "json": {
                    "Result": 0, "ResourceGroups": [
                        {"IP": [{"Net": "198.19.100.0", "Mask": "255.255.255.0", "access_contrl": 0}]}]}},
            },
        }
        merge(config, overrides or {})
        self.config_path = os.path.join(workdir, "gateway.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.events_path = os.path.join(workdir, "gateway-events.txt")
        self.start()

    def start(self):
        ns = self.ns
        self.events = open(self.events_path, "a")
        self.process = ns.popen(ns.gw, [sys.executable or "/usr/bin/python3",
                                        os.path.join(SOURCE, "tests/gateway/run_gateway.py"),
                                        "--config", self.config_path],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # A client that retries while the gateway comes back may connect before the
        # simulator says it is ready: such events come first and go to the file too.
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("gateway simulator did not start")
            if '"ready"' in line:
                break
            self.events.write(line)
        self.events.flush()
        # Events are not needed further; keep the pipe drained into a file.
        self.pump = subprocess.Popen(["cat"], stdin=self.process.stdout, stdout=self.events)
        ns.exec(ns.gw, ["ip", "addr", "add", f"{BEHIND_GATEWAY}/24", "dev", "gwtun0"])
        ns.exec(ns.gw, ["ip", "link", "set", "gwtun0", "up"])
        ns.exec(ns.gw, ["ip", "route", "add", "198.19.0.0/24", "dev", "gwtun0"])
        # A DNS server behind the gateway, at the address the gateway hands out.
        ns.exec(ns.gw, ["ip", "addr", "add", f"{DNS_SERVER}/32", "dev", "gwtun0"])
        self.dns = ns.popen(ns.gw, [sys.executable or "/usr/bin/python3",
                                    os.path.join(SOURCE, "tests/e2e/dns_tool.py"), "serve", DNS_SERVER,
                                    f"{DNS_NAME}={DNS_ANSWER}"], stdout=subprocess.PIPE, text=True)
        self.dns.stdout.readline()

    def command(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def ask(self, command, timeout=10):
        """Sends one command and returns the event that answers it (matched by id)."""
        self.asked = getattr(self, "asked", 0) + 1
        command = dict(command, id=self.asked)
        self.command(**command)
        deadline = time.time() + timeout
        while time.time() < deadline:
            for event in self.logged_events(containing=f'"id": {self.asked}'):
                if event.get("id") == self.asked:
                    return event
            time.sleep(0.05)
        raise RuntimeError(f"the simulator did not answer {command['cmd']}")

    def logged_events(self, containing=""):
        """The events the simulator has written so far whose lines hold `containing`;
        a line it is still writing is passed over."""
        with open(self.events_path) as f:
            lines = [line for line in f if containing in line]
        for line in lines:
            try:
                yield json.loads(line)
            except ValueError:
                continue

    def requests(self):
        """The request targets the gateway has read, in order."""
        return [e.get("target", "") for e in self.logged_events() if e.get("event") == "request"]

    def security_reports(self):
        """The masks of the host-check reports the gateway has received, in order."""
        return [e.get("mask") for e in self.logged_events() if e.get("event") == "security_report"]

    def kill(self):
        self.dns.kill()
        self.dns.wait(timeout=5)
        self.process.kill()
        self.process.wait(timeout=5)
        self.pump.wait(timeout=5)
        self.events.close()

    def stop(self):
        if self.process.poll() is not None:
            return
        self.dns.kill()
        self.dns.wait(timeout=5)
        try:
            self.command(cmd="quit")
        except (BrokenPipeError, OSError):
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.pump.wait(timeout=5)
        self.events.close()


class Client:
    def __init__(self, ns, build, folder, timing=None):
        self.ns = ns
        self.folder = folder
        os.makedirs(os.path.join(folder, "state"), exist_ok=True)
        for name in ("corvane", "libmerivel.so", "corvane-chooser"):
            os.symlink(os.path.join(build, "client", name), os.path.join(folder, name))
        os.symlink(os.path.join(build, "client", "driver"), os.path.join(folder, "driver"))
        # The main dialog writes what its Status page and tray show into ui/.
        self.ui_folder = os.path.join(folder, "ui")
        os.makedirs(self.ui_folder, exist_ok=True)
        # Its own named objects (the status block) and its own home (browser traces):
        # parallel runs, and the user's own desktop, never meet the client under test.
        self.env = dict(os.environ, CORVANE_PROGRAM_FOLDER=folder,
                        CORVANE_STATE_ROOT=os.path.join(folder, "state"),
                        CORVANE_MESSAGE_BOXES=os.path.join(folder, "message-boxes.txt"),
                        CORVANE_UI_DUMP=self.ui_folder,
                        CORVANE_EVENT_NAMESPACE=f"e2e-{os.getpid()}-{os.path.basename(folder)}",
                        # A killed client leaves its exit event's socket behind: here.
                        CORVANE_EVENT_FOLDER=os.path.join(folder, "run"),
                        CORVANE_HOME_DIR=os.path.join(folder, "home"),
                        CORVANE_RUNTIME_DIR=os.path.join(folder, "runtime"),
                        # No system bus: the host's systemd-resolved, if it runs, is
                        # another namespace's; the client takes the namespace's file.
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/corvane-e2e-bus",
                        QT_QPA_PLATFORM="offscreen", LANG="C")
        if timing:
            self.env["CORVANE_TIMING"] = timing
        self.program = os.path.join(folder, "corvane")
        self.process = None

    def command(self, *words):
        return self.ns.exec(self.ns.client, [self.program, *words], check=False, env=self.env,
                            cwd=self.folder, timeout=120).returncode

    def command_as(self, user, *words):
        """A command run by a local user without any rights (its user and group id): the
        folders above the program become passable for it."""
        return self.run_as(user, *words).returncode

    def run_as(self, user, *words):
        """As command_as; the whole result, with what the program wrote."""
        for folder in (os.path.dirname(self.folder), self.folder):
            os.chmod(folder, 0o711)
        return self.ns.exec(self.ns.client, ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                                             self.program, *words],
                            check=False, env=self.env, cwd=self.folder, timeout=120)

    def start(self, *words, wrapper=()):
        """Starts the client; wrapper: a command line that ends by running the one after it."""
        self.stderr = open(os.path.join(self.folder, "stderr.txt"), "a")
        self.process = self.ns.popen(self.ns.client, [*wrapper, self.program, *words], env=self.env,
                                     cwd=self.folder, stdout=self.stderr, stderr=self.stderr)

    def terminal(self):
        """What the client wrote to its standard error so far."""
        try:
            with open(os.path.join(self.folder, "stderr.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return read_log(os.path.join(self.folder, "client.log"))

    def user_log(self):
        return read_log(os.path.join(self.folder, "userlog.log"))

    def sanitizer_reports(self):
        """The first line of each sanitizer report the client wrote."""
        try:
            with open(os.path.join(self.folder, "stderr.txt"), errors="replace") as f:
                return [l.strip() for l in f if SANITIZER_REPORT in l or "ERROR: LeakSanitizer" in l]
        except FileNotFoundError:
            return []

    def counts(self):
        """Open descriptors and threads of the running client."""
        pid = self.process.pid
        return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))

    def wait_for(self, text, timeout, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log().count(text) >= count:
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def status_page(self):
        """What the Status page and the tray show now, as written by the client."""
        values = {}
        try:
            with open(os.path.join(self.ui_folder, "status.txt"), encoding="utf-8") as f:
                for line in f:
                    name, _, value = line.rstrip("\n").partition("=")
                    values[name] = value
        except FileNotFoundError:
            pass
        return values

    def wait_status_page(self, accept, timeout):
        """The Status page once accept(values) holds; None after the time-out."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            values = self.status_page()
            if values and accept(values):
                return values
            if self.process.poll() is not None:
                return None
            time.sleep(0.2)
        return None

    def set_tunnel_mode(self, mode, clean_traces=False):
        with open(os.path.join(self.folder, "sslvpn.ini"), "w") as f:
            f.write(f"[PreferencesSetting]\r\nTunMode={mode}\r\n")
            if clean_traces:
                f.write("[ClenTraces]\r\nIE=1\r\nFirfox=1\r\n")

    def status_block(self, *args, wait=True):
        """Runs the status block reader (scripts/status-block) for this client."""
        command = [sys.executable or "/usr/bin/python3", os.path.join(SOURCE, "scripts/status-block"), *args]
        if wait:
            return run(command, check=False, env=self.env)
        return subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE, text=True)

    def remove_status_block(self):
        name = f"{self.env['CORVANE_EVENT_NAMESPACE']}.Global.service_client_sharedMemory"
        try:
            os.unlink(os.path.join("/dev/shm", name))
        except FileNotFoundError:
            pass

    def message_boxes(self):
        try:
            with open(self.env["CORVANE_MESSAGE_BOXES"], encoding="utf-8") as f:
                return [line.rstrip("\n").split("\t") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, close_as=None):
        if self.process.poll() is not None:
            self.stderr.close()
            return None, self.process.returncode
        code = self.command_as(close_as, "close") if close_as else self.command("close")
        try:
            exit_code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            exit_code = None
        self.stderr.close()
        return code, exit_code


def logged(log, message):
    """Whether a line of the log is exactly this message (after its level and time)."""
    return any(line.endswith("]" + message) for line in log.splitlines())


def client_interface(ns):
    """The interface that holds the client's virtual address."""
    out = ns.exec(ns.client, ["ip", "-o", "-4", "addr", "show"]).stdout
    for line in out.splitlines():
        if f" {VIRTUAL_ADDRESS}/" in line:
            return line.split()[1]
    return None


def registry_dns_values(state_root):
    """Every NameServer / DhcpNameServer value of the registry store, by key."""
    values = {}
    path = os.path.join(state_root, "registry")
    if not os.path.isdir(path):
        return values
    for name in sorted(os.listdir(path)):
        if not name.endswith(".reg"):
            continue
        key = None
        with open(os.path.join(path, name), encoding="latin-1") as f:
            for line in f:
                parts = line.split()
                if parts[:1] == ["K"]:
                    key = " ".join(parts[1:])
                elif parts[:1] == ["V"] and len(parts) >= 4 and "nameserver" in parts[1].lower():
                    # An empty value is no server, the same as no value.
                    values[(name, key, parts[1])] = parts[3]
    return values


IPV6_LINK_ROUTES = ("fe80::/64 ", "local fe80::", "multicast ff00::/8 ")


def host_state(ns, client):
    """What a session changes on the client's host and must give back."""
    routes = ns.exec(ns.client, ["ip", "route", "show", "table", "all"]).stdout
    addresses = ns.exec(ns.client, ["ip", "-o", "addr", "show"]).stdout
    return {
        # An interface that has carried IPv6 keeps its link-local and multicast routes,
        # as it keeps its link-local address (the adapter outlives the session).
        "routes": sorted(l.strip() for l in routes.splitlines()
                         if l.strip() and not l.startswith(IPV6_LINK_ROUTES)),
        "addresses": sorted(" ".join(l.split()[1:4]) for l in addresses.splitlines()
                            if " scope link" not in l),
        "registry DNS": registry_dns_values(client.env["CORVANE_STATE_ROOT"]),
        "dns.ini": os.path.exists(os.path.join(client.folder, "dns.ini")),
        "DNS Client service (start type, state)": dns_client_service(client),
        "resolv.conf": read_text_file(ns.resolv_conf()),
    }


def read_text_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def seed_physical_dns(client, ifname):
    """The physical adapter's TCP/IP key with the name server it had before any session."""
    folder = os.path.join(client.env["CORVANE_STATE_ROOT"], "registry")
    os.makedirs(folder, exist_ok=True)
    key = f"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{ifname}"
    # The DNS Client service, automatic and running, as on a desktop.
    service = "SYSTEM\\CurrentControlSet\\Services\\Dnscache"
    with open(os.path.join(folder, "HKEY_LOCAL_MACHINE.reg"), "w", encoding="latin-1") as f:
        f.write(f"K {key}\nV NameServer 1 {PHYSICAL_DNS.encode().hex()}\n")
        f.write(f"K {service}\nV Start 4 02000000\nV State 4 04000000\n")


def dns_client_service(client):
    """Start type and state of the DNS Client service in the registry store."""
    values = {}
    path = os.path.join(client.env["CORVANE_STATE_ROOT"], "registry", "HKEY_LOCAL_MACHINE.reg")
    key = None
    with open(path, encoding="latin-1") as f:
        for line in f:
            parts = line.split()
            if parts[:1] == ["K"]:
                key = " ".join(parts[1:])
            elif parts[:1] == ["V"] and key and key.lower().endswith("\\services\\dnscache") and len(parts) >= 4:
                values[parts[1]] = int.from_bytes(bytes.fromhex(parts[3]), "little")
    return values.get("Start"), values.get("State")


def physical_name_server(client, ifname):
    for (_, key, name), value in registry_dns_values(client.env["CORVANE_STATE_ROOT"]).items():
        if key.endswith("\\" + ifname) and "Tcpip\\" in key and name == "NameServer":
            return bytes.fromhex(value).decode(errors="replace")
    return None


def compare_state(before, after):
    return [f"{what} differs after the session: {before[what]} -> {after[what]}"
            for what in before if before[what] != after[what]]


def adapter_counters(ns, ifname):
    out = ns.exec(ns.client, ["ip", "-s", "-o", "link", "show", ifname]).stdout
    # "... RX: bytes packets ... \    252 3 ... TX: ..." on one line with -o.
    fields = out.replace("\\", " ").split()
    rx = fields.index("RX:")
    tx = fields.index("TX:")
    rx_values = [f for f in fields[rx + 1:] if f.isdigit()]
    tx_values = [f for f in fields[tx + 1:] if f.isdigit()]
    return int(rx_values[1]), int(tx_values[1])


class Run:
    """One run of scenarios over one pair of namespaces."""

    def __init__(self, build):
        self.build = build
        self.workdir = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.ns = Namespaces()
        self.gateway = None
        self.clients = []
        self.problems = []

    def check(self, condition, problem):
        if not condition:
            self.problems.append(problem)
            say(f"  PROBLEM: {problem}")
        return condition

    def new_gateway(self, overrides=None):
        if self.gateway:
            self.gateway.stop()
        self.gateway = Gateway(self.ns, tempfile.mkdtemp(dir=self.workdir), overrides)
        return self.gateway

    def new_client(self, label, mode, timing=None):
        folder = os.path.join(self.workdir, f"client-{label}")
        os.makedirs(folder)
        client = Client(self.ns, self.build, folder, timing)
        self.clients.append(client)
        client.set_tunnel_mode(mode)
        seed_physical_dns(client, self.ns.veth_client)
        code = client.command("install")
        say(f"  corvane install -> exit code {code}")
        if code != 0:
            raise RuntimeError("the adapter could not be installed")
        client.before = host_state(self.ns, client)
        return client

    def connect(self, client, label, mode, open_type=None, wrapper=(), host=GATEWAY_ADDRESS):
        say(f"== {label}: corvane {host} {CONTROL_PORT} {SESSION_ID[:8]}... (TunMode={mode})")
        # The log may already hold an earlier run's session (a killed client's): wait
        # for this run's own line, and judge the tunnel by what this run wrote.
        earlier = client.log()
        earlier_user = client.user_log()
        # An open type asks the client to open the gateway's page once connected.
        client.start(host, str(CONTROL_PORT), SESSION_ID, "0",
                     *([str(open_type)] if open_type is not None else []), wrapper=wrapper)
        if not client.wait_for("Connection established", 60, count=earlier.count("Connection established") + 1):
            say(client.log())
            raise RuntimeError(f"{label}: the client did not connect")
        log = client.log()[len(earlier):]
        kind = "vpn_tunnel_udp" if "create success by vpn_tunnel_udp" in log else "vpn_tunnel_tcp"
        say(f"  connected over {kind}")
        # Any local user reads the client's command line: the session id is gone from it.
        shown = subprocess.run(["cat", f"/proc/{client.process.pid}/cmdline"], capture_output=True,
                               user=OTHER_USER, group=OTHER_USER, extra_groups=[]).stdout
        self.check(SESSION_ID.encode() not in shown and f"{CONTROL_PORT}".encode() in shown,
                   f"{label}: the command line another user reads is {shown!r}")
        # What an operator reads of the set-up, in its order, in the log and (English) in
        # the user's log.
        missing = missing_in_order(log, [
            f"SSLVPN Server addr: {host}:{CONTROL_PORT}", f"Cookie: {SESSION_ID}",
            "Connecting to server...", "SSL Handshaking...", "Security Authenticating...", "Authenticating...",
            "Initializing TAP device...", "Requesting IP resource...", "Initializing Vpn Tunnel ...",
            f"Vpn data tunnel type in file config value is {mode}", f"Vpn data tunnel create success by {kind}.",
            "Connection established"])
        self.check(missing is None, f"{label}: the set-up's log misses \"{missing}\" or has it out of order")
        # The user's log has its connected line just after the log has its own.
        wait_until(lambda: "The client is connected to the server" in client.user_log()[len(earlier_user):], 5)
        missing = missing_in_order(client.user_log()[len(earlier_user):], [
            f"The vpn server address: {host}:{CONTROL_PORT}", "Is to connect to the server...",
            "client security authentication", "Request IP resource...", "The client is connected to the server"])
        self.check(missing is None, f"{label}: the set-up's user log misses \"{missing}\" or has it out of order")
        return kind

    def ping(self, label):
        ping = self.ns.exec(self.ns.client, ["ping", "-c", "3", "-i", "0.3", "-W", "3", BEHIND_GATEWAY],
                            check=False)
        say(f"  ping {BEHIND_GATEWAY} through the tunnel:")
        for line in ping.stdout.strip().splitlines()[-2:]:
            say(f"    {line}")
        self.check(ping.returncode == 0, f"{label}: ping through the tunnel failed")

    def connected_status_page(self, client, label):
        """The tray shows the connected state and the Status page says Connected."""
        page = client.wait_status_page(lambda v: v.get("state") == "Connected" and v.get("tray_icon") == "100", 15)
        self.check(page is not None, f"{label}: the Status page and tray did not show the connection "
                                     f"({client.status_page()})")
        if page is None:
            return {"sent": "0", "received": "0"}
        say(f"  tray: icon {page['tray_icon']}, balloons {page['balloons']}; "
            f"Status page: {page['state']}, sent {page['sent']}, received {page['received']}")
        self.check(page["balloons"].split(",") == ["2001"], f"{label}: balloons {page['balloons']}, expected 2001")
        return page

    def status_page_counts_pings(self, client, label, before):
        """The three pings of 84 bytes each way move the Status page's counters."""
        least = 3 * PING_PACKET_BYTES

        def moved(v):
            return (int(v["sent"]) >= int(before["sent"]) + least and
                    int(v["received"]) >= int(before["received"]) + least)
        page = client.wait_status_page(moved, 10)
        now = page or client.status_page()
        say(f"  Status page after the pings: sent {before['sent']} -> {now.get('sent')}, "
            f"received {before['received']} -> {now.get('received')}, speed {now.get('speed')}")
        self.check(page is not None, f"{label}: the Status page's counters did not count the pings")
        artefacts = os.path.join(self.build, "artefacts", "e2e")
        os.makedirs(artefacts, exist_ok=True)
        shot = os.path.join(client.ui_folder, "status.png")
        if os.path.exists(shot):
            shutil.copy(shot, os.path.join(artefacts, f"status-page-{label}.png"))

    def dns_through_relay(self, client, label):
        name_server = physical_name_server(client, self.ns.veth_client)
        say(f"  physical adapter's NameServer while connected: {name_server}")
        self.check(name_server == f"127.0.1.1,{PHYSICAL_DNS}",
                   f"{label}: the physical adapter does not ask the local relay first")
        service = dns_client_service(client)
        say(f"  DNS Client service while connected (start type, state): {service}")
        self.check(service == (4, 1), f"{label}: the DNS Client service is not disabled and stopped")
        answer = self.ns.exec(self.ns.client, [sys.executable or "/usr/bin/python3",
                                               os.path.join(SOURCE, "tests/e2e/dns_tool.py"), "query",
                                               "127.0.1.1", DNS_NAME], check=False)
        say(f"  {DNS_NAME} through the relay 127.0.1.1 -> {answer.stdout.strip() or answer.stderr.strip()}")
        self.check(answer.stdout.strip() == DNS_ANSWER, f"{label}: no DNS answer through the relay")
        self.name_through_system_resolver(label)

    def name_through_system_resolver(self, label):
        """The host's own resolver (the C library's, reading resolv.conf) finds the
        gateway's names while connected."""
        servers = [l.split()[1] for l in (read_text_file(self.ns.resolv_conf()) or "").splitlines()
                   if l.startswith("nameserver ")]
        say(f"  the system resolver's name servers while connected: {', '.join(servers)}")
        self.check(servers[:1] == [DNS_SERVER], f"{label}: the system resolver does not ask the VPN first")
        found = self.ns.exec(self.ns.client, ["getent", "hosts", DNS_NAME], check=False)
        answer = found.stdout.split()[0] if found.stdout.split() else found.returncode
        say(f"  getent hosts {DNS_NAME} -> {answer}")
        self.check(answer == DNS_ANSWER, f"{label}: the system resolver did not resolve through the VPN")

    def finish(self, client, label, expect_exit=0, close_as=None):
        global verbose
        close_code, exit_code = client.stop(close_as)
        if close_code is not None:
            by = f" (run by user {close_as})" if close_as else ""
            say(f"  corvane close{by} -> exit code {close_code}")
        say(f"  the client ended with exit code {exit_code}")
        self.check(exit_code == expect_exit, f"{label}: exit code {exit_code}, expected {expect_exit}")
        log = client.log()
        self.check("Sslvpn client clean all and exit normally!" in log, f"{label}: no clean teardown")
        for report in client.sanitizer_reports():
            self.check(False, f"{label}: {report}")
        for problem in compare_state(client.before, host_state(self.ns, client)):
            self.check(False, f"{label}: {problem}")
        if verbose:
            say("  ---- client.log")
            for line in log.splitlines():
                say(f"    {line}")
            say("  ---- userlog.log")
            for line in read_log(os.path.join(client.folder, "userlog.log")).splitlines():
                say(f"    {line}")
            verbose = not logs_once
        say(f"  corvane uninstall -> exit code {client.command('uninstall')}")

    def destroy(self):
        if self.gateway:
            self.gateway.stop()
        self.ns.destroy()
        for client in self.clients:
            client.remove_status_block()


def scenario_tunnel_modes(run):
    """UDP, TCP, and automatic mode with the UDP ports silent: connected, ping, counters."""
    cases = [(1, "udp", {}, "vpn_tunnel_udp"), (2, "tcp", {}, "vpn_tunnel_tcp"),
             (3, "auto-udp-blocked", {"udp": {"answer": [False, False]}}, "vpn_tunnel_tcp")]
    for mode, label, overrides, expected in cases:
        gateway = run.new_gateway(overrides)
        # Only the silent UDP ports need the shorter sync wait; every failed datagram is
        # logged here, not one per interval.
        client = run.new_client(label, mode, timing="udp_sync_wait_ms=50" if overrides
                                else "packet_failure_log_interval_ms=0")
        kind = run.connect(client, label, mode)
        run.check(kind == expected, f"{label}: connected over {kind}, expected {expected}")
        ifname = client_interface(run.ns)
        page = run.connected_status_page(client, label)
        before = adapter_counters(run.ns, ifname)
        run.ping(label)
        after = adapter_counters(run.ns, ifname)
        say(f"  adapter {ifname}: packets received {before[0]} -> {after[0]}, sent {before[1]} -> {after[1]}")
        run.check(after[0] >= before[0] + 3 and after[1] >= before[1] + 3,
                  f"{label}: the adapter's counters did not move")
        run.status_page_counts_pings(client, label, page)
        run.dns_through_relay(client, label)
        if kind == "vpn_tunnel_udp":
            undecryptable_datagrams(run, gateway, client, label)
        # Anyone may end the client: a local user without rights says "close" once.
        run.finish(client, label, close_as=OTHER_USER if mode == 1 else None)


def undecryptable_datagrams(run, gateway, client, label):
    """Datagrams the client cannot decrypt are logged each time (the interval is 0
    here), also those that come together, and the tunnel goes on."""
    gateway.ask({"cmd": "udp_send_raw", "data": "00000000" + "5a" * 60})
    gateway.ask({"cmd": "udp_send_raw", "data": "00000000" + "5a" * 60, "times": 3})
    logged = (client.wait_for("Error while receive udp packet", 10, count=4) and
              client.wait_for("ProcessTapData: Failed to decrypt packet", 10, count=4))
    say(f"  four undecryptable datagrams, three of them together: each one logged with both lines: {logged}")
    run.check(logged, f"{label}: undecryptable datagrams were not logged each time")
    run.ping(label)


def scenario_killed(run):
    """kill -9 at several points of a session: what the killed client left (the
    resolver's servers, the gateway host route, the adapter's routes, the redirected
    DNS values and the service) is gone after the next start and its session."""
    for kill_at in ("Initializing TAP device...", "Requesting IP resource...", "Connection established"):
        label = f"killed-after-{kill_at.split()[0].lower()}"
        run.new_gateway()
        client = run.new_client(label, 1)
        say(f"== {label}: kill -9 once the log says \"{kill_at}\"")
        client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
        if not run.check(client.wait_for(kill_at, 60), f"{label}: the client never got there"):
            client.process.kill()
            continue
        client.process.kill()
        client.process.wait(timeout=30)
        client.stderr.close()
        left = compare_state(client.before, host_state(run.ns, client))
        say(f"  left behind: {', '.join(p.split(' differs')[0] for p in left) or 'nothing'}")
        # The next start gives the resolver back at once, before any session. Without a
        # session id it asks for the gateway; the user leaves the dialog at once.
        leave = os.path.join(client.folder, "leave-dialog.txt")
        with open(leave, "w") as f:
            f.write("wait 167\nclose\n")
        client.env["CORVANE_UI_SCRIPT"] = leave
        code = client.command(GATEWAY_ADDRESS, str(CONTROL_PORT))
        del client.env["CORVANE_UI_SCRIPT"]
        resolv = read_text_file(run.ns.resolv_conf())
        say(f"  the next start (no session) ended with {code}; resolv.conf as before: "
            f"{resolv == client.before['resolv.conf']}")
        run.check(resolv == client.before["resolv.conf"], f"{label}: the next start left the resolver changed")
        # The next session cleans up the rest and leaves nothing behind at its end.
        run.connect(client, label, 1)
        run.ping(label)
        run.name_through_system_resolver(label)
        run.finish(client, label)


def scenario_stop_signals(run):
    """SIGTERM, SIGINT and SIGHUP end a connected client as "close" does: exit code 0,
    the exit message to the gateway, and the host as it was before the session."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        label = f"signal-{sig.name}"
        gateway = run.new_gateway()
        client = run.new_client(label, 1)
        run.connect(client, label, 1)
        run.ping(label)
        client.process.send_signal(sig)
        code = client.wait_exit(60)
        say(f"  {sig.name}: the client ended with exit code {code}")
        run.check(code == 0, f"{label}: exit code {code}, expected 0")
        run.check(any(t.endswith("SSLVPN_IP_EXIT") for t in gateway.requests()),
                  f"{label}: no exit message reached the gateway")
        run.finish(client, label)


GATEWAY_NAMES = [
    # name, the box the client shows (English text), whether the client ends.
    ("18", "Due to the long time no operation, the login session has been canceled"),
    ("0", "The login session has been canceled by administrator or the account has been logged elsewhere."),
    ("19", "Online time over"),
    ("SSLVPN_SOMETHING_ELSE", None),
]


def scenario_gateway_names(run):
    """Each name the gateway may send ends the session with its result, box and exit message."""
    for name, box in GATEWAY_NAMES:
        label = f"name-{name}"
        gateway = run.new_gateway()
        client = run.new_client(label, 1)
        run.connect(client, label, 1)
        gateway.command(cmd="send", name=name)
        code = client.wait_exit(30)
        boxes = [b[-1] for b in client.message_boxes()]
        say(f"  gateway sent \"{name}\": client ended with {code}, boxes {boxes}")
        run.check(boxes == ([box] if box else []), f"{label}: boxes {boxes}, expected {box}")
        exit_sent = any(t.endswith("SSLVPN_IP_EXIT") for t in gateway.requests())
        run.check(exit_sent, f"{label}: no exit message reached the gateway")
        run.check("Delay sometimes" not in client.log(), f"{label}: the session was retried")
        run.finish(client, label)


def scenario_keepalive_timeout(run):
    """A gateway that stops answering keep-alives: the session ends and is retried."""
    label = "keepalive"
    gateway = run.new_gateway({"keepalive_reply": None})
    client = run.new_client(label, 1, timing="keepalive_first_ms=300,keepalive_repeat_ms=20,"
                                             "retry_delay_divisor=100")
    run.connect(client, label, 1)
    ended = client.wait_for("No keep-alive reply from server.Client disconnected.", 30)
    run.check(ended, f"{label}: the session did not end on missing keep-alives")
    log = client.log()
    sent = log.count("Sending keep-alive")
    say(f"  {sent} keep-alives sent before the session ended")
    run.check(sent == 30, f"{label}: {sent} keep-alives sent, expected 30")
    run.check(client.wait_for("Connection established", 30, count=2), f"{label}: no reconnect")
    run.check("Delay sometimes and try again(1)!" in client.log(), f"{label}: no retry delay")
    run.check(not any(t.endswith("SSLVPN_IP_EXIT") for t in gateway.requests()),
              f"{label}: an exit message was sent for a keep-alive time-out")
    run.finish(client, label)


def scenario_address_lost(run):
    """The adapter's address disappears: the next keep-alive check ends the session."""
    label = "address-lost"
    gateway = run.new_gateway()
    client = run.new_client(label, 1, timing="keepalive_first_ms=500,retry_delay_divisor=100")
    run.connect(client, label, 1)
    ifname = client_interface(run.ns)
    run.ns.exec(run.ns.client, ["ip", "addr", "flush", "dev", ifname])
    run.check(client.wait_for("Delay sometimes and try again(1)!", 30),
              f"{label}: the session did not end when the address went")
    run.check(client.wait_for("Connection established", 60, count=2), f"{label}: no reconnect")
    run.check(not any(t.endswith("SSLVPN_IP_EXIT") for t in gateway.requests()),
              f"{label}: an exit message was sent for a vanished address")
    run.ping(label)
    run.finish(client, label)


def thread_named(pid, name):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    return int(tid)
        except OSError:
            pass
    return None


# The system calls a thread sleeps in while it waits for events (x86-64 numbers):
# poll, epoll_wait, ppoll, epoll_pwait.
WAIT_SYSCALLS = {7, 232, 271, 281}


def thread_in_wait(pid, tid, timeout):
    """Returns once the thread sleeps in a wait system call; False after the time-out."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                first = f.read().split()[:1]
        except OSError:
            return False
        if first and first[0].isdigit() and int(first[0]) in WAIT_SYSCALLS:
            return True
        time.sleep(0.002)
    return False


def scenario_crash(run):
    """A fatal signal in the session: dump, teardown, and the signal as exit code."""
    label = "crash"
    run.new_gateway()
    client = run.new_client(label, 1)
    # A production build has no sanitizer handlers; the test build's must stand aside.
    client.env["ASAN_OPTIONS"] = ("handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                                  "handle_abort=0:allow_user_segv_handler=1:detect_leaks=0")
    run.connect(client, label, 1)
    # The session is in its wait loop once packets flow; a fault in the middle of a
    # set-up step could leave a lock held that the teardown then needs (the watchdog
    # ends such a client after 20 s).
    run.ping(label)
    tid = thread_named(client.process.pid, "supervisor")
    if not run.check(tid is not None, f"{label}: no supervisor thread found"):
        return
    # Only while the thread sleeps in its wait: a signal in the middle of a TLS call
    # abandons a frame that holds the connection's lock, which the teardown needs.
    waiting = thread_in_wait(client.process.pid, tid, 20)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall(SYS_TGKILL, client.process.pid, tid, signal.SIGSEGV)
    run.check(waiting, f"{label}: the session's thread was never seen waiting")
    code = client.wait_exit(60)
    dumps = [n for n in os.listdir(client.folder) if n.endswith(".dmp")]
    say(f"  SIGSEGV on the session's thread: exit code {code}, dumps {dumps}")
    run.check(len(dumps) == 1, f"{label}: expected one dump, found {dumps}")
    run.check(f"Client terminated with unhandled exception: {int(signal.SIGSEGV)}" in client.log(),
              f"{label}: no crash line in the log")
    run.finish(client, label, expect_exit=int(signal.SIGSEGV))


def scenario_gateway_restart(run):
    """The gateway dies mid-session and comes back: the supervisor reconnects."""
    label = "restart"
    gateway = run.new_gateway()
    client = run.new_client(label, 1, timing="retry_delay_divisor=10")
    run.connect(client, label, 1)
    gateway.kill()
    run.check(client.wait_for("Delay sometimes and try again", 30), f"{label}: no retry after the gateway died")
    gateway.start()
    run.check(client.wait_for("Connection established", 60, count=2), f"{label}: no reconnect")
    run.ping(label)
    run.finish(client, label)


# A USB stick in a sysfs tree of the client's own: the host check's device control
# acts on it instead of the machine's devices.
USB_STICK_DESCRIPTORS = bytes([18, 1] + [0] * 16) + bytes([9, 2, 0x20, 0, 1, 1, 0, 0x80, 0x32]) + \
    bytes([9, 4, 0, 0, 2, 8, 6, 0x50, 0])


def fake_sysfs(client):
    root = os.path.join(client.folder, "sys")
    device = os.path.join(root, "devices", "usb1", "1-1")
    os.makedirs(device)
    with open(os.path.join(device, "descriptors"), "wb") as f:
        f.write(USB_STICK_DESCRIPTORS)
    # What the stick says it is: the record of switched-off devices keeps it.
    for name, value in (("authorized", "1"), ("idVendor", "0781"), ("idProduct", "5567"), ("serial", "4C530001")):
        with open(os.path.join(device, name), "w") as f:
            f.write(value + "\n")
    os.makedirs(os.path.join(root, "bus", "usb", "devices"))
    os.symlink(device, os.path.join(root, "bus", "usb", "devices", "1-1"))
    client.env["CORVANE_SYSFS_ROOT"] = root
    return os.path.join(device, "authorized")


# The USB key a session is bound to: a HID device of the client's sysfs tree and the
# gateway's rule naming its ids.
USB_KEY_HID_ID = "0003:0000096E:00000702"
USB_KEY_RULE = "HID\\VID_096E&amp;PID_0702"
USB_KEY_RULE_SIZE = 161
RESET_URL_EVENT = "Global\\Quorix-corvane-ResetUrlEvent"


def event_socket(client, name):
    """The socket file of a named event of the client, in its event folder."""
    leaf = f"{client.env['CORVANE_EVENT_NAMESPACE']}.{name}".replace("\\", ".").replace("/", ".")
    return os.path.join(client.env["CORVANE_EVENT_FOLDER"], leaf)


def fake_usb_key(client):
    folder = os.path.join(client.folder, "sys", "class", "hidraw", "hidraw0")
    os.makedirs(os.path.join(folder, "device"))
    with open(os.path.join(folder, "device", "uevent"), "w") as f:
        f.write(f"DRIVER=hid-generic\nHID_ID={USB_KEY_HID_ID}\nHID_NAME=Key\n")
    client.env["CORVANE_SYSFS_ROOT"] = os.path.join(client.folder, "sys")
    return folder


def scenario_usbkey_removed(run):
    """The USB key the gateway bound the session to is pulled: the client tells the outside
    program through its event and ends with 0 after a clean teardown."""
    label = "usbkey-removed"
    rule = USB_KEY_RULE.encode().ljust(USB_KEY_RULE_SIZE, b"\0").decode()
    run.new_gateway({"replies": {"SSLVPN_IP_USBKEY_INFO_REQUEST": {
        "name": "SSLVPN_IP_USBKEY_RESPONSE", "body": f"<html><body>{rule}</body></html>"}}})
    client = run.new_client(label, 1)
    key = fake_usb_key(client)
    # The outside program, run by root: it holds the event (a socket in the client's event
    # folder, under the events' namespace of the test) and reports when the event is set.
    event = event_socket(client, RESET_URL_EVENT)
    outside = run.ns.popen(run.ns.client, [sys.executable or "/usr/bin/python3", "-c", (
        "import os, socket, sys\n"
        f"os.makedirs({os.path.dirname(event)!r}, mode=0o755, exist_ok=True)\n"
        # Named through the opened folder: the full path may be longer than a socket
        # address holds.
        f"folder = os.open({os.path.dirname(event)!r}, os.O_RDONLY | os.O_DIRECTORY)\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
        f"s.bind(f'/proc/self/fd/{{folder}}/' + {os.path.basename(event)!r})\n"
        "print('ready', flush=True)\n"
        "s.settimeout(120)\n"
        "s.recv(16)\n"
        "print('set', flush=True)\n")], stdout=subprocess.PIPE, text=True)
    outside.stdout.readline()
    run.connect(client, label, 1)
    # Any device event makes the client look: the loopback device's, re-announced.
    device_event = ["sh", "-c", "echo change > /sys/class/net/lo/uevent"]
    run.ns.exec(run.ns.client, device_event)
    run.ping(label)
    run.check(client.process.poll() is None and "USB-KEY extracted" not in client.log(),
              f"{label}: the client ended while the key was still there")
    shutil.rmtree(key)
    run.ns.exec(run.ns.client, device_event)
    code = client.wait_exit(30)
    ended = client.log().count("USB-KEY extracted, sslvpn shutdown!")
    say(f"  key removed: client ended with {code}, shutdown lines {ended}")
    run.check(ended == 1, f"{label}: {ended} shutdown lines, expected 1")
    try:
        reported = outside.communicate(timeout=10)[0].split()
    except subprocess.TimeoutExpired:
        outside.kill()
        reported = []
    if os.path.exists(event):
        os.unlink(event)
    run.check("set" in reported, f"{label}: the outside program's event was not set")
    run.finish(client, label, expect_exit=0)


def read_text(path):
    with open(path) as f:
        return f.read().strip()


def scenario_host_check(run):
    """Policies the host fails and passes: a failing one is refused with the report at the
    gateway and the box for the user, and retried; a passing one connects; the periodic
    re-check ends a session once the host stops passing, and the device classes the
    policy switched off come back, at the session's end or, after a kill, at the next
    start."""
    missing = "/nonexistent/corvane-required-file"
    failing = f"1060\r\n0\r\n5|1|{missing}|;\r\n"

    label = "host-check-refused"
    gateway = run.new_gateway({"policy": failing})
    client = run.new_client(label, 1, timing="retry_delay_divisor=1000")
    fake_sysfs(client)
    say(f"== {label}: a policy that demands {missing}")
    client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
    code = client.wait_exit(120)
    reports = gateway.security_reports()
    boxes = client.message_boxes()
    log = client.log()
    say(f"  client ended with {code} after {len(reports)} sessions; reports {reports}")
    # One session and seven retries, each refused: the supervisor then gives up.
    run.check(reports == [0x2000] * 8, f"{label}: reports {reports}, expected eight of 8192")
    run.check(len(boxes) == 8 and all(b[0] == "Security check failed" and missing in b[-1] for b in boxes),
              f"{label}: boxes {boxes}")
    run.check("Delay sometimes and try again(7)!" in log, f"{label}: the session was not retried")
    run.check("SSL VPN client quit due to retry number overflow!" in log, f"{label}: no retry overflow")
    run.check("Connection established" not in log, f"{label}: the client connected")
    run.check(not any(t.endswith("SSLVPN_IP_EXIT") for t in gateway.requests()),
              f"{label}: an exit message was sent for a refused host")
    run.finish(client, label)

    label = "host-check-passed"
    gateway = run.new_gateway()
    client = run.new_client(label, 1)
    fake_sysfs(client)
    # The first alternative fails, the second passes.
    gateway.ask({"cmd": "set_policy", "policy": failing[:-2] + f"\r\n5|1|{client.folder}|;\r\n"})
    run.connect(client, label, 1)
    run.check(gateway.security_reports() == [], f"{label}: a report was sent")
    run.check(client.message_boxes() == [], f"{label}: a box was shown")
    run.ping(label)
    run.finish(client, label)

    label = "host-check-periodic"
    gateway = run.new_gateway()
    client = run.new_client(label, 1, timing="keepalive_first_ms=200,keepalive_repeat_ms=200")
    authorized = fake_sysfs(client)
    marker = os.path.join(client.folder, "marker")
    with open(marker, "w") as f:
        f.write("x")
    # Checks and re-checks every second; device word 4: USB storage off.
    gateway.ask({"cmd": "set_policy", "policy": f"111\r\n4\r\n5|1|{marker}|;\r\n"})
    run.connect(client, label, 1)
    say(f"  USB stick while connected: authorized {read_text(authorized)}")
    run.check(read_text(authorized) == "0", f"{label}: the USB stick was not switched off")
    run.check(client.wait_for("]CheckFile", 30, count=3), f"{label}: no periodic re-check")
    run.check(gateway.security_reports() == [], f"{label}: a passing re-check sent a report")
    os.unlink(marker)
    code = client.wait_exit(30)
    reports = gateway.security_reports()
    say(f"  marker removed: client ended with {code}, reports {reports}, "
        f"USB stick authorized {read_text(authorized)}")
    run.check(reports == [0x2000], f"{label}: reports {reports}, expected one of 8192")
    run.check(len(client.message_boxes()) == 1, f"{label}: boxes {client.message_boxes()}")
    run.check(any(t.endswith("SSLVPN_IP_EXIT") for t in gateway.requests()), f"{label}: no exit message")
    run.check("SSL VPN client quit normally!" in client.log(), f"{label}: the session was retried")
    run.check(read_text(authorized) == "1", f"{label}: the USB stick stayed off")
    run.finish(client, label)

    host_check_forged_name(run)

    label = "host-check-killed"
    gateway = run.new_gateway({"policy": "10300\r\n4\r\n\r\n"})
    client = run.new_client(label, 1)
    authorized = fake_sysfs(client)
    run.connect(client, label, 1)
    client.process.kill()
    client.process.wait(timeout=30)
    say(f"  killed while connected: USB stick authorized {read_text(authorized)}")
    run.check(read_text(authorized) == "0", f"{label}: the USB stick was not switched off")
    # The next start, under a policy that checks nothing, switches the stick back on
    # from the record the killed run left.
    gateway.ask({"cmd": "set_policy", "policy": "000\r\n0\r\n"})
    client.stderr.close()
    client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
    run.check(client.wait_for("Connection established", 60, count=2), f"{label}: no second session")
    say(f"  started again: USB stick authorized {read_text(authorized)}")
    run.check(read_text(authorized) == "1", f"{label}: the USB stick stayed off after the next start")
    run.finish(client, label)


# A process name the gateway's policy demands, made to forge a line of the client's log
# and to steer the terminal: an escape sequence, a bare CR with a line of its own after
# it, and a right-to-left override.
FORGED_PROCESS = "calc\x1b[2J\r[ERROR][2026-01-01 00:00:00 000]FORGED-BY-GATEWAY \u202eexe.txt"


def raw_controls(text):
    """The controls of text that steer a line: ESC, a CR that ends no line, U+202E."""
    found = []
    if "\x1b" in text:
        found.append("ESC")
    if "\u202e" in text:
        found.append("U+202E")
    if "\r" in text.replace("\r\n", ""):
        found.append("a bare CR")
    return found


def host_check_forged_name(run):
    """A policy whose process name carries an escape sequence, a bare CR with a forged
    line and a right-to-left override fails the host; its box, with no display to show
    it, goes to the terminal and to client.log escaped: no line of the log is the
    gateway's and nothing steers the terminal."""
    label = "host-check-forged-name"
    run.new_gateway({"policy": f"1060\r\n0\r\n3|1|{FORGED_PROCESS}|;\r\n"})
    client = run.new_client(label, 1, timing="retry_delay_divisor=1000")
    fake_sysfs(client)
    for name in ("CORVANE_MESSAGE_BOXES", "DISPLAY", "WAYLAND_DISPLAY"):
        client.env.pop(name, None)
    say(f"== {label}: a policy that demands the process {FORGED_PROCESS!r}")
    client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
    code = client.wait_exit(120)
    log = raw_log(os.path.join(client.folder, "client.log"))
    with open(os.path.join(client.folder, "stderr.txt"), "rb") as f:
        terminal = f.read().decode("utf-8", errors="replace")
    boxes = [line for line in log.split("\r\n") if "FORGED-BY-GATEWAY" in line]
    shown = [line for line in terminal.split("\n") if "FORGED-BY-GATEWAY" in line]
    say(f"  client ended with {code}; the box in client.log {len(boxes)} times, on the terminal {len(shown)} times")
    if boxes:
        say(f"    client.log: {boxes[0][:170]}")
    if shown:
        say(f"    terminal:   {shown[0][:170]}")
    run.check(code == 0, f"{label}: the client ended with {code}")
    run.check(boxes and all(line.startswith("[INFOR][") and "]Message box (no display, closed at once): "
                            "Security check failed: " in line and
                            "calc\\x1b[2J\\r[ERROR][2026-01-01 00:00:00 000]FORGED-BY-GATEWAY \\xe2\\x80\\xaeexe.txt"
                            in line for line in boxes),
              f"{label}: the gateway's text stands in client.log as {boxes[:2]}")
    run.check(shown and all("calc\\x1b[2J\\x0d[ERROR][2026-01-01 00:00:00 000]FORGED-BY-GATEWAY \\u202eexe.txt"
                            in line for line in shown),
              f"{label}: the gateway's text stands on the terminal as {shown[:2]}")
    for where, text in (("client.log", log), ("userlog.log", raw_log(os.path.join(client.folder, "userlog.log"))),
                        ("the terminal", terminal)):
        found = raw_controls(text)
        run.check(not found, f"{label}: {where} holds {', '.join(found)} of the gateway's")
    if code is None:
        client.process.kill()
    run.finish(client, label)


def scenario_overlap(run):
    """A resource that overlaps the client's own network: the tray gives the overlap notice
    instead of the connected balloon and shows the connected icon; the Overlapping
    Resource Information list names the resource and the network it is reached through."""
    label = "overlap"
    resources = {"action/UserResource": {"name": "SSLVPN_IP_USER_RESOURCE", "json": {
        "Result": 0, "ResourceGroups": [{"IP": [
            {"Net": "198.19.100.0", "Mask": "255.255.255.0", "access_contrl": 0},
            {"Net": "198.18.0.0", "Mask": "255.255.255.0", "access_contrl": 0}]}]}}}
    run.new_gateway({"replies": resources})
    client = run.new_client(label, 1)
    run.connect(client, label, 1)
    page = client.wait_status_page(lambda v: v.get("state") == "Connected" and v.get("tray_icon") == "100", 15)
    shown = page or client.status_page()
    say(f"  tray: icon {shown.get('tray_icon')}, balloons {shown.get('balloons')}; "
        f"overlapping resources: {shown.get('overlap')}")
    run.check(page is not None, f"{label}: the tray did not show the connected icon ({shown})")
    run.check(shown.get("balloons", "").split(",") == ["2014"],
              f"{label}: balloons {shown.get('balloons')}, expected only the overlap notice 2014")
    run.check(shown.get("overlap") == "198.18.0.0/24>198.18.1.0",
              f"{label}: overlap list {shown.get('overlap')}")
    run.ping(label)
    run.finish(client, label)


def control_send_queue(ns):
    """Bytes the client's control connection holds that the gateway has not taken."""
    out = ns.exec(ns.client, ["ss", "-tnH", "state", "established", "dst", GATEWAY_ADDRESS,
                              "dport", "=", f":{CONTROL_PORT}"], check=False).stdout
    queues = [int(line.split()[1]) for line in out.splitlines() if len(line.split()) >= 2]
    return max(queues, default=0)


def new_destinations(ns, count, first_port=20000):
    """One UDP datagram from the client's side to each of count ports behind the
    gateway: each a destination the access logs have not reported yet."""
    code = ("import socket\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            f"for port in range({first_port}, {first_port + count}):\n"
            f"    s.sendto(b'x', ('{BEHIND_GATEWAY}', port))\n")
    ns.exec(ns.client, [sys.executable or "/usr/bin/python3", "-c", code])


def reported_ports(gateway, session):
    """The ports behind the gateway, in order, whose UDP access logs the gateway read on
    the control connection of the session-th session (0 the first)."""
    tunnel_infos = [e.get("conn") for e in gateway.logged_events(containing="action/TunnelInfo")
                    if e.get("event") == "request"]
    if len(tunnel_infos) <= session:
        return []
    ports = []
    for e in gateway.logged_events(containing="SSLVPN_IP_RES_ACCESS_LOG"):
        if e.get("event") != "request" or e.get("conn") != tunnel_infos[session]:
            continue
        address, port, protocol = (e.get("body", "").rsplit("-", 2) + ["", ""])[:3]
        if address == BEHIND_GATEWAY and protocol == "17":
            ports.append(int(port))
    return ports


def scenario_stalled_control(run):
    """Access logs on, and a gateway that stops reading the control connection while
    the client has many new destinations to report: the socket buffers fill. A stop
    then still ends the client within a few seconds, with its whole teardown; and with a
    short stall limit, the write that waited for room in vain ends the session, the
    next session comes up and reports the destinations the broken one had queued."""
    logging = {"replies": {"action/TunnelInfo": {"json": {"EnableLog": 1}}}}
    # Small TCP buffers on both sides: a few dozen access logs fill them.
    sysctls = [(run.ns.gw, "net.ipv4.tcp_rmem"), (run.ns.client, "net.ipv4.tcp_wmem")]
    saved = [(ns, name, run.ns.exec(ns, ["sysctl", "-n", name]).stdout.strip()) for ns, name in sysctls]
    try:
        for ns, name in sysctls:
            run.ns.exec(ns, ["sysctl", "-qw", f"{name}=4096 4096 4096"])
        for label, timing in (("stalled-control-stop", None), ("stalled-control-limit", "control_stall_limit_ms=1000")):
            gateway = run.new_gateway(logging)
            client = run.new_client(label, 1, timing=timing)
            run.connect(client, label, 1)
            gateway.ask({"cmd": "freeze", "control_only": True})
            new_destinations(run.ns, 1000)
            full = wait_until(lambda: control_send_queue(run.ns) >= 2000, 20)
            say(f"  control connection's unsent bytes: {control_send_queue(run.ns)}")
            if not run.check(full, f"{label}: the access logs did not fill the control connection"):
                run.finish(client, label)
                continue
            if timing is None:
                # Packets keep coming while the control connection is stalled: the session
                # thread goes on waking (and looking at the control connection) meanwhile.
                pinging = run.ns.popen(run.ns.client, ["ping", "-q", "-i", "0.05", BEHIND_GATEWAY],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
                started = time.time()
                close_code = client.command("close")
                code = client.wait_exit(30)
                took = time.time() - started
                pinging.kill()
                pinging.wait(timeout=5)
                say(f"  corvane close -> {close_code}; the client ended with {code} after {took:.1f} s")
                run.check(code == 0 and took < 8, f"{label}: the stop took {took:.1f} s (exit code {code})")
                if code is None:
                    client.process.kill()
                run.finish(client, label)
            else:
                ended = client.wait_for("Delay sometimes and try again(1)!", 20)
                say(f"  the session ended on the stalled write: {ended}")
                run.check(ended, f"{label}: the session went on over the broken control connection")
                run.check(client.wait_for("Connection established", 60, count=2), f"{label}: no next session")
                run.ping(label)
                # The broken session still held many of them in its queue: the next one
                # reports those, each once and in the order they were found.
                wait_until(lambda: reported_ports(gateway, 1), 10)
                time.sleep(1)
                reported = reported_ports(gateway, 1)
                say(f"  destinations the next session reported: {len(reported)}"
                    f"{f', ports {reported[0]} to {reported[-1]}' if reported else ''}")
                run.check(reported and reported == sorted(set(reported)),
                          f"{label}: the next session reported {len(reported)} of the queued destinations")
                run.finish(client, label)
    finally:
        for ns, name, value in saved:
            run.ns.exec(ns, ["sysctl", "-qw", f"{name}={value}"])


PROFILE = "e2e1234.default-esr"
STATE_PORTS = (60203, 60315, 60427)


def seed_browser_traces(client):
    """A Firefox profile with history, a bookmark, cookies and saved logins, and
    Internet Explorer's typed addresses and cache entries, in the client's own home and
    registry store."""
    home = client.env["CORVANE_HOME_DIR"]
    profile = os.path.join(home, ".mozilla", "firefox", PROFILE)
    os.makedirs(profile)
    with open(os.path.join(home, ".mozilla", "firefox", "profiles.ini"), "w") as f:
        f.write(f"[Profile0]\nName=default-esr\nIsRelative=1\nPath={PROFILE}\nDefault=1\n")
    with sqlite3.connect(os.path.join(profile, "places.sqlite")) as db:
        db.executescript(
            "create table moz_places (id integer primary key, url text);"
            "create table moz_historyvisits (id integer primary key, place_id integer);"
            "create table moz_bookmarks (id integer primary key, fk integer);"
            f"insert into moz_places values (1, 'https://{GATEWAY_ADDRESS}:{CONTROL_PORT}/'), "
            "(2, 'http://198.19.100.80/bookmarked');"
            "insert into moz_historyvisits values (1, 1), (2, 2);"
            "insert into moz_bookmarks values (1, 2);")
    with sqlite3.connect(os.path.join(profile, "signons.sqlite")) as db:
        db.executescript("create table moz_logins (id integer primary key, hostname text);"
                         f"insert into moz_logins values (1, 'https://{GATEWAY_ADDRESS}');")
    with sqlite3.connect(os.path.join(profile, "cookies.sqlite")) as db:
        db.executescript("create table moz_cookies (id integer primary key, host text);")
    cache = os.path.join(home, ".cache", "mozilla", "firefox", PROFILE, "cache2", "entries")
    os.makedirs(cache)
    with open(os.path.join(cache, "0A1B"), "w") as f:
        f.write("cached page")
    # The store writes blanks in key names as %20.
    entries = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet%20Settings\\Cache\\Entries"
    registry = os.path.join(client.env["CORVANE_STATE_ROOT"], "registry")
    os.makedirs(registry, exist_ok=True)
    with open(os.path.join(registry, "HKEY_CURRENT_USER.reg"), "w", encoding="latin-1") as f:
        f.write("K Software\\Microsoft\\Internet Explorer\\TypedURLs\n")
        f.write(f"V url1 1 {f'https://{GATEWAY_ADDRESS}:{CONTROL_PORT}/'.encode().hex()}\n")
        for entry, url in (("gateway", f"https://{GATEWAY_ADDRESS}:{CONTROL_PORT}/sslvpn/page"),
                           ("other", "https://other.example/")):
            f.write(f"K {entries}\\{entry}\nV SourceUrlName 1 {url.encode().hex()}\n")
    return profile


def browser_traces_left(client, profile):
    """What the cleaning should have removed and what it should have kept."""
    with sqlite3.connect(os.path.join(profile, "places.sqlite")) as db:
        places = [row[0] for row in db.execute("select id from moz_places order by id")]
        visits = db.execute("select count(*) from moz_historyvisits").fetchone()[0]
    with sqlite3.connect(os.path.join(profile, "signons.sqlite")) as db:
        logins = db.execute("select count(*) from moz_logins").fetchone()[0]
    with open(os.path.join(client.env["CORVANE_STATE_ROOT"], "registry", "HKEY_CURRENT_USER.reg"),
              encoding="latin-1") as f:
        keys = [line[2:].strip() for line in f if line.startswith("K ")]
    cache = os.path.join(client.env["CORVANE_HOME_DIR"], ".cache", "mozilla", "firefox", PROFILE, "cache2")
    return {
        "places (the bookmarked one stays)": places,
        "visits": visits,
        "saved logins": logins,
        "cookies.sqlite": os.path.exists(os.path.join(profile, "cookies.sqlite")),
        "cache": os.path.exists(cache),
        "typed addresses": any(k.endswith("\\TypedURLs") for k in keys),
        "cache entries": sorted(k.rsplit("\\", 1)[-1] for k in keys if "\\Cache\\Entries\\" in k),
    }


def wait_for_block(client, state, timeout=10):
    """The status block's time and state once it shows state (it is rewritten every
    second), or as it last read."""
    deadline = time.time() + timeout
    while True:
        block = client.status_block().stdout.split()
        if block[1:] == [state] or time.time() > deadline:
            return block
        time.sleep(0.2)


def fake_browser(run, name):
    """A running process whose program file is called name (a copy of sleep)."""
    path = os.path.join(run.workdir, name)
    shutil.copy("/bin/sleep", path)
    return subprocess.Popen([path, "300"])


def scenario_state_and_traces(run):
    """The state port, the shared status block and trace cleaning in a real session and
    at its exit; then a client whose state ports are all taken works on without them."""
    label = "state"
    run.new_gateway()
    client = run.new_client(label, 1)
    client.set_tunnel_mode(1, clean_traces=True)
    profile = seed_browser_traces(client)
    run.connect(client, label, 1)

    # The session is Connected a little after it logs "Connection established".
    first = wait_for_block(client, "Connected")
    say(f"  status block: {first}")
    run.check(first[1:] == ["Connected"], f"{label}: the status block shows {first}")
    query = run.ns.exec(run.ns.client, [sys.executable or "/usr/bin/python3",
                                        os.path.join(SOURCE, "tests/e2e/state_tool.py"), "query",
                                        str(STATE_PORTS[0]), "200", "40"], check=False)
    answers = json.loads(query.stdout or "{}")
    say(f"  200 state queries, 40 at a time, on port {STATE_PORTS[0]}: {answers}")
    run.check(answers == {"Connected\\0": 200}, f"{label}: state queries answered {answers}")

    later = first
    deadline = time.time() + 10
    while later == first and time.time() < deadline:
        time.sleep(0.2)
        later = client.status_block().stdout.split()
    run.check(later[:1] != first[:1] and later[1:] == ["Connected"],
              f"{label}: the status block was not rewritten ({first} -> {later})")

    # A reader that watches the block through the exit, and a browser that runs.
    watcher = client.status_block("--watch", "--until", "Stopped", "--timeout", "120", wait=False)
    browser = fake_browser(run, "firefox")
    try:
        close_code = client.command("close")
        exit_code = client.wait_exit(60)
    finally:
        browser.kill()
        browser.wait()
    try:
        seen = watcher.communicate(timeout=30)[0].split()
    except subprocess.TimeoutExpired:
        watcher.kill()
        seen = watcher.communicate()[0].split()
    say(f"  corvane close -> {close_code}; the client ended with {exit_code}; the reader saw {seen[1::2]}")
    run.check(seen[-1:] == ["Stopped"], f"{label}: the reader did not see \"Stopped\" ({seen})")
    boxes = [b[-1] for b in client.message_boxes()]
    run.check(boxes == ["Please make sure the browser is closed before clicking the OK button."],
              f"{label}: boxes at exit {boxes}")
    left = browser_traces_left(client, profile)
    say(f"  browser traces after the exit: {left}")
    run.check(left == {"places (the bookmarked one stays)": [2], "visits": 0, "saved logins": 0,
                       "cookies.sqlite": False, "cache": False, "typed addresses": False,
                       "cache entries": ["other"]}, f"{label}: browser traces left {left}")
    log = client.log()
    run.check("[SharedMemoryManager::start]while has ended" in log, f"{label}: the status thread did not end")
    run.finish(client, label)

    label = "state-ports-taken"
    holder = run.ns.popen(run.ns.client, [sys.executable or "/usr/bin/python3",
                                          os.path.join(SOURCE, "tests/e2e/state_tool.py"), "hold",
                                          *map(str, STATE_PORTS)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        run.check(holder.stdout.readline().strip() == "ready", f"{label}: the ports could not be held")
        client = run.new_client(label, 1)
        run.connect(client, label, 1)
        run.ping(label)
        run.check("create socket err!" in client.log(), f"{label}: no log line for the taken ports")
        block = wait_for_block(client, "Connected")
        run.check(block[1:] == ["Connected"], f"{label}: the status block shows {block}")
        run.finish(client, label)
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
# The user at the desktop for whom sudo started the client (tests/support/other_user.h's
# kDesktopUser).
DESKTOP_USER = 64012
# /dev/null: a descriptor of it is nobody's secret.
DEV_NULL = os.stat("/dev/null").st_rdev


def proc_text(pid, name):
    try:
        with open(f"/proc/{pid}/{name}") as f:
            return f.read()
    except OSError:
        return ""


def process_start(pid):
    """When a process started, in seconds of CLOCK_BOOTTIME; None once it is gone."""
    fields = proc_text(pid, "stat").rpartition(")")[2].split()
    # starttime is the 22nd field of stat, the 20th after the name's closing bracket.
    return int(fields[19]) / os.sysconf("SC_CLK_TCK") if len(fields) > 19 else None


def open_descriptors(pid):
    """The descriptors a process holds: (number, what it leads to, its file's status)."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return
    for name in names:
        path = f"/proc/{pid}/fd/{name}"
        try:
            yield int(name), os.readlink(path), os.stat(path)
        except OSError:
            continue


def held_descriptors(pid):
    """What a process holds: descriptor -> (what it leads to, its file's identity)."""
    held = {}
    for fd, target, st in open_descriptors(pid):
        identity = None if stat.S_ISCHR(st.st_mode) and st.st_rdev == DEV_NULL else (st.st_dev, st.st_ino)
        held[fd] = (target, identity)
    return held


def process_state(pid):
    """A process's state letter ("R", "S", "T", ...); "" once it is gone."""
    return proc_text(pid, "stat").rpartition(")")[2][1:2]


def desktop_users_processes(netns):
    """The desktop user's processes in the network namespace netns (its identity)."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        uids = next((line.split()[1:3] for line in proc_text(name, "status").splitlines()
                     if line.startswith("Uid:")), [])
        try:
            if uids == [str(DESKTOP_USER)] * 2 and os.readlink(f"/proc/{name}/ns/net") == netns:
                yield int(name)
        except OSError:
            continue


class DesktopUserWatch:
    """What the desktop user does to every process of the client that takes their ids:
    it is stopped as soon as it is theirs (by the client's test stop right after its ids
    changed, or else by this watch's SIGSTOP), and what it holds then is noted beside what
    the client holds at that moment. Then it goes on, or stays stopped while hold() says
    so (or holding, from the start): everything, or the first program caught before its
    exec."""

    def __init__(self, client, home, hold_first_program=False, holding=False):
        self.client = client
        self.home = home
        self.netns = os.readlink(f"/proc/{client.process.pid}/ns/net")
        self.seen = {}  # pid -> "go" or "held"
        self.caught = []  # (pid, kind, what it held, what the client held)
        self.holding = holding
        self.hold_first_program = hold_first_program
        self.lock = threading.Lock()
        self.last_seen = time.time()  # when a process of the user's was last there
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def hold(self, everything):
        with self.lock:
            self.holding = everything

    def settled(self):
        """Whether a held program was caught and has gone since, and no process of the
        user's has been there for a while: the client has nothing of theirs on its way."""
        with self.lock:
            caught_any = any(self.seen.get(c[0]) == "held" for c in self.caught)
            quiet = time.time() - self.last_seen > USER_QUIET_SECONDS
        return caught_any and quiet

    def held(self, kind=None):
        with self.lock:
            return [c for c in self.caught if self.seen.get(c[0]) == "held" and (kind is None or c[1] == kind)]

    def users_processes(self):
        return desktop_users_processes(self.netns)

    def watch(self):
        while not self.done.is_set():
            for pid in self.users_processes():
                with self.lock:
                    self.last_seen = time.time()
                with self.lock:
                    policy = self.seen.get(pid)
                if policy == "go" and process_state(pid) == "T":
                    os.kill(pid, signal.SIGCONT)  # it stopped itself after this watch's stop
                if policy is not None:
                    continue
                if process_state(pid) != "T":
                    try:
                        os.kill(pid, signal.SIGSTOP)
                    except ProcessLookupError:
                        continue
                    if not wait_until(lambda: process_state(pid) in ("T", ""), 1, 0.001) or not process_state(pid):
                        continue
                fields = proc_text(pid, "stat").rpartition(")")[2].split()
                held = held_descriptors(pid)
                try:
                    exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
                except OSError:
                    exe = "?"
                # A piece of work is the client's child; a program its grandchild.
                work = len(fields) > 1 and int(fields[1]) == self.client.process.pid
                kind = ("work" if work else "program") + f" ({exe})"
                with self.lock:
                    keep = self.holding or (kind == "program (corvane)" and self.hold_first_program)
                    if kind == "program (corvane)" and self.hold_first_program:
                        self.hold_first_program = False
                    self.seen[pid] = "held" if keep else "go"
                    self.caught.append((pid, kind, held, held_descriptors(self.client.process.pid)))
                if not keep:
                    os.kill(pid, signal.SIGCONT)
            time.sleep(0.002)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=10)
        for pid in self.users_processes():
            os.kill(pid, signal.SIGKILL)

    def problems(self, first=0):
        """What the caught processes (from the first-th on) held of the client's. One may
        hold its standard three when they are not the client's, the one socket or pipe
        it reports on, and what it opened itself in the user's home."""
        found = []
        with self.lock:
            caught = self.caught[first:]
        for pid, kind, held, client in caught:
            clients = {identity for target, identity in client.values() if identity}
            report = None
            theirs = []
            for fd, (target, identity) in sorted(held.items()):
                if fd > 2 and report is None and target.split(":")[0] in ("socket", "pipe"):
                    report = fd
                    continue
                users_own = target.startswith(self.home + "/")
                if identity in clients or not users_own and (
                        target == "/dev/net/tun" or target.startswith("anon_inode:") or
                        target.startswith(self.client.folder + "/")):
                    theirs.append(f"{fd} -> {os.path.basename(target) if target.startswith('/tmp/') else target}")
            if theirs:
                shown = sorted((t for t in theirs if "anon_inode" not in t), key=lambda t: "/dev/net/tun" not in t)[:8]
                found.append(f"{kind} {pid} held {len(theirs)} descriptors of the client's ({', '.join(shown)}, ...)")
        return found


def seed_users_firefox(home):
    """A Firefox profile with history and cookies in the user's home."""
    profile = os.path.join(home, ".mozilla", "firefox", PROFILE)
    os.makedirs(profile)
    with open(os.path.join(home, ".mozilla", "firefox", "profiles.ini"), "w") as f:
        f.write(f"[Profile0]\nName=default-esr\nIsRelative=1\nPath={PROFILE}\nDefault=1\n")
    with sqlite3.connect(os.path.join(profile, "places.sqlite")) as db:
        db.executescript("create table moz_places (id integer primary key, url text);"
                         "create table moz_historyvisits (id integer primary key, place_id integer);"
                         f"insert into moz_places values (1, 'https://{GATEWAY_ADDRESS}:{CONTROL_PORT}/');"
                         "insert into moz_historyvisits values (1, 1);")
    with sqlite3.connect(os.path.join(profile, "cookies.sqlite")) as db:
        db.executescript("create table moz_cookies (id integer primary key, host text);")
    return profile


# What the client gives a piece of work done as the desktop user (kDesktopUserWorkMs).
USER_WORK_SECONDS = 30
# A wait for the page, which ends once the client has nothing of the user's on its way
# (no process of theirs there for this long) or has opened it; the whole wait only
# keeps a test whose client went astray from running for ever.
USER_QUIET_SECONDS = 5
PAGE_OPENING_SECONDS = 300


def desktop_user_client(run, label, gateway=None):
    """A client as sudo starts it for the user at the desktop, who has a Firefox profile
    in their home and their own programs that open the page: the client, the user's
    home, their profile and the account file to remove at the end. gateway: the
    simulator's settings beyond the defaults."""
    run.new_gateway(gateway)
    # Keep-alives from the first second on: they show the session thread at work.
    client = run.new_client(label, 1, timing="keepalive_first_ms=500")
    client.set_tunnel_mode(1, clean_traces=True)
    # The user's account, seen by the client's namespace alone ("ip netns exec" puts the
    # files of /etc/netns/<namespace> over /etc's), and their home.
    home = os.path.join(client.folder, "user-home")
    os.makedirs(home)
    profile = seed_users_firefox(home)
    passwd = os.path.join(os.path.dirname(run.ns.resolv_conf()), "passwd")
    with open("/etc/passwd") as f:
        accounts = f.read()
    with open(passwd, "w") as f:
        f.write(accounts + f"corvane-desktop:x:{DESKTOP_USER}:{DESKTOP_USER}::{home}:/bin/sh\n")
    # The user's programs that open the page: each notes who runs it and what it opened.
    bin_folder = os.path.join(client.folder, "bin")
    os.makedirs(bin_folder)
    for name in ("xdg-open", "x-www-browser"):
        with open(os.path.join(bin_folder, name), "w") as f:
            f.write(f'#!/bin/sh\necho "$(id -u) $1" > "$HOME/opened-by-{name}"\n')
        os.chmod(os.path.join(bin_folder, name), 0o755)
    for folder in (run.workdir, client.folder):
        os.chmod(folder, 0o711)
    subprocess.run(["chown", "-R", f"{DESKTOP_USER}:{DESKTOP_USER}", home], check=True)
    os.chmod(home, 0o700)
    del client.env["CORVANE_HOME_DIR"]
    client.env.update(SUDO_UID=str(DESKTOP_USER), CORVANE_DESKTOP_USER_STOP="1",
                      PATH=f"{bin_folder}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    return client, home, profile, passwd


def scenario_desktop_user(run):
    """The client as sudo starts it for the user at the desktop: the gateway's page opens
    as that user and their Firefox traces are cleaned as them at the exit. The user stops
    every process of the client's that takes their ids as soon as it is theirs: none
    holds anything of the client's; the tunnel's traffic, keep-alives included, passes
    from the set-up on while the user holds the page's opening; a second "close" ends an
    exit whose cleaning the user holds, within seconds, with the settings saved; a
    program held before its exec is ended, so the adapter is free for the next session."""
    label = "desktop-user"
    client, home, profile, passwd = desktop_user_client(run, label)
    watches = []
    try:
        # The user holds every process of theirs from the moment its ids change, the
        # page's writing first: the traffic waits on none of them.
        run.connect(client, label, 1, open_type=1)
        connected = time.time()
        watch = DesktopUserWatch(client, home, holding=True)
        watches.append(watch)
        # The writing starts with the session; the client ends it at its own limit.
        page_held = wait_until(lambda: watch.held("work (corvane)"), USER_WORK_SECONDS)
        run.check(page_held, f"{label}: the user held no writing of the page")
        writing = [c[0] for c in watch.held("work (corvane)")][:1]

        def still_held():
            return bool(writing) and process_state(writing[0]) == "T"
        # Traffic that waited on the held writing would pass only once the client gave it
        # up: a ping and a keep-alive while it is still held show that none waits.
        run.ping(label)
        kept_alive = wait_until(lambda: "Keep-alive received" in client.log() or not still_held(),
                                USER_WORK_SECONDS) and "Keep-alive received" in client.log()
        held_throughout = still_held()
        say(f"  with the page's writing held ({bool(page_held)}): a ping and a keep-alive "
            f"{time.time() - connected:.1f} s after the set-up, the writing still held: {held_throughout}")
        run.check(kept_alive and held_throughout,
                  f"{label}: the traffic waited on the user's held processes (keep-alive {kept_alive}, "
                  f"the writing still held {held_throughout})")

        # The exit: the user holds the cleaning as soon as it is theirs; a second close.
        first_close = client.command("close")
        held = wait_until(lambda: len(watch.held("work (corvane)")) > 1, 60)
        run.check(held, f"{label}: no cleaning was held at the exit")
        cleaning = watch.held("work (corvane)")[-1][0] if held else None
        cleaning_started = process_start(cleaning) if cleaning else None
        second_close = client.command("close")
        code = client.wait_exit(60)
        ended = time.clock_gettime(time.CLOCK_BOOTTIME)
        # Without the second close the exit would wait for the cleaning's own limit.
        took = ended - cleaning_started if cleaning_started is not None else None
        say(f"  corvane close -> {first_close}; the cleaning held: {bool(held)}; close again -> {second_close}; "
            f"the client ended with {code} {took and round(took, 1)} s after the cleaning began")
        run.check(code == 0 and took is not None and took < CLEANING_LIMIT_SECONDS,
                  f"{label}: the exit ended with {code} {took} s after the cleaning began, not cut short")
        log = client.log()
        run.check("Client exited: 0" in log, f"{label}: no \"Client exited: 0\" in the log")
        run.check(f"Hostname={GATEWAY_ADDRESS}" in (read_text_file(os.path.join(client.folder, "sslvpn.ini")) or ""),
                  f"{label}: the exit did not save the settings")
        block = client.status_block().stdout.split()
        run.check(block[1:] == ["Stopped"], f"{label}: the status block shows {block}")
        run.check(all(not os.path.exists(f"/proc/{c[0]}") for c in watch.held()),
                  f"{label}: a held process outlived the client")
        client.stderr.close()
        watch.stop()
        for problem in watch.problems():
            run.check(False, f"{label}: {problem}")

        # The next session opens the adapter. The user holds the first program that
        # would open the page, before its exec: it is ended and the page opens through
        # the next. The exit cleans the user's traces as them.
        again = label + "-again"
        run.connect(client, again, 1, open_type=1)
        watch = DesktopUserWatch(client, home, hold_first_program=True)
        watches.append(watch)
        run.ping(again)
        opened = os.path.join(home, "opened-by-x-www-browser")
        # The client ends the held program at its own limit and starts the next: the wait
        # lasts while either is on its way, and ends once the client has none left.
        page_opened = wait_until(lambda: os.path.exists(opened) or watch.settled(), PAGE_OPENING_SECONDS) and \
            os.path.exists(opened)
        run.check(page_opened, f"{again}: the page was not opened after its first program was held "
                               f"(caught: {[c[1] for c in watch.caught]}; the log: "
                               f"{[l for l in client.log().splitlines() if 'ShellExecute' in l or 'page' in l]})")
        shown = read_text_file(opened) or ""
        page = shown.split()[-1] if shown.split() else ""
        say(f"  the page opened by the user's browser: {shown.strip()}; held programs: "
            f"{[c[1] for c in watch.held('program (corvane)')]}")
        run.check(shown.split()[:1] == [str(DESKTOP_USER)] and page.startswith(home + "/") and
                  os.path.exists(page) and os.stat(page).st_uid == DESKTOP_USER,
                  f"{again}: the page did not open as the desktop user ({shown.strip()})")
        held_program = [c[0] for c in watch.held("program (corvane)")]
        run.check(len(held_program) == 1 and wait_until(lambda: not os.path.exists(f"/proc/{held_program[0]}"), 30),
                  f"{again}: the program held before its exec was not ended ({held_program})")
        run.finish(client, again)
        run.check(not os.path.exists(os.path.join(profile, "cookies.sqlite")),
                  f"{label}: the user's Firefox traces were not cleaned at the exit")
        caught = [c for w in watches for c in w.caught]
        kinds = sorted({c[1] for c in caught})
        say(f"  processes that took the user's ids, caught stopped: {len(caught)} ({', '.join(kinds)})")
        run.check({"work (corvane)", "program (corvane)"} <= set(kinds),
                  f"{label}: not every kind of process was caught ({kinds})")
        for problem in watch.problems():
            run.check(False, f"{label}: {problem}")
    finally:
        for watch in watches:
            watch.stop()
        os.unlink(passwd)


# What the exit waits for the desktop user's cleaning at most (README, Security): its
# limit, and the wait for a killed cleaning process.
CLEANING_LIMIT_SECONDS = 10
KILLED_WORK_SECONDS = 2
# The exit's own steps around it (the session's teardown, the settings, the final
# steps), with room for the sanitizer builds.
EXIT_STEPS_SECONDS = 8


def other_users_firefox(run):
    """A program called firefox that another local user runs (a copy of sleep)."""
    folder = os.path.join(run.workdir, "other-user-bin")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "firefox")
    shutil.copy("/bin/sleep", path)
    os.chmod(path, 0o755)
    return subprocess.Popen([path, "600"], user=OTHER_USER, group=OTHER_USER, extra_groups=[])


def scenario_desktop_user_exit(run):
    """No other user holds the exit of a client that sudo started for the user at the
    desktop: while another user runs a program called firefox, the exit asks nothing
    (that browser holds none of the desktop user's files), and while the desktop user
    holds every process of the client's that takes their ids, one "close" ends the
    client within the cleaning's limit with the host as it was; the next session opens
    the adapter, and its exit cleans the user's traces without a question."""
    label = "desktop-user-exit"
    client, home, profile, passwd = desktop_user_client(run, label)
    watch = None
    browser = other_users_firefox(run)
    try:
        run.connect(client, label, 1)
        watch = DesktopUserWatch(client, home)
        run.ping(label)

        # The exit, with the desktop user holding everything of theirs: one close.
        watch.hold(True)
        asked = time.time()
        close_code = client.command("close")
        code = client.wait_exit(CLEANING_LIMIT_SECONDS + KILLED_WORK_SECONDS + EXIT_STEPS_SECONDS + 60)
        took = time.time() - asked
        held = [c[1] for c in watch.held()]
        say(f"  another user's firefox runs; corvane close -> {close_code}; processes held: {held}; "
            f"the client ended with {code} {took:.1f} s later")
        run.check(browser.poll() is None, f"{label}: the other user's firefox did not run through the exit")
        run.check("work (corvane)" in held, f"{label}: no cleaning was held at the exit")
        boxes = [b[-1] for b in client.message_boxes()]
        run.check(boxes == [], f"{label}: the exit asked about another user's browser: {boxes}")
        bound = CLEANING_LIMIT_SECONDS + KILLED_WORK_SECONDS + EXIT_STEPS_SECONDS
        run.check(code == 0 and took < bound,
                  f"{label}: the exit ended with {code} {took:.1f} s after the close (bound {bound} s)")
        log = client.log()
        run.check("CleanFirefoxTraces: the cleaning as the desktop user failed or did not end" in log,
                  f"{label}: the held cleaning was not given up")
        run.check("Client exited: 0" in log, f"{label}: no \"Client exited: 0\" in the log")
        block = client.status_block().stdout.split()
        run.check(block[1:] == ["Stopped"], f"{label}: the status block shows {block}")
        for problem in compare_state(client.before, host_state(run.ns, client)):
            run.check(False, f"{label}: {problem}")
        for report in client.sanitizer_reports():
            run.check(False, f"{label}: {report}")
        run.check(all(not os.path.exists(f"/proc/{c[0]}") for c in watch.held()),
                  f"{label}: a held process outlived the client")
        run.check(os.path.exists(os.path.join(profile, "cookies.sqlite")), f"{label}: the held cleaning cleaned")
        watch.hold(False)
        client.stderr.close()
        for problem in watch.problems():
            run.check(False, f"{label}: {problem}")

        # The next session opens the adapter; its exit cleans as the user, unasked.
        run.connect(client, label + "-again", 1)
        run.ping(label + "-again")
        run.finish(client, label + "-again")
        run.check(client.message_boxes() == [], f"{label}: the next exit asked {client.message_boxes()}")
        run.check(not os.path.exists(os.path.join(profile, "cookies.sqlite")),
                  f"{label}: the user's Firefox traces were not cleaned at the next exit")
    finally:
        browser.kill()
        browser.wait()
        if watch:
            watch.stop()
        os.unlink(passwd)


DRIVER_CHOOSER = "corvane-chooser"


def process_ids(pid):
    """A process's real and effective user and group ids: {"Uid": [real, effective], "Gid": [...]}."""
    return {line[:3]: line.split()[1:3] for line in proc_text(pid, "status").splitlines()
            if line.startswith(("Uid:", "Gid:"))}


def child_running(parent, program):
    """A child of parent's that runs program (its file's name), or None."""
    for name in os.listdir("/proc"):
        fields = proc_text(name, "stat").rpartition(")")[2].split() if name.isdigit() else []
        try:
            if len(fields) > 1 and int(fields[1]) == parent and \
                    os.path.basename(os.readlink(f"/proc/{name}/exe")) == program:
                return int(name)
        except OSError:
            continue
    return None


def folders_read(pid):
    """What a process holds to read folders: its open directories and the watches of its
    inotify descriptors."""
    held = set()
    for fd, target, st in open_descriptors(pid):
        if stat.S_ISDIR(st.st_mode):
            held.add(f"folder {target}")
        elif target == "anon_inode:inotify":
            watches = [l for l in proc_text(pid, f"fdinfo/{fd}").splitlines() if l.startswith("inotify wd:")]
            if watches:
                held.add(f"inotify with {len(watches)} watches")
    return held


def tree_listing(folder):
    """Every path under folder."""
    return sorted(os.path.join(d, n) for d, dirs, files in os.walk(folder) for n in dirs + files)


def scenario_driver_save_as_user(run):
    """The USB-KEY tab's driver link, clicked through the UI script in a client that sudo
    started for the user at the desktop: the save dialog comes up as a process of that
    user's (a child of the client's, which holds nothing of the client's from the moment
    its ids change), the client's own threads read no folder while it is up, and the
    user's cancel leaves nothing behind: no download, no file, no folder, no process. The
    link then takes the next click."""
    label = "driver-save-as-user"
    installer, trust = login_gateway_installer(run)
    client, home, profile, passwd = desktop_user_client(run, label, login_gateway(installer))
    shots = screenshot_folder(run)
    script = use_login_dialogs(client, trust,
                               "wait 167\n"
                               f"set 1093 https://{GATEWAY_ADDRESS}:{CONTROL_PORT}\n"
                               "click 1\n"
                               "wait 168\n"
                               "select 1094 2\n"
                               f"grab {shots}/login-usbkey.png\n"
                               "click 1101\n"
                               "click 1101\n")
    # The desktop's display: the client's windows and the user's dialog draw offscreen here.
    client.env["DISPLAY"] = ":99"
    temp = client.env["CORVANE_TEMP_DIR"]
    watch = None
    say(f"== {label}: corvane (no arguments) for the desktop user; the USB-KEY tab's driver link, twice")
    try:
        client.start()
        # Once the client runs in its namespace, the user stops each process of theirs.
        run.check(client.wait_for("SSLVPN Client started", 30), f"{label}: the client did not start")
        watch = DesktopUserWatch(client, home)
        home_before = tree_listing(home)
        for attempt in ("first", "next"):
            up = wait_until(lambda: child_running(client.process.pid, DRIVER_CHOOSER), 120)
            dialog = child_running(client.process.pid, DRIVER_CHOOSER)
            if not run.check(up and dialog, f"{label}: no save dialog came up at the {attempt} click "
                                            f"(script: {script_steps(script)})"):
                break
            ids = process_ids(dialog)
            # While the user looks at the dialog, the client's threads read no folder.
            read = set()
            for _ in range(20):
                read |= folders_read(client.process.pid)
                time.sleep(0.1)
            run.check(ids == {"Uid": [str(DESKTOP_USER)] * 2, "Gid": [str(DESKTOP_USER)] * 2},
                      f"{label}: the save dialog does not run as the desktop user: {ids}")
            # The user cancels: the dialog goes, and nothing else happens.
            os.kill(dialog, signal.SIGTERM)
            gone = wait_until(lambda: not os.path.exists(f"/proc/{dialog}"), 10)
            time.sleep(1)
            run.check(gone, f"{label}: the cancelled dialog stayed")
            # What the client holds for itself all along (its event folder) is no reading.
            read -= folders_read(client.process.pid)
            say(f"  {attempt} click: the save dialog was process {dialog}, ids {ids}; "
                f"what the client read meanwhile: {sorted(read) or 'nothing'}")
            run.check(not read, f"{label}: the client read folders while the dialog was up: {sorted(read)}")
            log = client.log()
            run.check("DownloadDriverThreadProc" not in log, f"{label}: a cancel started the download")
            run.check(not any("USBKey" in t for t in run.gateway.requests()),
                      f"{label}: a cancel asked the gateway for the driver")
            run.check(not [n for n in os.listdir(temp) if n.startswith("driver-")],
                      f"{label}: a cancel left a download folder: {os.listdir(temp)}")
            run.check(tree_listing(home) == home_before,
                      f"{label}: a cancel changed the user's home: "
                      f"{sorted(set(tree_listing(home)) ^ set(home_before))}")
        steps = script_steps(script)
        run.check(steps[-2:] == ["done click 1101", "done click 1101"],
                  f"{label}: the link did not take both clicks: {steps}")
        close_code, exit_code = client.stop()
        say(f"  corvane close -> {close_code}; the client ended with {exit_code}")
        run.check(exit_code == 0 and "Client exited: 0" in client.log(),
                  f"{label}: the client ended with {exit_code}")
        run.check(not list(watch.users_processes()), f"{label}: a process of the user's outlived the client")
        for problem in watch.problems():
            run.check(False, f"{label}: {problem}")
        for report in client.sanitizer_reports():
            run.check(False, f"{label}: {report}")
    finally:
        if watch:
            watch.stop()
        if client.process and client.process.poll() is None:
            client.stop()
        os.unlink(passwd)


# What the exit waits for at most beside its own steps: the session's teardown waits for
# the page's opening (README, Security), then the cleaning and its killed process.
PAGE_TEARDOWN_SECONDS = 3
EXIT_BOUND_SECONDS = PAGE_TEARDOWN_SECONDS + CLEANING_LIMIT_SECONDS + KILLED_WORK_SECONDS + EXIT_STEPS_SECONDS


def waits_in_fuse(pid, tid=None):
    """Whether a process (or one of its threads) waits for a FUSE file system's answer:
    at first interruptibly, uninterruptibly (state D) once a signal came."""
    where = f"task/{tid}/" if tid else ""
    wchan = proc_text(pid, where + "wchan")
    return proc_text(pid, where + "stat").rpartition(")")[2][1:2] == "D" or \
        "fuse" in wchan or wchan == "request_wait_answer"


def threads_in_fuse(pid):
    """The threads of a process that wait for a FUSE file system's answer."""
    try:
        return [int(tid) for tid in os.listdir(f"/proc/{pid}/task") if waits_in_fuse(pid, tid)]
    except OSError:
        return []


def held_exit(run, client, label, wrapper, bound, checks):
    """A session started through wrapper (the user's file systems that never answer), with
    the gateway's page to open; checks(client) while it runs, then one "close": the
    seconds it took the client to end (the client is ended by force once the file
    systems go, when it had not by bound + 30 s)."""
    pidfile = wrapper[-1]
    server = None
    try:
        run.connect(client, label, 1, open_type=1, wrapper=wrapper)
        server = int(read_text_file(pidfile) or "0") or None
        checks(client)
        asked = time.time()
        close_code = client.command("close")
        code = client.wait_exit(bound + 30)
        took = time.time() - asked
        say(f"  corvane close -> {close_code}; the client ended with {code} {took:.1f} s later (bound {bound} s)")
        run.check(code == 0 and took < bound,
                  f"{label}: the exit ended with {code} {took:.1f} s after the close (bound {bound} s)")
        if code is not None:
            run.check("Client exited: 0" in client.log(), f"{label}: no \"Client exited: 0\" in the log")
            for problem in compare_state(client.before, host_state(run.ns, client)):
                run.check(False, f"{label}: {problem}")
            for report in client.sanitizer_reports():
                run.check(False, f"{label}: {report}")
        return took
    finally:
        # The file systems' server goes: whatever waited there goes on.
        if server:
            os.kill(server, signal.SIGKILL)
        if client.process.poll() is None and not (server and client.wait_exit(30) is not None):
            client.process.kill()
            client.process.wait()
        client.stderr.close()
        os.unlink(pidfile)


def scenario_runtime_folder_hold(run):
    """The desktop user's runtime folder is a file system of theirs that never answers,
    open to everyone (allow_other), in a client that sudo started for them: the session
    opens the gateway's page, whose programs look for the runtime folder and its bus as
    the user, and wait there; no thread of the client's does (none is left waiting
    uninterruptibly when it is ended), the tunnel carries pings and keep-alives, and one
    "close" ends the client within the exit's bound with the host as it was. In the next
    session the user's ~/.cache never answers either: the page's writing and the exit's
    trace cleaning wait there, and the exit waits for each no longer than its limit."""
    label = "runtime-folder-hold"
    client, home, profile, passwd = desktop_user_client(run, label)
    del client.env["CORVANE_DESKTOP_USER_STOP"]
    fuse = [sys.executable or "/usr/bin/python3", os.path.join(SOURCE, "tests/e2e/stalling_fuse.py")]
    pidfile = os.path.join(client.folder, "stalling-fuse.pid")

    def traffic_passes(client):
        netns = os.readlink(f"/proc/{client.process.pid}/ns/net")
        held = wait_until(lambda: any(waits_in_fuse(p) for p in desktop_users_processes(netns)), 30)
        run.ping(label)
        kept_alive = client.wait_for("Keep-alive received", 10)
        waiting = threads_in_fuse(client.process.pid)
        say(f"  the user's program waits in their file system: {held}; the client's threads waiting there: "
            f"{waiting or 'none'}; keep-alive {kept_alive}")
        run.check(held, f"{label}: no program of the user's waited in their runtime folder")
        run.check(not waiting, f"{label}: threads of the client's wait in the user's file system: {waiting}")
        run.check(kept_alive, f"{label}: no keep-alive while the user's file system held the page's opening")

    def page_held(client):
        netns = os.readlink(f"/proc/{client.process.pid}/ns/net")
        run.check(wait_until(lambda: any(waits_in_fuse(p) for p in desktop_users_processes(netns)), 30),
                  f"{label}: the page's writing did not wait in the user's ~/.cache")
        run.ping(label + "-cache")

    try:
        held_exit(run, client, label, fuse + [str(DESKTOP_USER), pidfile], EXIT_BOUND_SECONDS, traffic_passes)
        # The page's writing and the cleaning wait in ~/.cache: the exit waits for the
        # opening its teardown stops, then for the cleaning, each within its limit.
        cache = os.path.join(home, ".cache")
        took = held_exit(run, client, label + "-cache",
                         fuse + ["--also", cache, str(DESKTOP_USER), pidfile], EXIT_BOUND_SECONDS, page_held)
        log = client.log()
        run.check("CleanFirefoxTraces: the cleaning as the desktop user failed or did not end" in log,
                  f"{label}: the cleaning was not held in ~/.cache")
        say(f"  the exit with the page's opening and the cleaning held: {took:.1f} s")
    finally:
        os.unlink(passwd)


# More datagrams than the packet ring has slots, sent as fast as the socket takes them.
BURST_PACKETS = 5000
BURST_SIZE = 1200
BURST_PORT = 9000
BURST_IDLE_SECONDS = 10
# Queues of the two TUN devices that hold a whole burst: the kernel drops what does not
# fit while the reader is busy, which would be no fault of the tunnel.
BURST_TX_QUEUE = 10000
# Towards the client nothing holds a burst back: the UDP tunnel has no flow control, and
# what its socket buffer (2,990,080 bytes, about 1,300 datagrams of this size) cannot
# hold while a slowed client (the sanitizer builds) catches up is dropped by the kernel,
# no fault of the tunnel. The downward burst stays this many datagrams ahead of the
# receiver; upwards it goes unchecked, through the 2,048 slots of the packet ring.
BURST_DOWN_WINDOW = 768


def udp_drops(run, ns):
    """Datagrams the kernel of namespace ns dropped at full socket buffers so far."""
    lines = [l.split() for l in run.ns.exec(ns, ["cat", "/proc/net/snmp"]).stdout.splitlines()
             if l.startswith("Udp:")]
    return int(dict(zip(lines[0], lines[1]))["RcvbufErrors"]) if len(lines) == 2 else 0


def burst(run, label, sender_ns, receiver_ns, address, window=None):
    """One burst from sender_ns to address in receiver_ns; the receiver's report, with
    the datagrams each namespace's kernel dropped at full socket buffers meanwhile."""
    tool = os.path.join(SOURCE, "tests/e2e/burst_tool.py")
    python = sys.executable or "/usr/bin/python3"
    progress = os.path.join(run.workdir, f"{label}-progress")
    paced = [str(window), progress, str(BURST_IDLE_SECONDS)] if window else []
    drops_before = {ns: udp_drops(run, ns) for ns in (run.ns.client, run.ns.gw)}
    receiver = run.ns.popen(receiver_ns, [python, tool, "receive", address, str(BURST_PORT),
                                          str(BURST_PACKETS), str(BURST_SIZE), str(BURST_IDLE_SECONDS)] +
                            paced[1:2], stdout=subprocess.PIPE, text=True)
    try:
        if receiver.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{label}: the burst receiver did not start")
        run.ns.exec(sender_ns, [python, tool, "send", address, str(BURST_PORT), str(BURST_PACKETS),
                                str(BURST_SIZE)] + paced, timeout=120)
        report = json.loads(receiver.stdout.readline() or "{}")
    finally:
        receiver.kill()
        receiver.wait(timeout=5)
    report["socket_drops"] = {side: udp_drops(run, ns) - drops_before[ns]
                              for side, ns in (("client", run.ns.client), ("gateway", run.ns.gw))}
    return report


def scenario_burst(run):
    """A burst larger than the packet ring through each tunnel, both ways: every
    datagram arrives once, in order and intact."""
    for mode, label in ((1, "burst-udp"), (2, "burst-tcp")):
        run.new_gateway()
        client = run.new_client(label, mode)
        run.connect(client, label, mode)
        ifname = client_interface(run.ns)
        run.ns.exec(run.ns.client, ["ip", "link", "set", "dev", ifname, "txqueuelen", str(BURST_TX_QUEUE)])
        run.ns.exec(run.ns.gw, ["ip", "link", "set", "dev", "gwtun0", "txqueuelen", str(BURST_TX_QUEUE)])
        for direction, sender_ns, receiver_ns, address, window in (
                ("up", run.ns.client, run.ns.gw, BEHIND_GATEWAY, None),
                ("down", run.ns.gw, run.ns.client, VIRTUAL_ADDRESS, BURST_DOWN_WINDOW)):
            report = burst(run, f"{label}-{direction}", sender_ns, receiver_ns, address, window)
            say(f"  {direction}: {BURST_PACKETS} datagrams of {BURST_SIZE} bytes -> {report}")
            run.check(report.get("received") == BURST_PACKETS and report.get("missing") == 0 and
                      report.get("duplicates") == 0 and report.get("out_of_order") == 0 and
                      report.get("corrupt") == 0,
                      f"{label} {direction}: the burst did not arrive whole, once and in order: {report}")
        run.finish(client, label)


# A TCP connection's worth of data each way through the tunnel.
STREAM_BYTES = 1 << 20
STREAM_PORT = 9100
# A transfer that makes no progress for this long has stalled (the sanitizer builds
# carry a megabyte in a few seconds).
STREAM_IDLE_SECONDS = 30
FRAGMENT_TABLE = "cvfragments"
# The outer IPv4 and UDP headers, and what the protection adds around a packet: the
# header (SPI, sequence, IV), the CBC padding with its two trailer bytes, the MAC.
OUTER_IPV4_UDP = 28


def protected_datagram(packet):
    return (packet + 17) // 16 * 16 + 24 + 12


def expected_adapter_mtu(link_mtu):
    """The largest packet whose protected datagram fits the link, as the wire layout
    gives it (at most 1500)."""
    packet = 1500
    while protected_datagram(packet) + OUTER_IPV4_UDP > link_mtu:
        packet -= 1
    return packet


# nftables rules that drop every IPv4 or IPv6 fragment, with a counter.
DROP_FRAGMENTS = "ip frag-off & 0x3fff != 0 counter drop; ip6 nexthdr ipv6-frag counter drop;"


def nft_packets(ns, namespace, table):
    """The packets the counters of an nftables netdev table in a namespace have seen."""
    out = ns.exec(namespace, ["nft", "list", "table", "netdev", table]).stdout.split()
    return sum(int(out[i + 1]) for i, word in enumerate(out[:-1]) if word == "packets")


def drop_fragments(run, on):
    """A netfilter table on the gateway's veth that drops every IP fragment passing it,
    either way, or its removal."""
    if not on:
        run.ns.exec(run.ns.gw, ["nft", "delete", "table", "netdev", FRAGMENT_TABLE], check=False)
        return
    dev = run.ns.veth_gw
    rules = (f"table netdev {FRAGMENT_TABLE} {{\n"
             f"  chain ingress {{ type filter hook ingress device \"{dev}\" priority 0; {DROP_FRAGMENTS} }}\n"
             f"  chain egress {{ type filter hook egress device \"{dev}\" priority 0; {DROP_FRAGMENTS} }}\n}}\n")
    run.ns.exec(run.ns.gw, ["nft", "-f", "-"], input=rules)


def fragments_dropped(run):
    return nft_packets(run.ns, run.ns.gw, FRAGMENT_TABLE)


def ip_counter(run, ns, name):
    """A counter of the kernel's IP statistics (/proc/net/snmp) in namespace ns."""
    lines = [l.split() for l in run.ns.exec(ns, ["cat", "/proc/net/snmp"]).stdout.splitlines()
             if l.startswith("Ip:")]
    return int(dict(zip(lines[0], lines[1]))[name])


def link_mtu(run, ns, ifname):
    words = run.ns.exec(ns, ["ip", "-o", "link", "show", "dev", ifname]).stdout.split()
    return int(words[words.index("mtu") + 1])


def set_veth_mtu(run, mtu):
    for ns, dev in ((run.ns.gw, run.ns.veth_gw), (run.ns.client, run.ns.veth_client)):
        run.ns.exec(ns, ["ip", "link", "set", "dev", dev, "mtu", str(mtu)])


def stream_through(run, label, sender_ns, receiver_ns, address, idle=STREAM_IDLE_SECONDS):
    """STREAM_BYTES through one TCP connection from sender_ns to address in receiver_ns:
    the receiver's report, with the sender's exit code and complaint. Either side gives up
    when nothing moves for idle seconds."""
    tool = os.path.join(SOURCE, "tests/e2e/stream_tool.py")
    python = sys.executable or "/usr/bin/python3"
    args = [address, str(STREAM_PORT), str(STREAM_BYTES), str(idle)]
    receiver = run.ns.popen(receiver_ns, [python, tool, "receive"] + args, stdout=subprocess.PIPE, text=True)
    try:
        if receiver.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{label}: the stream receiver did not start")
        sent = run.ns.exec(sender_ns, [python, tool, "send"] + args, check=False, timeout=4 * idle)
        report = json.loads(receiver.stdout.readline() or "{}")
    finally:
        receiver.kill()
        receiver.wait(timeout=5)
    report["sender"] = sent.returncode
    if sent.stderr.strip():
        report["sender_said"] = sent.stderr.strip()
    return report


def whole_streams_without_fragments(run, label):
    """A megabyte up and one down, each in one TCP connection: both arrive whole, and
    the client's kernel creates no IP fragment meanwhile."""
    for direction, sender_ns, receiver_ns, address in (("up", run.ns.client, run.ns.gw, BEHIND_GATEWAY),
                                                       ("down", run.ns.gw, run.ns.client, VIRTUAL_ADDRESS)):
        created = ip_counter(run, run.ns.client, "FragCreates")
        report = stream_through(run, f"{label}-{direction}", sender_ns, receiver_ns, address)
        created = ip_counter(run, run.ns.client, "FragCreates") - created
        say(f"  {direction}: {STREAM_BYTES} bytes in one TCP connection -> {report}; "
            f"fragments the client created: {created}, dropped at the gateway so far: {fragments_dropped(run)}")
        run.check(report.get("received") == STREAM_BYTES and not report.get("corrupt") and report["sender"] == 0,
                  f"{label} {direction}: the stream did not arrive whole: {report}")
        run.check(created == 0, f"{label} {direction}: the client created {created} IP fragments")


def scenario_fragments_dropped(run):
    """A network that drops IP fragments (a rule on the gateway's veth): the UDP tunnel
    gives the adapter the MTU at which its datagrams stay whole, so a megabyte crosses
    it in one TCP connection each way and the client's kernel fragments nothing; the
    same over a 1400-byte link. A reconnect that opens the TCP tunnel instead gives the
    adapter 1500 back."""
    if shutil.which("nft") is None:
        run.check(False, "fragments: nft is missing (scripts/setup installs nftables)")
        return
    drop_fragments(run, True)
    try:
        for mtu in (1500, 1400):
            label = f"fragments-dropped-{mtu}"
            set_veth_mtu(run, mtu)
            gateway = run.new_gateway()
            # Automatic mode: UDP first, TCP when the UDP ports stay silent.
            client = run.new_client(label, 3, timing="udp_sync_wait_ms=300,retry_delay_divisor=100")
            kind = run.connect(client, label, 3)
            run.check(kind == "vpn_tunnel_udp", f"{label}: connected over {kind}, expected vpn_tunnel_udp")
            ifname = client_interface(run.ns)
            expected = expected_adapter_mtu(mtu)
            adapter = link_mtu(run, run.ns.client, ifname)
            say(f"  link MTU {mtu}: the adapter's MTU is {adapter}, expected {expected}")
            run.check(adapter == expected, f"{label}: adapter MTU {adapter}, expected {expected}")
            line = f"Tap device MTU is {expected} for vpn_tunnel_udp, path MTU to {GATEWAY_ADDRESS} is {mtu}"
            run.check(logged(client.log(), line), f"{label}: no log line \"{line}\"")
            whole_streams_without_fragments(run, label)
            if mtu == 1500:
                say("  the UDP ports fall silent and the gateway drops the session")
                earlier = client.log()
                gateway.ask({"cmd": "set_udp", "answer": [False, False]})
                gateway.ask({"cmd": "close", "control_only": True})
                connected = client.wait_for("Connection established", 90, count=2)
                later = client.log()[len(earlier):]
                run.check(connected and "create success by vpn_tunnel_tcp" in later,
                          f"{label}: the reconnect did not open the TCP tunnel")
                adapter = link_mtu(run, run.ns.client, ifname)
                say(f"  reconnected over {'TCP' if 'vpn_tunnel_tcp' in later else 'UDP'}: the adapter's MTU is {adapter}")
                run.check(adapter == 1500, f"{label}: adapter MTU {adapter} over TCP, expected 1500")
                whole_streams_without_fragments(run, f"{label}-tcp")
            run.finish(client, label)
    finally:
        drop_fragments(run, False)
        set_veth_mtu(run, 1500)


# Paths with a narrow link beyond the first hop. The client's own link and the
# gateway's stay at 1500 unless the narrow link is one of them; the routers drop every
# IP fragment that reaches or leaves them, so nothing fragmented ever arrives, and in a
# black hole they never tell anyone that a packet was too big.
CLIENT_LINK_ADDRESS = "198.18.2.2"
CLIENT_LINK_ROUTER = "198.18.2.1"
GATEWAY_LINK_ROUTER = "198.18.0.254"
MIDDLE_LINK = ("198.18.3.1", "198.18.3.2")
ROUTER_TABLE = "cvrouter"
# How soon after the set-up, or after the path narrowed, a new TCP connection must carry
# a megabyte each way: first hop beyond the client, and the narrow link in the middle.
NARROW_WINDOW_SECONDS = {"path": 30, "middle": 60}
# An attempt that makes no progress for this long is given up, and a new one started.
NARROW_ATTEMPT_IDLE_SECONDS = 8


class RouterNamespaces(Namespaces):
    """client -1500- router [-N- router] -1500- gateway, each a namespace of its own.

    `shape` "path": one router, the narrow link is the router's link to the gateway;
    "middle": two routers, the narrow link joins them, so both ends see 1500 links and
    announce an MSS of 1460."""

    def __init__(self, shape):
        super().__init__()
        tag = f"{os.getpid() % 100000}"
        self.shape = shape
        self.routers = [f"cvr1{tag}"] + ([f"cvr2{tag}"] if shape == "middle" else [])
        # Router-side ends: of the client's link, of the gateway's link, of the middle link.
        self.router_client_end = f"cra{tag}"
        self.router_gateway_end = f"crg{tag}"
        self.middle_ends = (f"crm{tag}", f"crn{tag}")

    def narrow_link(self):
        """The two ends of the link that narrows: (namespace, device) pairs."""
        if self.shape == "middle":
            return [(self.routers[0], self.middle_ends[0]), (self.routers[1], self.middle_ends[1])]
        return [(self.routers[-1], self.router_gateway_end), (self.gw, self.veth_gw)]

    def router_devices(self):
        devices = [(self.routers[0], self.router_client_end), (self.routers[-1], self.router_gateway_end)]
        if self.shape == "middle":
            devices += [(self.routers[0], self.middle_ends[0]), (self.routers[1], self.middle_ends[1])]
        return devices

    def _link(self, a_ns, a_dev, b_ns, b_dev):
        run(["ip", "link", "add", a_dev, "type", "veth", "peer", "name", b_dev])
        run(["ip", "link", "set", a_dev, "netns", a_ns])
        run(["ip", "link", "set", b_dev, "netns", b_ns])

    def _address(self, ns, dev, address):
        self.exec(ns, ["ip", "addr", "add", f"{address}/24", "dev", dev])
        self.exec(ns, ["ip", "link", "set", dev, "up"])

    def create(self):
        for ns in [self.gw, self.client] + self.routers:
            run(["ip", "netns", "add", ns])
            self.exec(ns, ["ip", "link", "set", "lo", "up"])
            self.exec(ns, ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"], check=False)
        os.makedirs(os.path.dirname(self.resolv_conf()), exist_ok=True)
        with open(self.resolv_conf(), "w") as f:
            f.write(HOST_RESOLV_CONF)
        first, last = self.routers[0], self.routers[-1]
        self._link(self.client, self.veth_client, first, self.router_client_end)
        self._link(self.gw, self.veth_gw, last, self.router_gateway_end)
        self._address(self.client, self.veth_client, CLIENT_LINK_ADDRESS)
        self._address(first, self.router_client_end, CLIENT_LINK_ROUTER)
        self._address(self.gw, self.veth_gw, GATEWAY_ADDRESS)
        self._address(last, self.router_gateway_end, GATEWAY_LINK_ROUTER)
        self.exec(self.client, ["ip", "route", "add", "default", "via", CLIENT_LINK_ROUTER])
        self.exec(self.gw, ["ip", "route", "add", "default", "via", GATEWAY_LINK_ROUTER])
        if self.shape == "middle":
            self._link(first, self.middle_ends[0], last, self.middle_ends[1])
            self._address(first, self.middle_ends[0], MIDDLE_LINK[0])
            self._address(last, self.middle_ends[1], MIDDLE_LINK[1])
            self.exec(first, ["ip", "route", "add", "198.18.0.0/24", "via", MIDDLE_LINK[1]])
            self.exec(last, ["ip", "route", "add", "198.18.2.0/24", "via", MIDDLE_LINK[0]])
        for router in self.routers:
            self.exec(router, ["sysctl", "-qw", "net.ipv4.ip_forward=1"])
            self.exec(router, ["nft", "-f", "-"], input=self._router_rules(router))

    def _router_rules(self, router):
        """Every fragment that reaches or leaves the router is dropped (its own included,
        so it never fragments), and a set `icmp_too_big_dropped` decides whether it tells
        the sender that a packet was too big."""
        drop = DROP_FRAGMENTS
        chains = []
        for i, (ns, dev) in enumerate(self.router_devices()):
            if ns != router:
                continue
            chains.append(f"  chain in{i} {{ type filter hook ingress device \"{dev}\" priority 0; {drop} }}")
            chains.append(f"  chain out{i} {{ type filter hook egress device \"{dev}\" priority 0; {drop} }}")
        return (f"table netdev {ROUTER_TABLE} {{\n" + "\n".join(chains) + "\n}\n"
                f"table inet {ROUTER_TABLE} {{\n"
                "  chain output { type filter hook output priority 0; }\n}\n")

    def black_hole(self, on):
        """Whether the routers keep quiet about packets too big for the narrow link."""
        for router in self.routers:
            self.exec(router, ["nft", "flush", "chain", "inet", ROUTER_TABLE, "output"])
            if on:
                self.exec(router, ["nft", "add", "rule", "inet", ROUTER_TABLE, "output",
                                   "icmp", "type", "destination-unreachable", "icmp", "code", "frag-needed",
                                   "counter", "drop"])
                self.exec(router, ["nft", "add", "rule", "inet", ROUTER_TABLE, "output",
                                   "icmpv6", "type", "packet-too-big", "counter", "drop"])

    def set_narrow_mtu(self, mtu):
        for ns, dev in self.narrow_link():
            self.exec(ns, ["ip", "link", "set", "dev", dev, "mtu", str(mtu)])

    def forget_learnt_path_mtus(self):
        """Each case starts with hosts that have learnt nothing about the path from an
        earlier one."""
        for ns in [self.client, self.gw] + self.routers:
            self.exec(ns, ["ip", "-4", "route", "flush", "cache"])

    def fragments_dropped(self):
        return sum(nft_packets(self, router, ROUTER_TABLE) for router in self.routers)

    def pass_fragments(self):
        """The routers forward fragments from now on (their counts start again)."""
        for router in self.routers:
            self.exec(router, ["nft", "flush", "table", "netdev", ROUTER_TABLE])

    def destroy(self):
        for router in self.routers:
            subprocess.run(["ip", "netns", "del", router], capture_output=True)
        super().destroy()


def stream_both_ways(run, label, idle, down_first=False):
    """A megabyte up and one down, each in a new TCP connection (the download first when
    asked); the reports."""
    reports = {}
    ways = [("up", run.ns.client, run.ns.gw, BEHIND_GATEWAY), ("down", run.ns.gw, run.ns.client, VIRTUAL_ADDRESS)]
    for direction, sender_ns, receiver_ns, address in (ways[::-1] if down_first else ways):
        report = stream_through(run, f"{label}-{direction}", sender_ns, receiver_ns, address, idle=idle)
        reports[direction] = report
        if not (report.get("received") == STREAM_BYTES and not report.get("corrupt") and report["sender"] == 0):
            break
    return reports


def whole(reports):
    return all(r.get("received") == STREAM_BYTES and not r.get("corrupt") and r.get("sender") == 0
               for r in reports.values()) and len(reports) == 2


def streams_within(run, label, since, window, down_first=False):
    """New TCP connections, one after another, until one carries a megabyte each way; the
    last may start no later than window seconds after since. Whether one did."""
    attempt = 0
    while True:
        attempt += 1
        started = time.time() - since
        reports = stream_both_ways(run, label, NARROW_ATTEMPT_IDLE_SECONDS, down_first)
        summary = ", ".join(f"{d} {r.get('received')} bytes" for d, r in reports.items())
        say(f"  attempt {attempt}, {started:.1f} s after the change: {summary}")
        if whole(reports):
            return True
        if time.time() - since > window:
            return run.check(False, f"{label}: no new TCP connection carried a megabyte each way within "
                                    f"{window} s: {reports}")


def ping_at_adapter_mtu(run, label, ifname):
    """`ping -M do` of the adapter's MTU reaches the host behind the gateway."""
    mtu = link_mtu(run, run.ns.client, ifname)
    ping = run.ns.exec(run.ns.client, ["ping", "-M", "do", "-s", str(mtu - 28), "-c", "3", "-i", "0.3",
                                       "-W", "3", BEHIND_GATEWAY], check=False)
    lines = ping.stdout.strip().splitlines()
    say(f"  ping -M do -s {mtu - 28} (adapter MTU {mtu}): {lines[-2] if len(lines) >= 2 else ping.stderr.strip()}")
    run.check(ping.returncode == 0, f"{label}: ping -M do at the adapter's MTU {mtu} did not get through")


# Each case: whether the routers send ICMP, whether the path is narrow from the start
# (else it narrows once the session is up), the narrow link's MTU.
NARROW_CASES = [(icmp, start, mtu) for mtu in (1400, 1280) for start in (True, False) for icmp in (True, False)]


def narrow_case(run, shape, mode, icmp, start, mtu):
    kind = {1: "udp", 2: "tcp"}[mode]
    label = f"narrow-{shape}-{kind}-{'icmp' if icmp else 'blackhole'}-{'start' if start else 'mid'}-{mtu}"
    say(f"== {label}")
    run.ns.forget_learnt_path_mtus()
    run.ns.black_hole(not icmp)
    run.ns.set_narrow_mtu(mtu if start else 1500)
    if start and icmp:
        # The kernel learns the path's MTU before the client starts: the session must not
        # lose it when it adds its own route to the gateway.
        learnt = run.ns.exec(run.ns.client, ["ping", "-M", "do", "-s", "1472", "-c", "2", "-W", "1",
                                             GATEWAY_ADDRESS], check=False)
        route = run.ns.exec(run.ns.client, ["ip", "route", "get", GATEWAY_ADDRESS]).stdout.split()
        say(f"  before the start: ping -M do -s 1472 -> exit {learnt.returncode}; "
            f"route to the gateway {' '.join(route)}")
    run.new_gateway()
    client = run.new_client(label, mode, timing="retry_delay_divisor=100")
    created = ip_counter(run, run.ns.client, "FragCreates")
    run.connect(client, label, mode)
    ifname = client_interface(run.ns)
    since = time.time()
    if not start:
        run.ping(label)
        run.ns.set_narrow_mtu(mtu)
        since = time.time()
        say(f"  the narrow link goes from 1500 to {mtu}")
    # After a narrowing the download goes first: nothing the client sends then is large,
    # so only the gateway's full-size segments are lost. From the start, the upload does.
    streams_within(run, label, since, NARROW_WINDOW_SECONDS[shape], down_first=not start)
    if mode == 1:
        # Connections opened before the search sized the path fit it from their SYN on;
        # the adapter's own size follows within the window.
        fits = expected_adapter_mtu(mtu)
        run.check(wait_until(lambda: link_mtu(run, run.ns.client, ifname) <= fits,
                             max(0.0, since + NARROW_WINDOW_SECONDS[shape] - time.time()) + 1),
                  f"{label}: the adapter stayed above {fits} for the whole window")
    ping_at_adapter_mtu(run, label, ifname)
    if icmp and not start:
        # A second start, on a path the kernel has learnt by now.
        code, exit_code = client.stop()
        say(f"  corvane close -> {code}, the client ended with {exit_code}; a second start")
        client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
        if run.check(client.wait_for("Connection established", 60, count=2), f"{label}: the second start did not connect"):
            streams_within(run, f"{label}-second-start", time.time(), NARROW_WINDOW_SECONDS[shape])
            ping_at_adapter_mtu(run, f"{label}-second-start", client_interface(run.ns))
    created = ip_counter(run, run.ns.client, "FragCreates") - created
    say(f"  adapter MTU {link_mtu(run, run.ns.client, ifname)}; fragments the client created: {created}, "
        f"dropped by the routers: {run.ns.fragments_dropped()}")
    run.check(created == 0, f"{label}: the client created {created} IP fragments")
    changes = [l.split("]", 1)[1] for l in client.log().splitlines()
               if "Tap device MTU" in l or "segment size" in l or "the download stalls" in l]
    for line in changes[-6:]:
        say(f"    log: {line}")
    run.finish(client, label)


def narrow_scenario(shape, mode, cases):
    def body(run):
        for case in cases:
            narrow_case(run, shape, mode, *case)
    return router_scenario(shape, body)


def router_scenario(shape, body):
    """A scenario in the router namespaces of the narrow paths (RouterNamespaces)."""
    def scenario(run):
        if shutil.which("nft") is None:
            run.check(False, "router namespaces: nft is missing (scripts/setup installs nftables)")
            return
        run.ns.destroy()
        run.ns = RouterNamespaces(shape)
        run.ns.create()
        body(run)
    return scenario


SILENT_TARGET_TABLE = "cvsilent"
# The TCP data tunnel's segment sizes below its first step (a path of 1400).
SIZES_BELOW_FIRST_STEP = (1240, 984, 536)


def logged_segment_sizes(log):
    """The TCP data tunnel's segment sizes in log, in order (0: the path's own)."""
    sizes = []
    for line in log.splitlines():
        if "TCP segment size is " not in line or " for vpn_tunnel_tcp " not in line:
            continue
        word = line.split("TCP segment size is ", 1)[1].split()[0]
        sizes.append(int(word) if word.isdigit() else 0)
    return sizes


def download_probe_targets(log):
    prefix = "Download probes of vpn_tunnel_tcp go to "
    return [line.split(prefix, 1)[1].strip() for line in log.splitlines() if prefix in line]


def scenario_silent_target_tcp(run):
    """A healthy path through a router; the TCP data tunnel's download probe target stops
    answering echoes while the user pings it (packets nobody answers): one stall verdict
    at most, no segment size below the first step and the size back where it was, another
    target chosen, and a megabyte each way passes."""
    label = "silent-target-tcp"
    run.ns.forget_learnt_path_mtus()
    run.ns.black_hole(False)
    run.ns.set_narrow_mtu(1500)
    run.new_gateway()
    client = run.new_client(label, 2, timing="retry_delay_divisor=100")
    run.connect(client, label, 2)
    run.ping(label)
    if not run.check(wait_until(lambda: download_probe_targets(client.log()), 15),
                     f"{label}: no download probe target was chosen"):
        return
    target = download_probe_targets(client.log())[0]
    rules = (f"table inet {SILENT_TARGET_TABLE} {{\n chain echoes {{\n"
             f"  type filter hook input priority 0;\n"
             f"  iifname \"gwtun0\" ip daddr {target} icmp type echo-request counter drop\n }}\n}}\n")
    run.ns.exec(run.ns.gw, ["nft", "-f", "-"], input=rules)
    say(f"  the probe target {target} stops answering echoes; the user pings it for 30 s")
    earlier = client.log()
    ping = run.ns.exec(run.ns.client, ["ping", "-c", "60", "-i", "0.5", "-W", "1", target], check=False)
    for line in ping.stdout.strip().splitlines()[-2:]:
        say(f"    {line}")
    log = client.log()[len(earlier):]
    stalls = log.count("the download stalls")
    sizes = logged_segment_sizes(log)
    targets = download_probe_targets(log)
    reopens = log.count("Vpn tunnel reconnect success")
    say(f"  stall verdicts {stalls}, segment sizes {sizes}, targets chosen again {targets}, data connections "
        f"opened again {reopens}")
    for line in [l.split("]", 1)[1] for l in log.splitlines() if "segment size" in l or "echo reply" in l][-6:]:
        say(f"    log: {line}")
    run.check(stalls <= 1, f"{label}: {stalls} stall verdicts for a silent target")
    run.check(not any(size in SIZES_BELOW_FIRST_STEP for size in sizes),
              f"{label}: segment sizes {sizes} went below the first step")
    run.check(not sizes or sizes[-1] == 0, f"{label}: the segment size stayed at {sizes[-1:]}, not the path's own")
    run.check(reopens <= 2, f"{label}: the data connection was opened again {reopens} times")
    run.check(stalls == 0 or f"from {target}, nothing held before it: the target is silent" in log,
              f"{label}: the stall verdict was not found to be a silent target")
    run.check(any(t != target for t in targets) or "No download probe target answers" in log,
              f"{label}: no other target was chosen")
    streams_within(run, label, time.time(), NARROW_WINDOW_SECONDS["path"])
    run.ns.exec(run.ns.gw, ["nft", "delete", "table", "inet", SILENT_TARGET_TABLE], check=False)
    run.finish(client, label)


# A black hole in the middle of the path at the set-up, below every size the first steps
# fit: the certificate flights of the control connection, of the certificate read and of
# the data connection are lost until their segments are small enough.
BLACK_HOLE_SETUP_MTU = 1000


def scenario_black_hole_middle_setup(run):
    """A black hole of 1000 in the middle of the path from the start: the session sets
    up over TCP, where a megabyte each way passes within 60 s of the client's start, and
    over UDP, where the set-up and a small ping are asked (the UDP data path's own sizes
    are the UDP tunnel's)."""
    for mode in (2, 1):
        kind = {1: "udp", 2: "tcp"}[mode]
        label = f"black-hole-middle-setup-{kind}"
        say(f"== {label}")
        run.ns.forget_learnt_path_mtus()
        run.ns.black_hole(True)
        run.ns.set_narrow_mtu(BLACK_HOLE_SETUP_MTU)
        run.new_gateway()
        client = run.new_client(label, mode, timing="retry_delay_divisor=100")
        started = time.time()
        run.connect(client, label, mode)
        say(f"  set up {time.time() - started:.1f} s after the start")
        for line in [l.split("]", 1)[1] for l in client.log().splitlines() if "segment size" in l][-8:]:
            say(f"    log: {line}")
        log = client.log()
        run.check("SSL handshake failed" not in log, f"{label}: a handshake failed")
        run.ping(label)
        if mode == 2:
            # Counted from the client's start: the set-up's steps take their part.
            streams_within(run, label, started, NARROW_WINDOW_SECONDS["middle"])
        run.finish(client, label)
    run.ns.black_hole(False)
    run.ns.set_narrow_mtu(1500)


# A gateway that answers each TLS handshake this late: the client's hello is taken, and
# nothing comes back for longer than a handshake waits before it tries a smaller size.
SLOW_GATEWAY_MS = 4500
# Each case of the slow gateway: how late it answers (ms), the tunnel mode, the most
# connections it may take before the set-up, and the set-up's bound in seconds from the
# client's start. The certificate read's handshake meets the gateway first: the
# session's own handshakes are given the time it took.
SLOW_GATEWAY_CASES = [(SLOW_GATEWAY_MS, 1, 4, 12), (SLOW_GATEWAY_MS, 2, 4, 18), (10000, 1, 5, 25), (20000, 1, 5, 45)]


def last_segment_sizes(log):
    """The last segment size logged for each connection name ("the certificate read",
    "control connection", "vpn_tunnel_tcp"): its number, or 0 for the path's own."""
    sizes = {}
    for line in log.splitlines():
        if "TCP segment size is " not in line or " for " not in line:
            continue
        rest = line.split("TCP segment size is ", 1)[1]
        word = rest.split()[0]
        name = rest.split(" for ", 1)[1].rsplit(" to ", 1)[0]
        sizes[name] = int(word) if word.isdigit() else 0
    return sizes


def slow_setup(run, label, mode, overrides, host=GATEWAY_ADDRESS, timing=None):
    """A session set up against a gateway of overrides that answers its handshakes late:
    (the client, the seconds from its start to "Connection established", the TCP
    connections the gateway accepted, the handshakes it finished). The segment sizes
    taken must all be the path's own, none learnt; no handshake may fail, and the
    terminal may not say that the gateway cannot be reached or does not answer."""
    kind = {1: "udp", 2: "tcp"}[mode]
    gateway = run.new_gateway(overrides)
    client = run.new_client(label, mode, timing=timing)
    started = time.time()
    connected_kind = run.connect(client, label, mode, host=host)
    took = time.time() - started
    run.check(connected_kind == f"vpn_tunnel_{kind}", f"{label}: connected over {connected_kind}")
    accepted = (gateway.ask({"cmd": "tls_accepts"}) or {}).get("accepted", -1)
    handshakes = len(list(gateway.logged_events(containing='"event": "connected"')))
    log = client.log()
    sizes = last_segment_sizes(log)
    say(f"  set up {took:.1f} s after the start; {handshakes} handshakes, {accepted} connections "
        f"({accepted - handshakes} extra); last segment sizes {sizes}")
    for line in [l.split("]", 1)[1] for l in log.splitlines() if "segment size" in l][-8:]:
        say(f"    log: {line}")
    run.check("cause learnt" not in log, f"{label}: a segment size was learnt from a slow gateway")
    run.check(all(size == 0 for size in sizes.values()), f"{label}: segment sizes {sizes} below the path's own")
    run.check("SSL handshake failed" not in log, f"{label}: a handshake failed")
    return client, took, accepted, handshakes


def gateway_not_reached_lines(client):
    """What the terminal said of a gateway it could not reach, or that did not answer."""
    return [l for l in client.terminal().splitlines() if "cannot reach the gateway" in l or "does not answer" in l]


def scenario_slow_gateway(run):
    """A gateway that answers each TLS handshake late on a healthy path (4.5 s over UDP
    and TCP tunnels, 10 s and 20 s over UDP): the set-up takes about the handshakes'
    waits, the connections beside the waiting ones stay few (the session's handshakes
    wait as long as the certificate read's took before they try one), no segment size
    is taken below the path's own (none learnt for later connections), and the terminal
    says nothing of a gateway it cannot reach."""
    for late, mode, most, within in SLOW_GATEWAY_CASES:
        kind = {1: "udp", 2: "tcp"}[mode]
        label = f"slow-gateway-{kind}-{late / 1000:g}s"
        say(f"== {label}")
        client, took, accepted, handshakes = slow_setup(run, label, mode, {"tls": {"handshake_delay_ms": late}})
        run.check(0 < handshakes <= accepted <= most,
                  f"{label}: {accepted} connections for {handshakes} handshakes, at most {most} expected")
        run.check(took <= within, f"{label}: the set-up took {took:.1f} s, more than {within} s")
        lines = gateway_not_reached_lines(client)
        run.check(not lines, f"{label}: the terminal said {lines}")
        run.ping(label)
        run.finish(client, label)


LIMIT_TABLE = "cvlimit"


def limit_connections_per_source(run, limit):
    """The gateway's control port takes at most `limit` connections from one source
    address at a time (a firewall's limit; a full accept queue during a mass reconnect
    does the same): the SYNs of further ones are dropped. Every connection the client
    tries is kept in a set, by its source port, so that they are counted."""
    rules = (f"table inet {LIMIT_TABLE} {{\n"
             "  set tried { type ipv4_addr . inet_service; flags dynamic; }\n"
             "  set sources { type ipv4_addr; flags dynamic; }\n"
             "  chain input {\n    type filter hook input priority 0;\n"
             f"    tcp dport {CONTROL_PORT} tcp flags & (syn | ack) == syn add @tried {{ ip saddr . tcp sport }}\n"
             f"    tcp dport {CONTROL_PORT} ct state new add @sources {{ ip saddr ct count over {limit} }} "
             "counter drop\n  }\n}\n")
    run.ns.exec(run.ns.gw, ["nft", "-f", "-"], input=rules)


def connections_tried(run):
    """The TCP connections the client tried to the control port (limit_connections_per_source)."""
    listing = run.ns.exec(run.ns.gw, ["nft", "-j", "list", "set", "inet", LIMIT_TABLE, "tried"]).stdout
    for item in json.loads(listing).get("nftables", []):
        if "set" in item:
            return len(item["set"].get("elem", []))
    return 0


def scenario_gateway_connection_limit(run):
    """A gateway 4.5 s late that takes one connection per source address at a time (two
    over the TCP tunnel), a limit nft keeps in its namespace: the first connection's
    answer is read while the connect beside it waits in vain, the session's handshakes
    wait for the gateway as long as the certificate read's took, and the session comes up
    with few connections tried and nothing said on the terminal of a gateway that cannot
    be reached."""
    if shutil.which("nft") is None:
        run.check(False, "gateway-connection-limit: nft is missing (scripts/setup installs nftables)")
        return
    # mode, connections per source, most connections tried, set-up bound (s)
    for mode, limit, most, within in ((1, 1, 4, 12), (2, 2, 5, 20)):
        kind = {1: "udp", 2: "tcp"}[mode]
        label = f"connection-limit-{kind}"
        say(f"== {label}: {limit} connection(s) per source, the gateway {SLOW_GATEWAY_MS / 1000:g} s late")
        limit_connections_per_source(run, limit)
        try:
            client, took, _, handshakes = slow_setup(run, label, mode, {"tls": {"handshake_delay_ms": SLOW_GATEWAY_MS}})
            tried = connections_tried(run)
            say(f"  connections tried: {tried}")
            run.check(handshakes <= tried <= most, f"{label}: {tried} connections tried, at most {most} expected")
            run.check(took <= within, f"{label}: the set-up took {took:.1f} s, more than {within} s")
            lines = gateway_not_reached_lines(client)
            run.check(not lines, f"{label}: the terminal said {lines}")
            run.ping(label)
            run.finish(client, label)
        finally:
            run.ns.exec(run.ns.gw, ["nft", "delete", "table", "inet", LIMIT_TABLE], check=False)


# A farm's rotating name: each lookup gives the next of its addresses, the gateway and a
# node that is down (an address nobody holds on the gateway's link).
FARM_NAME = "farm.corvane.test"
DOWN_NODE = "198.18.0.77"
# The client namespace's own name server for it, on its loopback.
FARM_NAME_SERVER = "127.0.0.53"


def scenario_gateway_farm_name(run):
    """A gateway name that resolves in turn to the gateway, 4.5 s late, and to a node
    that is down: each attempt looks the name up once and every connection of its
    handshake dials that address, so the session's addresses are those of the connection
    that carries it; an attempt that met the down node fails as one attempt and the
    next sets up over UDP, the tunnel and the route going to the gateway."""
    label = "farm-name"
    say(f"== {label}: {FARM_NAME} resolves in turn to {GATEWAY_ADDRESS} and {DOWN_NODE}")
    folder = os.path.dirname(run.ns.resolv_conf())
    resolver = run.ns.popen(run.ns.client, [sys.executable or "/usr/bin/python3",
                                            os.path.join(SOURCE, "tests/e2e/dns_tool.py"), "serve", FARM_NAME_SERVER,
                                            f"{FARM_NAME}={GATEWAY_ADDRESS},{DOWN_NODE}"],
                            stdout=subprocess.PIPE, text=True)
    resolver.stdout.readline()
    nsswitch = os.path.join(folder, "nsswitch.conf")
    with open(nsswitch, "w") as f:
        f.write("hosts: files dns\n")
    with open(run.ns.resolv_conf(), "w") as f:
        f.write(f"nameserver {FARM_NAME_SERVER}\noptions attempts:1 timeout:2\n")
    try:
        client, took, _, _ = slow_setup(run, label, 1, {"tls": {"handshake_delay_ms": SLOW_GATEWAY_MS}},
                                        host=FARM_NAME, timing="retry_delay_divisor=10")
        log = client.log()
        attempts = log.count("Connecting to server...")
        say(f"  set up in attempt {attempts}; UDP tunnel to {GATEWAY_ADDRESS}: "
            f"{f'Vpn data tunnel create success by vpn_tunnel_udp' in log}")
        run.ping(label)
        run.finish(client, label)
    finally:
        with open(run.ns.resolv_conf(), "w") as f:
            f.write(HOST_RESOLV_CONF)
        os.unlink(nsswitch)
        resolver.kill()
        resolver.wait(timeout=5)


# A farm behind one address whose first connections meet busy nodes, this late; every
# later one meets a node that answers at once.
BUSY_NODE_MS = 20000
BUSY_NODES = 4


def scenario_gateway_farm_busy_nodes(run):
    """A farm behind one address whose first four connections meet busy nodes, 20 s
    late, and every later one a node that answers at once, over UDP and TCP tunnels: the
    connections beside the first were busy too, and the first connection's answer is
    taken when it comes. Nothing is learnt from the order of the answers: no segment size
    below the path's own, for this handshake or the later ones."""
    for mode in (1, 2):
        kind = {1: "udp", 2: "tcp"}[mode]
        label = f"farm-busy-nodes-{kind}"
        say(f"== {label}: the first {BUSY_NODES} connections meet nodes {BUSY_NODE_MS / 1000:g} s late")
        client, took, accepted, handshakes = slow_setup(
            run, label, mode, {"tls": {"handshake_delays_ms": [BUSY_NODE_MS] * BUSY_NODES}})
        run.check(accepted <= BUSY_NODES + handshakes - 1,
                  f"{label}: {accepted} connections for {handshakes} handshakes")
        run.ping(label)
        run.finish(client, label)


# IPv6 on the client's physical link, for VPN-only sessions that must keep it in the tunnel.
PHYSICAL_IPV6 = ("2001:db8:18::1", "2001:db8:18::2")
IPV6_BEYOND = "2001:db8:ff::1"
IPV6_LEAK_TABLE = "cvleak"


def ipv6_on_physical_link(run):
    """IPv6 on both ends of the veth, and the client's default IPv6 route through it."""
    for ns, dev, address in ((run.ns.gw, run.ns.veth_gw, PHYSICAL_IPV6[0]),
                             (run.ns.client, run.ns.veth_client, PHYSICAL_IPV6[1])):
        for key in ("all", "default", dev):
            run.ns.exec(ns, ["sysctl", "-qw", f"net.ipv6.conf.{key}.disable_ipv6=0"])
        run.ns.exec(ns, ["ip", "-6", "addr", "add", f"{address}/64", "dev", dev, "nodad"])
    run.ns.exec(run.ns.client, ["ip", "-6", "route", "add", "default", "via", PHYSICAL_IPV6[0]])
    # The link-local address comes by itself a moment later: the host's state before the
    # session holds it.
    wait_until(lambda: "local fe80::" in run.ns.exec(run.ns.client, ["ip", "-6", "route", "show", "table",
                                                                      "local"]).stdout, 10)
    rules = (f"table netdev {IPV6_LEAK_TABLE} {{\n"
             f"  chain egress {{ type filter hook egress device \"{run.ns.veth_client}\" priority 0; "
             f"ip6 daddr {IPV6_BEYOND} counter; }}\n}}\n")
    run.ns.exec(run.ns.client, ["nft", "-f", "-"], input=rules)


def ipv6_leaked(run):
    """IPv6 packets to the address beyond that left through the physical link so far."""
    return nft_packets(run.ns, run.ns.client, IPV6_LEAK_TABLE)


def no_ipv6_outside(run, label):
    before = ipv6_leaked(run)
    ping = run.ns.exec(run.ns.client, ["ping", "-6", "-c", "3", "-i", "0.3", "-W", "1", IPV6_BEYOND], check=False)
    leaked = ipv6_leaked(run) - before
    first = (ping.stdout.strip().splitlines() or [ping.stderr.strip()])[-1]
    say(f"  ping -6 {IPV6_BEYOND} while VPN-only: {first}; echo requests on the physical link: {leaked}")
    run.check(leaked == 0, f"{label}: {leaked} IPv6 packets left through the physical link while VPN-only")


def scenario_vpn_only_ipv6(run):
    """VPN-only on a first link too narrow for IPv6 through the tunnel (1300): IPv6 is
    refused rather than sent outside, a new session after the gateway dropped the first
    sets up, and so does a restart once the link is back at 1500."""
    if shutil.which("nft") is None:
        run.check(False, "vpn-only-ipv6: nft is missing (scripts/setup installs nftables)")
        return
    label = "vpn-only-ipv6"
    ipv6_on_physical_link(run)
    set_veth_mtu(run, 1300)
    try:
        gateway = run.new_gateway({"replies": {"action/TunnelInfo": {"json": {"OnlyVPN": 1}}}})
        client = run.new_client(label, 1, timing="retry_delay_divisor=100")
        run.connect(client, label, 1)
        ifname = client_interface(run.ns)
        say(f"  link MTU 1300: the adapter's MTU is {link_mtu(run, run.ns.client, ifname)}")
        no_ipv6_outside(run, label)
        say("  the gateway drops the session")
        gateway.ask({"cmd": "close", "control_only": True})
        run.check(client.wait_for("Connection established", 90, count=2),
                  f"{label}: the session after the gateway dropped the first did not set up")
        no_ipv6_outside(run, f"{label}-second")
        code, exit_code = client.stop()
        say(f"  corvane close -> {code}, the client ended with {exit_code}; the link goes back to 1500")
        set_veth_mtu(run, 1500)
        client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
        run.check(client.wait_for("Connection established", 60, count=3),
                  f"{label}: a restart on a 1500 link did not set up")
        say(f"  restarted on a 1500 link: the adapter's MTU is {link_mtu(run, run.ns.client, ifname)}")
        run.ping(label)
        run.finish(client, label)
    finally:
        set_veth_mtu(run, 1500)


# The UDP tunnel on a path that speaks falsely or not at all: forged reports, a silent
# probe target, random loss, and black holes below 1280.
LOSS_TABLE = "cvloss"
# An address off the path the forged reports come from.
FORGER_ADDRESS = "198.18.77.7"
# A validated report is confirmed by one probe of its size: the adapter takes it within
# this long, where the search's own trials would take 10 to 20 s.
REPORT_ACTED_ON_SECONDS = 5
# The SPI the client sends with: the "IN" association of the simulator's configuration.
CLIENT_SPI = 0x2002


def healthy_router_path(run):
    """The routers' path at 1500 all along, nothing learnt, nothing dropped."""
    run.ns.forget_learnt_path_mtus()
    run.ns.black_hole(False)
    run.ns.set_narrow_mtu(1500)


def udp_session_on_healthy_path(run, label):
    """A UDP session on the routers' healthy path: the gateway, the client, and the
    adapter's MTU once the search has had its first seconds."""
    healthy_router_path(run)
    gateway = run.new_gateway()
    client = run.new_client(label, 1, timing="retry_delay_divisor=100")
    run.connect(client, label, 1)
    return gateway, client, searched_adapter_mtu(run, client, label)


def searched_adapter_mtu(run, client, label):
    """The adapter's MTU once the session's path MTU search has had its first seconds."""
    run.check(client.wait_for("Path MTU probes go to", 15), f"{label}: no path MTU probe target was chosen")
    time.sleep(2)
    return link_mtu(run, run.ns.client, client_interface(run.ns))


class MtuSampler:
    """The adapter's MTU, read every second on a thread of its own until stopped."""

    def __init__(self, run, ifname):
        self.samples = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, args=(run, ifname), daemon=True)
        self.thread.start()

    def sample(self, run, ifname):
        while not self.stopped.wait(1):
            self.samples.append(link_mtu(run, run.ns.client, ifname))

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=10)
        return self.samples


def mtu_changes_since(client, earlier):
    return [l.split("]", 1)[1] for l in client.log()[len(earlier):].splitlines() if "Tap device MTU changed" in l]


def forge_frag_needed(run, source, client_port, gateway_port, mtu, spi, sequence, count=1):
    """count "fragmentation needed" from source, sent from the first router, about a
    datagram from the client's port to the gateway's that quotes spi and sequence."""
    tool = os.path.join(SOURCE, "tests/e2e/icmp_tool.py")
    quoted = f"{spi:08x}{sequence:08x}" + "00" * 24
    run.ns.exec(run.ns.routers[0], [sys.executable or "/usr/bin/python3", tool, "frag-needed", source,
                                    CLIENT_LINK_ADDRESS, CLIENT_LINK_ADDRESS, GATEWAY_ADDRESS, str(client_port),
                                    str(gateway_port), str(mtu), quoted, str(count)])


def scenario_forged_icmp(run):
    """On a healthy path, ICMP "fragmentation needed" with MTU 68 from an address off the
    path, quoting the client's real UDP 4-tuple: once with an SPI the client never sent,
    once with its own SPI and a sequence number it never sent. The client's kernel takes
    them for its route; the tunnel takes neither: the adapter keeps its size, full-size
    datagrams still go, a megabyte passes each way."""
    label = "forged-icmp"
    gateway, client, mtu = udp_session_on_healthy_path(run, label)
    syncs = [e for e in gateway.logged_events('"udp_sync"') if e.get("answered")]
    if not run.check(syncs, f"{label}: the gateway saw no answered sync"):
        return
    client_port, gateway_port = syncs[-1]["from_port"], syncs[-1]["port"]
    routes = run.ns.exec(run.ns.client, ["ip", "route", "show"]).stdout
    earlier = client.log()
    for what, spi, sequence in (("an SPI never sent", 0x5eed5eed, 7),
                                ("its SPI, a sequence never sent", CLIENT_SPI, 0x7ffffff0)):
        forge_frag_needed(run, FORGER_ADDRESS, client_port, gateway_port, 68, spi, sequence, count=3)
        say(f"  forged from {FORGER_ADDRESS}: fragmentation needed, MTU 68, {CLIENT_LINK_ADDRESS}:{client_port} -> "
            f"{GATEWAY_ADDRESS}:{gateway_port}, {what}")
    time.sleep(3)
    cached = " ".join(run.ns.exec(run.ns.client, ["ip", "route", "get", GATEWAY_ADDRESS]).stdout.split())
    say(f"  the client's kernel now: {cached}")
    # The forgery reached the socket: the kernel took it for the route it keeps.
    run.check("mtu lock 552" in cached, f"{label}: the forgeries never reached the client's kernel: {cached}")
    run.check(run.ns.exec(run.ns.client, ["ip", "route", "show"]).stdout == routes,
              f"{label}: the forged reports changed the client's routes")
    adapter = link_mtu(run, run.ns.client, client_interface(run.ns))
    say(f"  adapter MTU {mtu} before, {adapter} after")
    run.check(adapter == mtu, f"{label}: the forged reports moved the adapter from {mtu} to {adapter}")
    changes = mtu_changes_since(client, earlier)
    run.check(not changes, f"{label}: the forged reports changed the adapter: {changes}")
    reports = stream_both_ways(run, label, NARROW_ATTEMPT_IDLE_SECONDS)
    say("  " + ", ".join(f"{d} {r.get('received')} bytes" for d, r in reports.items()))
    run.check(whole(reports), f"{label}: a megabyte did not pass each way: {reports}")
    ping_at_adapter_mtu(run, label, client_interface(run.ns))
    run.finish(client, label)


def adapter_changes_to(client, earlier):
    """The path MTUs of the adapter's changes logged since earlier, with their causes."""
    changes = []
    for line in mtu_changes_since(client, earlier):
        words = line.split(", path MTU to ", 1)[1].split()
        changes.append((int(words[2]), words[3].strip("()")))
    return changes


def scenario_icmp_after_reconnect(run):
    """On a healthy path the first tunnel carries a megabyte each way, so its sequence
    numbers run far ahead; then the gateway dies and comes back and the client
    reconnects. A "fragmentation needed" of 1400 that quotes a datagram the reconnected
    tunnel sent (the last sequence number the gateway saw) lowers the adapter within
    seconds: a report about the new tunnel counts at once. One that quotes the first
    tunnel's last datagram moves nothing."""
    label = "icmp-after-reconnect"
    gateway, client, mtu = udp_session_on_healthy_path(run, label)
    reports = stream_both_ways(run, label, NARROW_ATTEMPT_IDLE_SECONDS)
    run.check(whole(reports), f"{label}: a megabyte did not pass each way before the reconnect: {reports}")
    # The gateway logs the sequence numbers of the datagrams that come now.
    gateway.ask({"cmd": "set_udp", "quiet": False})
    run.ping(label)
    gateway.kill()
    # Every event of the first tunnel is in the file once the simulator is gone.
    first = [e["seq"] for e in gateway.logged_events('"udp_data"') if "seq" in e]
    run.check(client.wait_for("Delay sometimes and try again", 30), f"{label}: no retry after the gateway died")
    gateway.start()
    if not run.check(client.wait_for("Connection established", 60, count=2), f"{label}: no reconnect"):
        return
    if not run.check(client.wait_for("Path MTU probes go to", 15, count=2),
                     f"{label}: the reconnected session chose no probe target"):
        return
    # The search's first trials are over: a report meets a size confirmed.
    time.sleep(3)
    gateway.ask({"cmd": "set_udp", "quiet": False})
    run.ping(label)
    syncs = [e for e in gateway.logged_events('"udp_sync"') if e.get("answered")]
    client_port, gateway_port = syncs[-1]["from_port"], syncs[-1]["port"]
    sent = [e["seq"] for e in gateway.logged_events('"udp_data"') if "seq" in e][len(first):]
    if not run.check(first and sent, f"{label}: the gateway saw no datagram of one of the tunnels"):
        return
    say(f"  the first tunnel's last sequence number {first[-1]}, the reconnected tunnel's {sent[-1]}")
    run.check(first[-1] > sent[-1] + 100, f"{label}: the first tunnel sent too little to tell the two apart")
    earlier = client.log()
    forge_frag_needed(run, CLIENT_LINK_ROUTER, client_port, gateway_port, 1400, CLIENT_SPI, first[-1])
    say(f"  fragmentation needed, MTU 1400, quoting the first tunnel's sequence {first[-1]}")
    time.sleep(3)
    run.check(not mtu_changes_since(client, earlier),
              f"{label}: a report of the first tunnel's datagram moved the adapter: "
              f"{mtu_changes_since(client, earlier)}")
    earlier = client.log()
    sent = [e["seq"] for e in gateway.logged_events('"udp_data"') if "seq" in e][len(first):]
    forged = time.time()
    forge_frag_needed(run, CLIENT_LINK_ROUTER, client_port, gateway_port, 1400, CLIENT_SPI, sent[-1])
    say(f"  fragmentation needed, MTU 1400, quoting the reconnected tunnel's sequence {sent[-1]}")
    changes = []
    while time.time() - forged < REPORT_ACTED_ON_SECONDS and not changes:
        time.sleep(0.2)
        changes = [c for c in adapter_changes_to(client, earlier) if c[0] <= 1400]
    say(f"  adapter changes {time.time() - forged:.1f} s after the report: {adapter_changes_to(client, earlier)}")
    run.check(changes, f"{label}: the report of the reconnected tunnel's datagram did not lower the adapter within "
                       f"{REPORT_ACTED_ON_SECONDS} s (adapter {link_mtu(run, run.ns.client, client_interface(run.ns))}, "
                       f"{mtu} before)")
    ping_at_adapter_mtu(run, label, client_interface(run.ns))
    run.finish(client, label)


def scenario_silent_target(run):
    """On a healthy path, every probe target stops answering echoes (the gateway's host
    drops them) while uploads run (nothing large comes down, so probes confirm the size):
    the UDP tunnel keeps its size all along, says so, and carries a megabyte up each time
    and one each way after; once echoes are answered again, a target is chosen again."""
    label = "silent-target"
    _, client, mtu = udp_session_on_healthy_path(run, label)
    ifname = client_interface(run.ns)
    earlier = client.log()
    run.ns.exec(run.ns.gw, ["nft", "-f", "-"], input=(
        f"table inet {SILENT_TARGET_TABLE} {{\n  chain input {{ type filter hook input priority 0; "
        f"icmp type echo-request counter drop; }}\n}}\n"))
    sampler = MtuSampler(run, ifname)
    try:
        since = time.time()
        attempts = 0
        while time.time() - since < 40:
            attempts += 1
            report = stream_through(run, f"{label}-{attempts}", run.ns.client, run.ns.gw, BEHIND_GATEWAY,
                                    idle=NARROW_ATTEMPT_IDLE_SECONDS)
            if not run.check(whole({"up": report, "again": report}),
                             f"{label}: a megabyte did not pass up while the target was silent: {report}"):
                break
            time.sleep(1)
    finally:
        samples = sampler.stop()
    later = client.log()[len(earlier):]
    say(f"  {attempts} megabytes up in {time.time() - since:.0f} s of silence; adapter MTU sampled "
        f"{sorted(set(samples))} ({len(samples)} samples), {mtu} before")
    reports = stream_both_ways(run, label, NARROW_ATTEMPT_IDLE_SECONDS)
    run.check(whole(reports), f"{label}: a megabyte did not pass each way while the target was silent: {reports}")
    run.check(samples and all(s == mtu for s in samples), f"{label}: the adapter left {mtu}: {sorted(set(samples))}")
    run.check("fell silent" in later, f"{label}: the silence was not logged")
    run.check(not mtu_changes_since(client, earlier), f"{label}: silence changed the adapter")
    for line in later.splitlines():
        if "ath MTU probe" in line:
            say(f"    log: {line.split(']', 1)[1]}")
    run.ns.exec(run.ns.gw, ["nft", "delete", "table", "inet", SILENT_TARGET_TABLE])
    chosen = later.count("Path MTU probes go to")
    traffic = run.ns.popen(run.ns.client, ["ping", "-q", "-i", "0.5", BEHIND_GATEWAY],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        back = wait_until(lambda: client.log()[len(earlier):].count("Path MTU probes go to") > chosen, 60)
    finally:
        traffic.kill()
        traffic.wait(timeout=5)
    run.check(back, f"{label}: no target was chosen again once echoes were answered")
    run.finish(client, label)


def scenario_random_loss(run):
    """Random loss of 10% of every packet the router forwards, both ways, for two minutes
    while pings flow through the tunnel: the adapter keeps its open size at least 90% of
    the time, sampled every second."""
    label = "random-loss"
    _, client, mtu = udp_session_on_healthy_path(run, label)
    ifname = client_interface(run.ns)
    earlier = client.log()
    router = run.ns.routers[0]
    run.ns.exec(router, ["nft", "-f", "-"], input=(
        f"table inet {LOSS_TABLE} {{\n  chain forward {{ type filter hook forward priority 0; "
        f"numgen random mod 10 == 0 counter drop; }}\n}}\n"))
    traffic = run.ns.popen(run.ns.client, ["ping", "-q", "-i", "0.2", BEHIND_GATEWAY],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sampler = MtuSampler(run, ifname)
    try:
        time.sleep(120)
    finally:
        samples = sampler.stop()
        traffic.kill()
        traffic.wait(timeout=5)
        dropped = nft_packets_inet(run.ns, router, LOSS_TABLE)
        run.ns.exec(router, ["nft", "delete", "table", "inet", LOSS_TABLE])
    share = sum(1 for s in samples if s == mtu) / max(len(samples), 1)
    say(f"  {dropped} packets dropped at random; adapter MTU {mtu} in {share:.0%} of {len(samples)} samples "
        f"({sorted(set(samples))})")
    for line in mtu_changes_since(client, earlier):
        say(f"    log: {line}")
    run.check(share >= 0.9, f"{label}: the adapter kept its open size {mtu} only {share:.0%} of the time")
    reports = stream_both_ways(run, label, NARROW_ATTEMPT_IDLE_SECONDS)
    run.check(whole(reports), f"{label}: a megabyte did not pass each way once the loss stopped: {reports}")
    run.finish(client, label)


# The path MTU search acts on what it saw: echoes lost at the start, a connection opened
# before the path is sized, a black hole on the way up only while a download runs.
QUIET_START_TABLE = "cvquiet"
UPSTREAM_TABLE = "cvupstream"
QUIET_START_SECONDS = 4
# The late download of a connection opened as the tunnel opens: its wait, and the most
# the megabyte may then take.
EARLY_CONNECTION_WAIT_SECONDS = 45
EARLY_CONNECTION_WITHIN_SECONDS = 30
# The download that runs through the upstream black hole: its rate and length.
UPSTREAM_DOWNLOAD_RATE = 400000
UPSTREAM_DOWNLOAD_SECONDS = 90
UPSTREAM_BLACK_HOLE_MTU = 1000


def stream_tool(run, ns, *words):
    """The stream tool running in ns, its output to be read line by line."""
    return run.ns.popen(ns, [sys.executable or "/usr/bin/python3", os.path.join(SOURCE, "tests/e2e/stream_tool.py"),
                             *[str(w) for w in words]], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def ended(process, timeout):
    """The process's exit code within timeout seconds (killed after it: None)."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=5)
        return None


def when_connected(client, action, timeout=60):
    """Runs action on a thread of its own the moment the client logs its connection."""
    def wait():
        deadline = time.time() + timeout
        while time.time() < deadline:
            if "Connection established" in client.log():
                action()
                return
            time.sleep(0.02)
    thread = threading.Thread(target=wait, daemon=True)
    thread.start()
    return thread


def black_hole_middle(run):
    run.ns.forget_learnt_path_mtus()
    run.ns.black_hole(True)
    run.ns.set_narrow_mtu(BLACK_HOLE_SETUP_MTU)


def path_mtu_log(client, earlier=""):
    return [l.split("]", 1)[1] for l in client.log()[len(earlier):].splitlines()
            if "ath MTU probe" in l or "Tap device MTU" in l]


def scenario_quiet_start(run):
    """A black hole of 1000 in the middle of the path, and every echo the client sends
    through the tunnel lost for the first 4 s of the session: the search asks again while
    traffic flows, finds the path's size (926) and a megabyte passes each way."""
    label = "quiet-start"
    black_hole_middle(run)
    run.new_gateway()
    drop = "iifname \"gwtun0\" icmp type echo-request counter drop;"
    run.ns.exec(run.ns.gw, ["nft", "-f", "-"], input=(
        f"table inet {QUIET_START_TABLE} {{\n"
        f"  chain input {{ type filter hook input priority 0; {drop} }}\n"
        f"  chain forward {{ type filter hook forward priority 0; {drop} }}\n}}\n"))
    client = run.new_client(label, 1, timing="retry_delay_divisor=100")

    def answer_again():
        time.sleep(QUIET_START_SECONDS)
        run.ns.exec(run.ns.gw, ["nft", "delete", "table", "inet", QUIET_START_TABLE], check=False)
    quiet = when_connected(client, answer_again)
    run.connect(client, label, 1)
    quiet.join(timeout=QUIET_START_SECONDS + 60)
    traffic = run.ns.popen(run.ns.client, ["ping", "-q", "-i", "0.5", BEHIND_GATEWAY],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        expected = expected_adapter_mtu(BLACK_HOLE_SETUP_MTU)
        found = wait_until(lambda: f"Tap device MTU changed to {expected} " in client.log(), 120)
    finally:
        traffic.kill()
        traffic.wait(timeout=5)
    for line in path_mtu_log(client):
        say(f"    log: {line}")
    log = client.log()
    run.check("No path MTU probe target answers" in log, f"{label}: the start was answered: the echoes were not lost")
    run.check(found, f"{label}: the adapter never took the path's size {expected}")
    run.check(log.count("Path MTU probes go to") >= 1, f"{label}: no target was chosen once echoes were answered")
    reports = stream_both_ways(run, label, NARROW_ATTEMPT_IDLE_SECONDS)
    say("  " + ", ".join(f"{d} {r.get('received')} bytes" for d, r in reports.items()))
    run.check(whole(reports), f"{label}: a megabyte did not pass each way: {reports}")
    run.finish(client, label)
    healthy_router_path(run)


def scenario_early_connection(run):
    """A black hole of 1000 in the middle of the path: a TCP connection the user opens
    the moment the tunnel opens, before the search has sized the path, downloads a
    megabyte 45 s later, within 30 s (its SYN announced no more than the path carries)."""
    label = "early-connection"
    black_hole_middle(run)
    run.new_gateway()
    server = stream_tool(run, run.ns.gw, "serve", BEHIND_GATEWAY, STREAM_PORT, STREAM_BYTES,
                         EARLY_CONNECTION_WAIT_SECONDS + 60, EARLY_CONNECTION_WAIT_SECONDS)
    fetcher = {}
    try:
        if not run.check(server.stdout.readline().strip() == "ready", f"{label}: the server did not start"):
            return
        client = run.new_client(label, 1, timing="retry_delay_divisor=100")

        def open_connection():
            fetcher["at"] = time.time()
            fetcher["process"] = stream_tool(run, run.ns.client, "fetch", BEHIND_GATEWAY, STREAM_PORT, STREAM_BYTES,
                                             EARLY_CONNECTION_WAIT_SECONDS + 30)
        opener = when_connected(client, open_connection)
        run.connect(client, label, 1)
        opener.join(timeout=60)
        if not run.check("process" in fetcher, f"{label}: the connection was not opened"):
            return
        fetch = fetcher["process"]
        connected = fetch.stdout.readline().strip()
        say(f"  the connection opened as the tunnel did: {connected} "
            f"{time.time() - fetcher['at']:.1f} s after; the download begins "
            f"{EARLY_CONNECTION_WAIT_SECONDS} s after that")
        sockets = run.ns.exec(run.ns.client, ["ss", "-tni", "dst", BEHIND_GATEWAY], check=False).stdout
        say("  " + " ".join(w for w in sockets.split() if w.startswith(("mss:", "advmss:", "pmtu:"))))
        line = fetch.stdout.readline()
        report = json.loads(line) if line.strip() else {}
        ended(fetch, 10)
        say(f"  the download: {report}")
        for entry in path_mtu_log(client):
            say(f"    log: {entry}")
        run.check(report.get("received") == STREAM_BYTES and not report.get("corrupt"),
                  f"{label}: the connection opened as the tunnel opened did not download a megabyte: {report}")
        run.check(report.get("seconds") is not None and report["seconds"] <= EARLY_CONNECTION_WITHIN_SECONDS,
                  f"{label}: the megabyte took more than {EARLY_CONNECTION_WITHIN_SECONDS} s: {report}")
        run.finish(client, label)
    finally:
        if "process" in fetcher and fetcher["process"].poll() is None:
            ended(fetcher["process"], 0)
        ended(server, 5)
        healthy_router_path(run)


def scenario_upstream_black_hole(run):
    """On a healthy path a download runs (the gateway's packets of full size all along)
    when the way up turns into a black hole of 1000: the router drops the client's larger
    datagrams and tells no one, the way down stays as it was. A new connection uploads
    a megabyte within 60 s, the download goes on to its end."""
    label = "upstream-black-hole"
    _, client, mtu = udp_session_on_healthy_path(run, label)
    ifname = client_interface(run.ns)
    length = UPSTREAM_DOWNLOAD_RATE * UPSTREAM_DOWNLOAD_SECONDS
    server = stream_tool(run, run.ns.gw, "serve", BEHIND_GATEWAY, STREAM_PORT + 1, length, 30, 0,
                         UPSTREAM_DOWNLOAD_RATE)
    fetch = None
    router = run.ns.routers[0]
    try:
        if not run.check(server.stdout.readline().strip() == "ready", f"{label}: the server did not start"):
            return
        fetch = stream_tool(run, run.ns.client, "fetch", BEHIND_GATEWAY, STREAM_PORT + 1, length, 30)
        if not run.check(fetch.stdout.readline().strip() == "connected", f"{label}: the download did not connect"):
            return
        time.sleep(5)
        earlier = client.log()
        run.ns.exec(router, ["nft", "-f", "-"], input=(
            f"table inet {UPSTREAM_TABLE} {{\n  chain forward {{ type filter hook forward priority 0; "
            f"iifname \"{run.ns.router_client_end}\" ip length > {UPSTREAM_BLACK_HOLE_MTU} counter drop; }}\n}}\n"))
        since = time.time()
        say(f"  the way up becomes a black hole of {UPSTREAM_BLACK_HOLE_MTU} while the download runs "
            f"(adapter MTU {mtu})")
        attempt, report = 0, {}
        while True:
            attempt += 1
            started = time.time() - since
            report = stream_through(run, f"{label}-up-{attempt}", run.ns.client, run.ns.gw, BEHIND_GATEWAY,
                                    idle=NARROW_ATTEMPT_IDLE_SECONDS)
            say(f"  upload attempt {attempt}, {started:.1f} s after: {report.get('received')} bytes")
            if whole({"up": report, "again": report}) or time.time() - since > NARROW_WINDOW_SECONDS["middle"]:
                break
        run.check(whole({"up": report, "again": report}),
                  f"{label}: no new connection uploaded a megabyte within {NARROW_WINDOW_SECONDS['middle']} s: "
                  f"{report}")
        adapter = link_mtu(run, run.ns.client, ifname)
        run.check(adapter <= expected_adapter_mtu(UPSTREAM_BLACK_HOLE_MTU),
                  f"{label}: the adapter stayed at {adapter}, above what the way up carries")
        line = fetch.stdout.readline()
        download = json.loads(line) if line.strip() else {}
        say(f"  the download: {download}")
        run.check(download.get("received") == length and not download.get("corrupt"),
                  f"{label}: the download did not go on to its end: {download}")
        for entry in path_mtu_log(client, earlier):
            say(f"    log: {entry}")
        run.finish(client, label)
    finally:
        if fetch is not None and fetch.poll() is None:
            ended(fetch, 0)
        ended(server, 5)
        run.ns.exec(router, ["nft", "delete", "table", "inet", UPSTREAM_TABLE], check=False)


def nft_packets_inet(ns, namespace, table):
    out = ns.exec(namespace, ["nft", "list", "table", "inet", table]).stdout.split()
    return sum(int(out[i + 1]) for i, word in enumerate(out[:-1]) if word == "packets")


# Black holes below 1280, from the start and in the session, and a path of 1000 that
# reports (validated reports below 1280 are tried at once).
NARROW_BELOW_1280_CASES = [(False, start, mtu) for mtu in (1000, 576) for start in (False, True)]


# An IPv6 network granted with the IPv4 one, and its host behind the gateway.
IPV6_RESOURCE = "fd00:19:100::"
IPV6_BEHIND_GATEWAY = "fd00:19:100::1"
# The narrow link of the IPv6 resource case: IPv6 holds the adapter at 1280 above it.
NARROW_FOR_IPV6 = 1000
DATAGRAMS_WITHOUT_DF = 20
DATAGRAM_WITHOUT_DF_SIZE = 1100


def datagrams_without_df(run, label):
    """Datagrams of DATAGRAM_WITHOUT_DF_SIZE bytes without DF from the client to the host
    behind the gateway: the receiver's report."""
    tool = os.path.join(SOURCE, "tests/e2e/burst_tool.py")
    python = sys.executable or "/usr/bin/python3"
    args = [BEHIND_GATEWAY, str(BURST_PORT), str(DATAGRAMS_WITHOUT_DF), str(DATAGRAM_WITHOUT_DF_SIZE)]
    receiver = run.ns.popen(run.ns.gw, [python, tool, "receive"] + args + ["5"], stdout=subprocess.PIPE, text=True)
    try:
        if receiver.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{label}: the datagram receiver did not start")
        run.ns.exec(run.ns.client, [python, tool, "send-without-df"] + args, timeout=60)
        return json.loads(receiver.stdout.readline() or "{}")
    finally:
        receiver.kill()
        receiver.wait(timeout=5)


def icmp6_echoes_in(run, ns):
    """ICMPv6 echo requests the kernel of namespace ns has taken in so far."""
    for line in run.ns.exec(ns, ["cat", "/proc/net/snmp6"]).stdout.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "Icmp6InEchos":
            return int(words[1])
    return 0


def scenario_narrow_ipv6_resource(run):
    """An IPv6 network granted over a UDP path of 1000 (the router's narrow link, which
    sends ICMP): the adapter stays at IPv6's 1280 and answers for what the tunnel does
    not carry as a router would. Datagrams of 1100 bytes without DF reach the host
    behind the gateway whole; `ping -M do -s 1100` gets "fragmentation needed" with the
    size the tunnel carries, and the client's stack learns it (with strict reverse-path
    filtering); the client's kernel fragments nothing for these. An IPv6 echo of 1280
    bytes reaches the IPv6 host behind the gateway in a datagram the client's kernel
    fragments (the routers let fragments pass for it), logged once."""
    if shutil.which("nft") is None:
        run.check(False, "narrow-ipv6-resource: nft is missing (scripts/setup installs nftables)")
        return
    label = "narrow-ipv6-resource"
    run.ns.destroy()
    run.ns = RouterNamespaces("path")
    run.ns.create()
    for ns in (run.ns.client, run.ns.gw):
        for key in ("all", "default"):
            run.ns.exec(ns, ["sysctl", "-qw", f"net.ipv6.conf.{key}.disable_ipv6=0"])
    run.ns.exec(run.ns.client, ["sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"])
    run.ns.forget_learnt_path_mtus()
    run.ns.black_hole(False)
    run.ns.set_narrow_mtu(NARROW_FOR_IPV6)
    # The kernel knows the path before the start, as in the narrow cases' "already learnt".
    run.ns.exec(run.ns.client, ["ping", "-M", "do", "-s", "1472", "-c", "2", "-W", "1", GATEWAY_ADDRESS],
                check=False)
    run.new_gateway({"replies": {"action/UserResource": {"name": "SSLVPN_IP_USER_RESOURCE", "json": {
        "Result": 0, "ResourceGroups": [{"IP": [
            {"Net": "198.19.100.0", "Mask": "255.255.255.0", "access_contrl": 0},
            {"Net": IPV6_RESOURCE, "Mask": 64, "access_contrl": 0}]}]}}}})
    run.ns.exec(run.ns.gw, ["ip", "-6", "addr", "add", f"{IPV6_BEHIND_GATEWAY}/64", "dev", "gwtun0", "nodad"])
    client = run.new_client(label, 1, timing="retry_delay_divisor=100")
    run.connect(client, label, 1)
    ifname = client_interface(run.ns)
    carried = expected_adapter_mtu(NARROW_FOR_IPV6)
    adapter = link_mtu(run, run.ns.client, ifname)
    say(f"  path {NARROW_FOR_IPV6}: the adapter's MTU is {adapter}, the tunnel carries {carried}")
    run.check(adapter == 1280, f"{label}: adapter MTU {adapter}, expected IPv6's 1280")

    created = ip_counter(run, run.ns.client, "FragCreates")
    report = datagrams_without_df(run, label)
    say(f"  {DATAGRAMS_WITHOUT_DF} datagrams of {DATAGRAM_WITHOUT_DF_SIZE} bytes without DF -> {report}")
    run.check(report.get("received") == DATAGRAMS_WITHOUT_DF and report.get("corrupt") == 0,
              f"{label}: the datagrams without DF did not arrive whole: {report}")

    ping = run.ns.exec(run.ns.client, ["ping", "-M", "do", "-s", "1100", "-c", "3", "-i", "0.3", "-W", "2",
                                       BEHIND_GATEWAY], check=False)
    said = (ping.stdout + ping.stderr).strip().splitlines()
    told = [line for line in said if f"mtu = {carried}" in line or f"mtu={carried}" in line]
    say(f"  ping -M do -s 1100: {told[0] if told else said[-1:]}")
    run.check(told, f"{label}: ping -M do -s 1100 was not told the size the tunnel carries: {said}")
    route = run.ns.exec(run.ns.client, ["ip", "route", "get", BEHIND_GATEWAY]).stdout.split()
    learnt = route[route.index("mtu") + 1] if "mtu" in route else None
    say(f"  the client's route to {BEHIND_GATEWAY} learnt MTU {learnt}")
    run.check(learnt == str(carried), f"{label}: the route learnt MTU {learnt}, expected {carried}")
    fits = run.ns.exec(run.ns.client, ["ping", "-M", "do", "-s", str(carried - 28), "-c", "3", "-i", "0.3",
                                       "-W", "3", BEHIND_GATEWAY], check=False)
    say(f"  ping -M do -s {carried - 28}: exit {fits.returncode}")
    run.check(fits.returncode == 0, f"{label}: a DF ping of the size the tunnel carries did not get through")
    created = ip_counter(run, run.ns.client, "FragCreates") - created
    say(f"  IPv4 fragments the client's kernel created: {created}")
    run.check(created == 0, f"{label}: the client's kernel created {created} IP fragments")

    dropped = run.ns.fragments_dropped()
    say(f"  fragments the routers dropped: {dropped}; from now on they let fragments pass")
    run.check(dropped == 0, f"{label}: {dropped} IP fragments reached the routers")
    run.ns.pass_fragments()
    echoes = icmp6_echoes_in(run, run.ns.gw)
    created = ip_counter(run, run.ns.client, "FragCreates")
    ping6 = run.ns.exec(run.ns.client, ["ping", "-6", "-s", "1232", "-c", "3", "-i", "0.3", "-W", "3",
                                        IPV6_BEHIND_GATEWAY], check=False)
    echoes = icmp6_echoes_in(run, run.ns.gw) - echoes
    created = ip_counter(run, run.ns.client, "FragCreates") - created
    lines = (ping6.stdout + ping6.stderr).strip().splitlines()
    to_gateway = run.ns.exec(run.ns.client, ["ip", "route", "get", GATEWAY_ADDRESS]).stdout.split()
    known = to_gateway[to_gateway.index("mtu") + 1] if "mtu" in to_gateway else "not learnt"
    say(f"  ping -6 -s 1232 {IPV6_BEHIND_GATEWAY}: {lines[-2] if len(lines) >= 2 else lines}; echo requests "
        f"that arrived: {echoes}; outer fragments the client's kernel created: {created} (its path MTU to "
        f"the gateway: {known}), the router cut the rest")
    run.check(echoes == 3, f"{label}: {echoes} of 3 IPv6 echo requests of 1280 bytes arrived")
    line = f"IPv6 packets larger than {carried} bytes go fragmented to {GATEWAY_ADDRESS}"
    count = client.log().count(line)
    run.check(count == 1, f"{label}: \"{line}\" logged {count} times, expected once")
    run.finish(client, label)


SETUP_FAILURES = [
    # state reached, the gateway's behaviour there, the log line of that state, the
    # next state's line (never reached), whether the client quits with a box.
    (4, {"replies": {"SSLVPN_IP_SEC_DETECT_REQUEST": {"close": True}}},
     "Security Authenticating...", "Authenticating...", None),
    (5, {"replies": {"action/TunnelInfo": {"close": True}}},
     "Authenticating...", "Initializing TAP device...", None),
    (6, {"replies": {"SSLVPN_IP_USBKEY_INFO_REQUEST": {"close": True}}},
     "Initializing TAP device...", "Initializing Vpn Tunnel ...", None),
    (7, {"udp": {"answer": [False, False]}},
     "Initializing Vpn Tunnel ...", "Connection established",
     "Connect to the server failed, please login again!"),
]


def scenario_setup_failures(run):
    """A set-up that fails in each state from SecurityAuth to TunInit undoes all it did."""
    for state, overrides, reached, next_line, box in SETUP_FAILURES:
        label = f"setup-fails-in-state-{state}"
        run.new_gateway(overrides)
        # UDP only: a tunnel that cannot sync ends the set-up in state 7.
        client = run.new_client(label, 1, timing="udp_sync_wait_ms=20,retry_delay_divisor=1000")
        say(f"== {label}: {reached}")
        client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
        code = client.wait_exit(120)
        log = client.log()
        boxes = [b[-1] for b in client.message_boxes()]
        say(f"  the client ended with {code}; boxes {boxes}; "
            f"{log.count('Connecting to server...')} session(s) tried")
        run.check(logged(log, reached), f"{label}: the set-up never reached \"{reached}\"")
        run.check(not logged(log, next_line), f"{label}: the set-up went on to \"{next_line}\"")
        run.check(boxes == ([box] if box else []), f"{label}: boxes {boxes}, expected {box}")
        if box is None:
            run.check("SSL VPN client quit due to retry number overflow!" in log,
                      f"{label}: the failures were not retried to the end")
        run.finish(client, label)


SETUP_STOPS = [
    # label, the gateway's silence (far longer than the client is given to end), the
    # sign that the set-up waits there, how the stop is asked for.
    ("stop-in-resource-request", {"replies": {"action/UserResource": None}},
     ("request", "/sslvpn/action/UserResource"), "SIGTERM"),
    ("stop-in-udp-sync", {"udp": {"answer": [False, False]}},
     ("log", "Send sync UDP packet..."), "close"),
]


def scenario_setup_stop(run):
    """A stop request while the set-up waits for a silent gateway (a request it never
    answers, a UDP sync it never answers) ends the client at once as any stop does: exit
    code 0, no box, no second session, the exit message to the gateway, and the host as
    it was before the session."""
    for label, overrides, (sign, where), how in SETUP_STOPS:
        gateway = run.new_gateway(overrides)
        # UDP only, and a sync that waits a minute for each answer.
        client = run.new_client(label, 1, timing="udp_sync_wait_ms=60000")
        say(f"== {label}: {how} while the set-up waits at {where}")
        client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
        seen = gateway.requests if sign == "request" else client.log
        deadline = time.time() + 60
        while time.time() < deadline and client.process.poll() is None and where not in seen():
            time.sleep(0.1)
        if not run.check(client.process.poll() is None and where in seen(),
                         f"{label}: the set-up never waited at {where}"):
            client.process.kill()
            continue
        time.sleep(0.5)
        if how == "close":
            say(f"  corvane close -> exit code {client.command('close')}")
        else:
            client.process.send_signal(signal.SIGTERM)
        code = client.wait_exit(30)
        log = client.log()
        boxes = [b[-1] for b in client.message_boxes()]
        say(f"  the client ended with {code}; boxes {boxes}; "
            f"{log.count('Connecting to server...')} session(s) tried")
        run.check(code == 0, f"{label}: exit code {code}, expected 0 well before the gateway's silence ended")
        run.check(boxes == [], f"{label}: boxes {boxes}")
        run.check(log.count("Connecting to server...") == 1 and "Delay sometimes and try again" not in log,
                  f"{label}: the set-up was tried again after the stop")
        run.check(any(t.endswith("SSLVPN_IP_EXIT") for t in gateway.requests()),
                  f"{label}: no exit message reached the gateway")
        if code is None:
            client.process.kill()
        run.finish(client, label)
    stop_in_name_lookup(run)


def stop_in_name_lookup(run):
    """The gateway named by a host name that the name server never answers (the
    resolver gives up only after twelve seconds or so): a stop ends the client at once,
    with its teardown, well inside the exit's ten seconds."""
    label = "stop-in-name-lookup"
    run.new_gateway()
    client = run.new_client(label, 1)
    say(f"== {label}: close while the resolver waits for a silent name server")
    client.start("gateway.corvane.test", str(CONTROL_PORT), SESSION_ID, "0")
    if not run.check(client.wait_for("Connecting to server...", 30), f"{label}: the session never started"):
        client.process.kill()
        return
    time.sleep(0.5)
    started = time.time()
    say(f"  corvane close -> exit code {client.command('close')}")
    code = client.wait_exit(30)
    took = time.time() - started
    say(f"  the client ended with {code} after {took:.1f} s")
    run.check(code == 0 and took < 8, f"{label}: the stop took {took:.1f} s (exit code {code})")
    run.check("Getaddrinfo error" not in client.log(), f"{label}: the lookup was waited for")
    if code is None:
        client.process.kill()
    run.finish(client, label)


# What the user learns of a start that cannot go on, and how soon.
START_FAILURE_SECONDS = 5


def mistake_ended(run, client, label):
    """The end of a case whose client never held a session: nothing of the host changed,
    no sanitizer report, the adapter removed again."""
    for report in client.sanitizer_reports():
        run.check(False, f"{label}: {report}")
    for problem in compare_state(client.before, host_state(run.ns, client)):
        run.check(False, f"{label}: {problem}")
    say(f"  corvane uninstall -> exit code {client.command('uninstall')}")


def mistake_not_root(run):
    """A user who forgot sudo is told to use it, at once, and the start fails."""
    label = "not-root"
    client = run.new_client(label, 1)
    say(f"== {label}: corvane started by user {OTHER_USER}")
    for words in ([GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0"], [], ["install"]):
        started = time.time()
        result = client.run_as(OTHER_USER, *words)
        took = time.time() - started
        say(f"  as user {OTHER_USER}: corvane {' '.join(words)} -> exit code {result.returncode} after "
            f"{took:.1f} s: {result.stderr.strip()}")
        run.check(result.returncode == 255 and "must run as root" in result.stderr and "sudo" in result.stderr
                  and "pkexec" in result.stderr and took < START_FAILURE_SECONDS,
                  f"{label}: corvane {' '.join(words)} as another user: {result.returncode}, {result.stderr!r}")
    run.check("Client exited" not in client.log(), f"{label}: a refused start reached the client's log")
    # The adapter's tool, run by that user itself, names the cause in words.
    tool = run.ns.exec(run.ns.client, ["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups",
                                       os.path.join(client.folder, "driver", "tapinstall"), "install",
                                       os.path.join(client.folder, "driver", "OemWin2k.inf"), "tap0901"],
                       check=False, env=client.env, cwd=client.folder, timeout=60)
    say(f"  as user {OTHER_USER}: tapinstall install -> exit code {tool.returncode}: {tool.stderr.strip()}")
    run.check(tool.returncode == 1 and "tapinstall: install failed: " in tool.stderr and "root" in tool.stderr,
              f"{label}: the tool's failure does not name its cause: {tool.stderr!r}")
    mistake_ended(run, client, label)


def unreachable_gateway(run, label, host, line, log_line, read_lines, timing="retry_delay_divisor=10"):
    """A gateway the client cannot reach: one plain line per attempt on the terminal,
    the first within seconds, the reason on the Status page and in the tray tip, the
    designed retries with their log lines, then the end of the retries (exit code 0, as
    every end through the exit event). read_lines: the lines of the read of the
    gateway's certificate before the first session (its connects tell the terminal, its
    lookup does not)."""
    run.new_gateway()
    client = run.new_client(label, 1, timing=timing)
    say(f"== {label}: corvane {' '.join(host)} {SESSION_ID[:8]}...")
    started = time.time()
    client.start(*host, SESSION_ID, "0")
    first = wait_until(lambda: line in client.terminal(), 30)
    took = time.time() - started
    say(f"  first line on the terminal after {took:.1f} s: {line}")
    run.check(first and took < START_FAILURE_SECONDS, f"{label}: no \"{line}\" within seconds: {client.terminal()!r}")
    page = client.wait_status_page(lambda v: line.split(": ", 1)[1] in v.get("reason", ""), 30)
    say(f"  Status page: {page and page.get('state')}, {page and page.get('reason')}; "
        f"tray tip: {page and page.get('tray_tip')}")
    run.check(page is not None and page.get("reason", "") in page.get("tray_tip", ""),
              f"{label}: the Status page and the tray tip do not show the reason: {page}")
    code = client.wait_exit(120)
    lines = client.terminal().count(line)
    attempts = client.log().count(log_line)
    say(f"  the client ended with {code} after {lines} line(s) on the terminal, {attempts} \"{log_line}\" in the log")
    run.check(lines == attempts + read_lines and attempts == 8,
              f"{label}: {lines} lines for {attempts} failed attempts and the certificate read's {read_lines}, "
              f"expected 8 attempts")
    run.check("SSL VPN client quit due to retry number overflow!" in client.log(),
              f"{label}: the retries did not run out as designed")
    run.check("gave up after 8 attempts" in client.terminal(), f"{label}: the terminal does not say the client gave up")
    run.check(code == 0, f"{label}: exit code {code}, expected 0 (the retries' end is the exit event's)")
    if code is None:
        client.process.kill()
    mistake_ended(run, client, label)


SILENT_TABLE = "corvane_silent_port"


def mistake_silent_gateways(run):
    """A gateway address nobody holds (the neighbour never answers) and a port whose
    connects the gateway drops: the terminal says so within seconds, and a close ends
    the wait at once."""
    # label, gateway, port, the line, how soon at most: the first connect, that of the
    # read of the gateway's certificate before the first session, tells the terminal
    # itself (the neighbour's lookup gives up after about 3 s; a silent port is told
    # after 5 s of the read's 10).
    cases = [
        ("address-nobody-holds", "198.18.0.77", CONTROL_PORT,
         f"cannot reach the gateway 198.18.0.77:{CONTROL_PORT}: No route to host", 6),
        ("port-dropped", GATEWAY_ADDRESS, CONTROL_PORT + 2,
         f"the gateway {GATEWAY_ADDRESS}:{CONTROL_PORT + 2} does not answer yet; waiting up to 10 s", 6.5),
    ]
    run.ns.exec(run.ns.gw, ["nft", "add", "table", "inet", SILENT_TABLE])
    run.ns.exec(run.ns.gw, ["nft", "add", "chain", "inet", SILENT_TABLE, "input",
                            "{ type filter hook input priority 0; }"])
    run.ns.exec(run.ns.gw, ["nft", "add", "rule", "inet", SILENT_TABLE, "input", "tcp", "dport",
                            str(CONTROL_PORT + 2), "drop"])
    try:
        for label, host, port, line, within in cases:
            run.new_gateway()
            client = run.new_client(label, 1)
            say(f"== {label}: corvane {host} {port} {SESSION_ID[:8]}...")
            started = time.time()
            client.start(host, str(port), SESSION_ID, "0")
            seen = wait_until(lambda: line in client.terminal(), within + 10)
            took = time.time() - started
            say(f"  after {took:.1f} s: {client.terminal().strip()}")
            run.check(seen and took < within, f"{label}: no \"{line}\" within seconds: {client.terminal()!r}")
            close_started = time.time()
            close_code, code = client.stop()
            took = time.time() - close_started
            say(f"  corvane close -> exit code {close_code}; the client ended with {code} after {took:.1f} s")
            run.check(code == 0 and took < 10, f"{label}: the close took {took:.1f} s (exit code {code})")
            mistake_ended(run, client, label)
    finally:
        run.ns.exec(run.ns.gw, ["nft", "delete", "table", "inet", SILENT_TABLE], check=False)


def mistake_unknown_name(run):
    """A gateway name that does not resolve: the resolver answers at once here (the
    client namespace looks names up in its files only)."""
    nsswitch = os.path.join(os.path.dirname(run.ns.resolv_conf()), "nsswitch.conf")
    with open(nsswitch, "w") as f:
        f.write("hosts: files\n")
    try:
        unreachable_gateway(run, "unknown-name", ("nosuch.corvane.test", str(CONTROL_PORT)),
                            "cannot look up the gateway nosuch.corvane.test: Name or service not known",
                            "Getaddrinfo error", 0, timing="retry_delay_divisor=100")
    finally:
        os.unlink(nsswitch)


def mistake_no_tun_device(run):
    """A host without the kernel's TUN device (/dev/net/tun hidden in the client's own
    mount namespace), or with something else at its name (another device, a file): the
    start names it and ends at once, with no session tried."""
    # label, what stands at /dev/net/tun, what the terminal says of it
    cases = [
        ("no-tun-device", "", "No such file or directory"),
        ("another-device-at-tun", "mknod /dev/net/tun c 1 3", "No such device"),
        ("a-file-at-tun", ": > /dev/net/tun", "No such device"),
    ]
    for label, make, said in cases:
        gateway = run.new_gateway()
        client = run.new_client(label, 1)
        say(f"== {label}: corvane {GATEWAY_ADDRESS} {CONTROL_PORT} {SESSION_ID[:8]}... "
            f"with /dev/net/tun {make or 'missing'}")
        started = time.time()
        client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0",
                     wrapper=["unshare", "-m", "sh", "-c",
                              f'mount -t tmpfs none /dev/net && {make or ":"} && exec "$0" "$@"'])
        code = client.wait_exit(60)
        took = time.time() - started
        say(f"  the client ended with {code} after {took:.1f} s: {client.terminal().strip()}")
        run.check(code == 255 and took < START_FAILURE_SECONDS, f"{label}: exit code {code} after {took:.1f} s")
        run.check(f"cannot open /dev/net/tun: {said}; the virtual adapter needs the kernel's TUN driver"
                  in client.terminal(), f"{label}: the terminal does not name the device: {client.terminal()!r}")
        run.check("Connecting to server..." not in client.log() and not gateway.requests(),
                  f"{label}: a session was tried without the device")
        run.check("Client exited: -1" in client.log(), f"{label}: the log does not hold the failed start")
        if code is None:
            client.process.kill()
        mistake_ended(run, client, label)


def mistake_second_instance(run):
    """Second starts while a client is connected, with a session id and with one word:
    refused at once with their reason, and the running client's logs, which an
    administrator made readable to a group, stay those files and take its later lines."""
    label = "second-instance"
    run.new_gateway()
    client = run.new_client(label, 1)
    run.connect(client, label, 1)
    logs = [os.path.join(client.folder, name) for name in ("client.log", "userlog.log")]
    for path in logs:
        os.chmod(path, 0o640)
    before = [os.stat(path) for path in logs]
    log, user_log = client.log(), client.user_log()
    for words in ([GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0"], ["status"]):
        started = time.time()
        second = run.ns.exec(run.ns.client, [client.program, *words], check=False, env=client.env, cwd=client.folder,
                             timeout=60)
        took = time.time() - started
        say(f"  a second start (corvane {' '.join(words)[:40]}) -> exit code {second.returncode} after {took:.1f} s: "
            f"{second.stderr.strip()}")
        run.check(second.returncode == 255 and "another client is running already" in second.stderr
                  and took < START_FAILURE_SECONDS, f"{label}: the second start: {second.returncode}, {second.stderr!r}")
    run.check(client.message_boxes() == [], f"{label}: a start with words showed a box: {client.message_boxes()}")
    run.check(client.log().count("SSLVPN Client started") == log.count("SSLVPN Client started") and
              client.log().count("Client exited") == log.count("Client exited") and
              client.user_log().count("client existed with") == user_log.count("client existed with"),
              f"{label}: the second start wrote into the running client's logs")
    now = [os.stat(path) for path in logs]
    run.check(all(n.st_ino == b.st_ino and stat.S_IMODE(n.st_mode) == 0o640 for n, b in zip(now, before)),
              f"{label}: the running client's logs were replaced or changed: "
              f"{[(oct(stat.S_IMODE(n.st_mode)), n.st_ino == b.st_ino) for n, b in zip(now, before)]}")
    run.check(client.process.poll() is None, f"{label}: the running client ended")
    run.finish(client, label)
    ended = [os.stat(path) for path in logs]
    say(f"  the logs after the exit: the same files {[e.st_ino == b.st_ino for e, b in zip(ended, before)]}, "
        f"grown by {[e.st_size - b.st_size for e, b in zip(ended, before)]} bytes")
    run.check(all(e.st_ino == b.st_ino and e.st_size > b.st_size for e, b in zip(ended, before)) and
              "Client exited: 0" in client.log(), f"{label}: the running client's later lines went elsewhere")


def mistake_needs_a_display(run):
    """Starts that need the login dialogs where no one could use them (no display: the
    offscreen platform, or none named at all, or a display nothing answers at): each ends
    within seconds with -1 and a line that says how to start with a session id; a word
    that is no command gets the command forms too. A display that does not answer is
    named and the client goes on without one: no abort, no crash dump."""
    label = "needs-a-display"
    client = run.new_client(label, 1)
    for name in ("CORVANE_MESSAGE_BOXES", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        client.env.pop(name, None)
    needs = "logging in needs a display for the server-address and login dialogs"
    stale = 'cannot open the display ":77" ('
    # label, the environment, the words, what the terminal must say
    cases = [
        ("offscreen, host and port", {"QT_QPA_PLATFORM": "offscreen"}, ["127.0.0.1", "443"], [needs]),
        ("offscreen, --help", {"QT_QPA_PLATFORM": "offscreen"}, ["--help"], [needs, "usage: corvane install"]),
        ("no display, no words", {}, [], [needs]),
        ("no display, -h", {}, ["-h"], [needs, "usage: corvane install"]),
        ("no display, host and port", {}, ["127.0.0.1", "443"], [needs]),
        ("a stale display, host and port", {"DISPLAY": ":77"}, ["127.0.0.1", "443"], [stale, needs]),
        ("a stale display, help", {"DISPLAY": ":77"}, ["help"], [stale, needs, "usage: corvane install"]),
    ]
    for case, env, words, said in cases:
        started = time.time()
        result = run.ns.exec(run.ns.client, [client.program, *words], check=False, env=dict(client.env, **env),
                             cwd=client.folder, timeout=60)
        took = time.time() - started
        lines = result.stderr.strip().splitlines()
        say(f"  {case}: corvane {' '.join(words)} -> exit code {result.returncode} after {took:.1f} s: "
            f"{lines[0][:90] if lines else ''}{' ...' if len(lines) > 1 else ''}")
        run.check(result.returncode == 255 and took < 10, f"{label}: {case}: exit code {result.returncode} after "
                                                          f"{took:.1f} s")
        run.check(len(lines) == len(said) and all(line.startswith("corvane: " + text) for line, text in zip(lines, said)),
                  f"{label}: {case}: the terminal says {result.stderr!r}")
    dumps = [name for name in os.listdir(client.folder) if name.endswith(".dmp")]
    run.check(dumps == [], f"{label}: crash dumps {dumps}")
    mistake_ended(run, client, label)


def mistake_stale_display_with_session(run):
    """A session the gateway refuses, started with a display that nothing answers at:
    the display is named and the client goes on as without one, its box on the terminal
    and an end within seconds; no abort, no crash dump."""
    label = "stale-display-session"
    run.new_gateway({"replies": {"action/TunnelInfo": {"json": {"Result": -1}}}})
    client = run.new_client(label, 1)
    for name in ("CORVANE_MESSAGE_BOXES", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        client.env.pop(name, None)
    client.env["DISPLAY"] = ":77"
    say(f"== {label}: DISPLAY=:77 corvane {GATEWAY_ADDRESS} {CONTROL_PORT} {SESSION_ID[:8]}... (refused)")
    started = time.time()
    client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
    code = client.wait_exit(60)
    took = time.time() - started
    say(f"  the client ended with {code} after {took:.1f} s: {client.terminal().strip()[:200]}")
    run.check(code == 0 and took < 10, f"{label}: exit code {code} after {took:.1f} s")
    run.check('cannot open the display ":77"' in client.terminal(), f"{label}: the display is not named")
    run.check("SSL VPN Client: The login session has been canceled" in client.terminal(),
              f"{label}: the box is not on the terminal: {client.terminal()!r}")
    dumps = [name for name in os.listdir(client.folder) if name.endswith(".dmp")]
    run.check(dumps == [], f"{label}: crash dumps {dumps}")
    if code is None:
        client.process.kill()
    mistake_ended(run, client, label)


def mistake_small_ones(run):
    """"close" with no client, "-" with no session handed over, the updater run by hand
    without a gateway and by another user: each ends at once and says why."""
    label = "small-mistakes"
    gateway = run.new_gateway()
    client = run.new_client(label, 1)
    # A copy of the updater's own: it logs beside itself ("update.log"), and another user
    # may run it there.
    updater = os.path.join(client.folder, "Update")
    shutil.copy(os.path.join(run.build, "client", "Update"), updater)
    os.chmod(updater, 0o755)
    for folder in (run.workdir, client.folder):
        os.chmod(folder, 0o711)
    without_session = {k: v for k, v in client.env.items() if k != "CORVANE_SESSION"}
    # case, command line, environment, exit code, what the terminal says
    cases = [
        ("close without a client", [client.program, "close"], client.env, 255,
         "corvane: no client is running: there is nothing to close"),
        ("- without CORVANE_SESSION", [client.program, GATEWAY_ADDRESS, str(CONTROL_PORT), "-", "0"],
         without_session, 255, 'corvane: "-" stands for a session id handed over in CORVANE_SESSION, which is not set'),
        ("Update without options", [updater], client.env, 0, "Update: no gateway given: Update -server <host>"),
        ("Update by another user", ["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups",
                                    updater, "-server", GATEWAY_ADDRESS], client.env, 0,
         "Update: must run as root"),
    ]
    for case, words, env, expected, said in cases:
        started = time.time()
        result = run.ns.exec(run.ns.client, words, check=False, env=env, cwd=client.folder, timeout=60)
        took = time.time() - started
        say(f"  {case}: exit code {result.returncode} after {took:.1f} s: {result.stderr.strip()[:120]}")
        run.check(result.returncode == expected and took < START_FAILURE_SECONDS and
                  result.stderr.startswith(said), f"{label}: {case}: {result.returncode}, {result.stderr!r}")
        run.check("Update: Update:" not in result.stderr, f"{label}: {case}: the program is named twice")
    run.check(not gateway.requests(), f"{label}: a start reached the gateway: {gateway.requests()}")
    mistake_ended(run, client, label)


def mistake_read_only_folder(run):
    """A program folder mounted read-only, a gateway that refuses: the terminal says at
    once that the logs cannot be opened, and its last line sends the user to no log."""
    label = "read-only-folder"
    run.new_gateway()
    client = run.new_client(label, 1, timing="retry_delay_divisor=100")
    # The program's own folder, apart from the event folder and the state root.
    program = os.path.join(client.folder, "program")
    os.makedirs(program)
    for name in ("corvane", "libmerivel.so", "driver"):
        os.symlink(os.path.join(run.build, "client", name), os.path.join(program, name))
    client.env["CORVANE_PROGRAM_FOLDER"] = program
    client.program = os.path.join(program, "corvane")
    say(f"== {label}: corvane {GATEWAY_ADDRESS} {CONTROL_PORT + 1} {SESSION_ID[:8]}... from a read-only folder")
    started = time.time()
    client.start(GATEWAY_ADDRESS, str(CONTROL_PORT + 1), SESSION_ID, "0",
                 wrapper=["unshare", "-m", "sh", "-c", f'mount --bind "{program}" "{program}" && '
                          f'mount -o remount,bind,ro "{program}" && exec "$0" "$@"'])
    line = (f"cannot open the logs {program}/client.log and {program}/userlog.log: Read-only file system; "
            "their lines are lost")
    seen = wait_until(lambda: line in client.terminal(), 30)
    took = time.time() - started
    say(f"  after {took:.1f} s: {client.terminal().splitlines()[0] if client.terminal() else ''}")
    run.check(seen and took < START_FAILURE_SECONDS, f"{label}: no line about the logs within seconds: "
                                                     f"{client.terminal()!r}")
    code = client.wait_exit(120)
    last = client.terminal().strip().splitlines()[-1:] or [""]
    say(f"  the client ended with {code}; its last line: {last[0]}")
    run.check(code == 0 and last[0].endswith("gave up after 8 attempts: no session came up"),
              f"{label}: exit code {code}, last line {last[0]!r}")
    run.check(sorted(os.listdir(program)) == ["corvane", "driver", "libmerivel.so"],
              f"{label}: files in the read-only folder: {os.listdir(program)}")
    if code is None:
        client.process.kill()
    mistake_ended(run, client, label)


def mistake_without_display(run):
    """A session the gateway refuses (a wrong session id) and one it ends (idle logout),
    with no display and no box file: the box goes to the terminal and the client ends
    within seconds instead of waiting for a click that cannot come."""
    cases = [
        ("refused-session", {"replies": {"action/TunnelInfo": {"json": {"Result": -1}}}}, None,
         "The login session has been canceled by administrator or the account has been logged elsewhere."),
        ("ended-session", {}, "18", "Due to the long time no operation, the login session has been canceled"),
    ]
    for label, overrides, ending, text in cases:
        gateway = run.new_gateway(overrides)
        client = run.new_client(label, 1)
        for name in ("CORVANE_MESSAGE_BOXES", "DISPLAY", "WAYLAND_DISPLAY"):
            client.env.pop(name, None)
        if ending:
            run.connect(client, label, 1)
            gateway.command(cmd="send", name=ending)
        else:
            say(f"== {label}: corvane {GATEWAY_ADDRESS} {CONTROL_PORT} {SESSION_ID[:8]}... (refused)")
            client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
        started = time.time()
        code = client.wait_exit(60)
        took = time.time() - started
        say(f"  the client ended with {code} after {took:.1f} s: {client.terminal().strip()}")
        run.check(code is not None and took < 10, f"{label}: the client waited {took:.1f} s on a box no one sees")
        run.check(f"SSL VPN Client: {text}" in client.terminal(),
                  f"{label}: the box is not on the terminal: {client.terminal()!r}")
        run.check(logged(client.log(), f"Message box (no display, closed at once): SSL VPN Client: {text}"),
                  f"{label}: the box is not in the log")
        if code is None:
            client.process.kill()
        run.finish(client, label)


def scenario_user_mistakes(run):
    """What a user sees after an ordinary mistake: a plain line on the terminal within
    seconds, never a wait on a box no one can see, and the exit code each case has. A
    gateway that cannot be reached: refused, silent, not there, a name that does not
    resolve; no TUN device; a second start; no display, or a stale one; a log that
    cannot be written; the small slips of the command line and the updater's."""
    mistake_not_root(run)
    unreachable_gateway(run, "refused-port", (GATEWAY_ADDRESS, str(CONTROL_PORT + 1)),
                        f"cannot reach the gateway {GATEWAY_ADDRESS}:{CONTROL_PORT + 1}: Connection refused",
                        "ConnectServer: Failed to connect to server: 10061", 1)
    mistake_silent_gateways(run)
    mistake_unknown_name(run)
    mistake_no_tun_device(run)
    mistake_second_instance(run)
    mistake_without_display(run)
    mistake_needs_a_display(run)
    mistake_stale_display_with_session(run)
    mistake_small_ones(run)
    mistake_read_only_folder(run)


def scenario_tcp_reconnect_stuck(run):
    """The data connection drops while new connections to the gateway go unanswered,
    and the adapter's address vanishes: the session ends with the send thread held in
    its reconnect's connect, the thread ends with it, and the next session comes up."""
    label = "tcp-reconnect-stuck"
    gateway = run.new_gateway()
    client = run.new_client(label, 2, timing="keepalive_first_ms=500,keepalive_repeat_ms=200,"
                                             "retry_delay_divisor=10")
    run.connect(client, label, 2)
    run.ping(label)
    # Every TCP segment to the gateway's port is dropped on arrival there (by a rule
    # ahead of the local table's): new SYNs go unanswered, while the gateway can still
    # close its side.
    rules = [["pref", "100", "lookup", "local"], ["pref", "0", "lookup", "local"],
             ["pref", "50", "to", GATEWAY_ADDRESS, "ipproto", "tcp", "dport", str(CONTROL_PORT), "blackhole"]]
    run.ns.exec(run.ns.gw, ["ip", "rule", "add"] + rules[0])
    run.ns.exec(run.ns.gw, ["ip", "rule", "del"] + rules[1])
    run.ns.exec(run.ns.gw, ["ip", "rule", "add"] + rules[2])
    try:
        gateway.ask({"cmd": "close_data"})
        run.ns.exec(run.ns.client, ["ip", "addr", "flush", "dev", client_interface(run.ns)])
        ended = client.wait_for("Delay sometimes and try again(1)!", 60)
        run.check(ended, f"{label}: the session did not end when the address went")
        log = client.log()
        run.check("Vpn tunnel reconnect success" not in log, f"{label}: the data connection was not held")
        ended_at = log.find("Sslvpn client clean all and exit normally!")
        exited = log.find("enc And Send Packet To Server thread EXIT")
        say(f"  session ended; send thread ended within its teardown: {0 <= exited < ended_at}")
        run.check(0 <= exited < ended_at, f"{label}: the send thread did not end with its session")
        run.check("enc thread did not stop in time" not in log, f"{label}: the teardown gave up on the send thread")
    finally:
        run.ns.exec(run.ns.gw, ["ip", "rule", "del"] + rules[2])
        run.ns.exec(run.ns.gw, ["ip", "rule", "add"] + rules[1])
        run.ns.exec(run.ns.gw, ["ip", "rule", "del"] + rules[0])
    run.check(client.wait_for("Connection established", 90, count=2), f"{label}: no reconnect")
    run.check("The previous session's send thread is still running" not in client.log(),
              f"{label}: a session was refused for a lingering send thread")
    run.ping(label)
    run.finish(client, label)


def scenario_keepalive_frozen_gateway(run):
    """A gateway that takes the client's bytes and answers nothing, not even the
    close_notify: the keep-alive time-out still ends the session and the supervisor
    reconnects."""
    label = "keepalive-frozen"
    gateway = run.new_gateway()
    client = run.new_client(label, 1, timing="keepalive_first_ms=300,keepalive_repeat_ms=20,"
                                             "retry_delay_divisor=100")
    run.connect(client, label, 1)
    gateway.ask({"cmd": "freeze", "control_only": True})
    run.check(client.wait_for("No keep-alive reply from server.Client disconnected.", 30),
              f"{label}: the session did not end on missing keep-alives")
    run.check(client.wait_for("Connection established", 30, count=2),
              f"{label}: no reconnect after the keep-alive time-out")
    run.ping(label)
    run.finish(client, label)


def scenario_keepalive_answered(run):
    """Keep-alives that the gateway answers keep the session up far beyond the miss
    limit: each answer starts the count again."""
    label = "keepalive-answered"
    run.new_gateway()
    limit = 3
    # Quick rounds, and room for a slow answer: a session ends only after the limit's
    # worth of repeats without one.
    client = run.new_client(label, 1, timing=f"keepalive_first_ms=20,keepalive_repeat_ms=300,"
                                             f"keepalive_miss_limit={limit}")
    run.connect(client, label, 1)
    rounds = 8 * limit
    answered = client.wait_for("Keep-alive received", 60, count=rounds)
    log = client.log()
    say(f"  {log.count('Keep-alive received')} keep-alives answered, miss limit {limit}")
    run.check(answered, f"{label}: fewer than {rounds} keep-alives answered")
    run.check("No keep-alive reply from server" not in log, f"{label}: answered keep-alives counted as missed")
    run.check(log.count("Connection established") == 1, f"{label}: the session was started again")
    run.finish(client, label)


class Traffic:
    """Pings both ways through the tunnel, as fast as ping goes, until stopped."""

    def __init__(self, ns):
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pings = [ns.popen(ns.client, ["ping", "-q", "-i", "0.002", "-s", "1200", BEHIND_GATEWAY], **quiet),
                      ns.popen(ns.gw, ["ping", "-q", "-i", "0.002", "-s", "600", VIRTUAL_ADDRESS], **quiet)]

    def stop(self):
        for p in self.pings:
            p.kill()
            p.wait(timeout=5)


def scenario_start_stop_cycles(run):
    """Sessions end and start again a hundred times under traffic both ways, over each
    data tunnel: every session comes up, nothing accumulates in the client, and nothing
    is left on the host."""
    cycles_per_mode = 50
    # Access logs on: the send thread writes on the control connection too.
    logging = {"replies": {"action/TunnelInfo": {"json": {"EnableLog": 1}}}}
    for mode, label in ((1, "cycles-udp"), (2, "cycles-tcp")):
        gateway = run.new_gateway(logging)
        client = run.new_client(label, mode, timing="retry_delay_divisor=1000")
        run.connect(client, label, mode)
        traffic = Traffic(run.ns)
        samples = []
        try:
            for cycle in range(cycles_per_mode):
                # The gateway drops the control connection: the session fails and the
                # supervisor starts the next one.
                gateway.ask({"cmd": "close", "control_only": True})
                if not run.check(client.wait_for("Connection established", 60, count=cycle + 2),
                                 f"{label}: session {cycle + 2} did not come up"):
                    break
                # The new session's threads and relays are up once the gateway hears it.
                time.sleep(0.2)
                samples.append(client.counts())
        finally:
            traffic.stop()
        if samples:
            say(f"  {len(samples)} sessions after the first; descriptors, threads: "
                f"{samples[0]} at the start, {samples[-1]} at the end")
            # What a session leaves behind grows with every one of them; the windows'
            # thread pool comes and goes by itself, within a few.
            early = [max(s[k] for s in samples[:10]) for k in (0, 1)]
            late = [min(s[k] for s in samples[-10:]) for k in (0, 1)]
            run.check(late[0] <= early[0] + 4, f"{label}: descriptors grow: {early[0]} -> {late[0]}")
            run.check(late[1] <= early[1] + 4, f"{label}: threads grow: {early[1]} -> {late[1]}")
        run.ping(label)
        run.finish(client, label)


LOGIN_ACCOUNT = "alice"
LOGIN_PASSWORD = "secret"
SMS_ACCOUNT = "sam"  # the gateway asks this one for a code sent by SMS


def signed_updater_installer(folder, updater):
    """The gateway's installer of the updater, signed by the maker with a test PKI, and
    the PKI's trust store. Run with /S it installs the updater program into the Program
    Files folder."""
    pki = os.path.join(folder, "pki")
    codesign = os.path.join(SOURCE, "tests/support/codesign.py")

    def run_command(*args):
        subprocess.run([sys.executable or "/usr/bin/python3", codesign, *args], check=True, capture_output=True)

    run_command("pki", pki)
    script = os.path.join(folder, "installer.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                "[ \"$1\" = /S ] || exit 3\n"
                "target=\"$CORVANE_PROGRAM_FILES/Veyrolink/Update/Update\"\n"
                "mkdir -p \"$(dirname \"$target\")\"\n"
                f"cp '{updater}' \"$target\" && chmod 755 \"$target\"\n"
                # The signature follows the script's last line: the shell must not read it.
                "exit $?\n")
    signed = os.path.join(folder, "Halvex.exe")
    run_command("sign", pki, "maker", script, signed)
    return signed, os.path.join(pki, "trust")


# Another local user who takes an exclusive flock on everything of the client's they can
# open (read-only is all flock asks for): the paths given and whatever is in the folders
# among them, again and again, since lock files come and go. It prints each path it
# holds and holds them until it is killed.
LOCK_HOLDER = r"""
import fcntl, os, sys, time
held = {}
def take(path):
    if path in held:
        return
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return
    held[path] = fd
    print(path, flush=True)
while True:
    for path in sys.argv[1:]:
        take(path)
        try:
            names = os.listdir(path)
        except OSError:
            continue
        for name in names:
            take(os.path.join(path, name))
    time.sleep(0.01)
"""


def scenario_locks_held(run):
    """Another user holds an exclusive lock on all of the client's they can open: the
    program folder (where "sslvpn.ini" and "dns.ini" are), the state root and the
    registry's folder, the lock file an older version kept beside the registry store
    (readable by all) and whatever appears in the event folder. The set-up, which writes
    the registry and "dns.ini", goes on; "close" (said by that user) and SIGTERM each end
    the client within a bound, with its teardown and the settings saved."""
    for how in ("close", "SIGTERM"):
        label = f"locks-held-{how.lower()}"
        run.new_gateway()
        client = run.new_client(label, 1)
        state = client.env["CORVANE_STATE_ROOT"]
        older_lock = os.path.join(state, "registry", "HKEY_LOCAL_MACHINE.lock")
        with open(older_lock, "w"):
            pass
        os.chmod(older_lock, 0o644)
        os.chmod(run.workdir, 0o711)
        events = client.env["CORVANE_EVENT_FOLDER"]
        targets = [client.folder, state, os.path.dirname(older_lock), older_lock, events]
        held_list = os.path.join(run.workdir, f"held-{label}.txt")
        with open(held_list, "w") as out:
            # The system's Python: the user may not reach the one running this script.
            holder = subprocess.Popen(["/usr/bin/python3", "-c", LOCK_HOLDER, *targets],
                                      user=OTHER_USER, group=OTHER_USER, extra_groups=[], stdout=out)

        def held():
            with open(held_list) as f:
                return [line.rstrip("\n") for line in f]
        try:
            run.check(wait_until(lambda: {client.folder, older_lock} <= set(held()), 10),
                      f"{label}: the other user did not get to lock the program folder and the older lock file")
            shown = ", ".join(os.path.relpath(p, client.folder) for p in held())
            say(f"== {label}: user {OTHER_USER} holds locks on {shown}")
            run.connect(client, label, 1)
            run.ping(label)
            started = time.time()
            if how == "close":
                say(f"  corvane close (run by user {OTHER_USER}) -> exit code {client.command_as(OTHER_USER, 'close')}")
            else:
                client.process.send_signal(signal.SIGTERM)
            code = client.wait_exit(60)
            took = time.time() - started
            say(f"  the client ended with {code} after {took:.1f} s")
            run.check(code == 0 and took < 20, f"{label}: the client ended with {code} after {took:.1f} s")
            settings = read_text_file(os.path.join(client.folder, "sslvpn.ini")) or ""
            run.check(f"Hostname={GATEWAY_ADDRESS}" in settings, f"{label}: the settings were not saved at the exit")
            inside = [p for p in held() if p.startswith(events + os.sep)]
            run.check(not inside, f"{label}: the other user held {inside}")
        finally:
            holder.kill()
            holder.wait()
        if client.process.poll() is None:
            client.process.kill()
        run.finish(client, label)


def login_gateway_installer(run):
    """The updater's installer that the gateway serves to the pre-login, and the trust
    store that accepts its signature."""
    workdir = tempfile.mkdtemp(dir=run.workdir)
    return signed_updater_installer(workdir, os.path.join(run.build, "client", "Update"))


def login_gateway(installer):
    """The simulator's settings for logins through the dialogs."""
    return {"login": {"accounts": {LOGIN_ACCOUNT: {"password": LOGIN_PASSWORD},
                                   SMS_ACCOUNT: {"password": LOGIN_PASSWORD, "next": "sslvpn_message"}},
                      "installer_file": installer}}


def screenshot_folder(run):
    shots = os.path.join(run.build, "artefacts", "e2e")
    os.makedirs(shots, exist_ok=True)
    return shots


def use_login_dialogs(client, trust, script_text):
    """Lets the client's next start go through the login dialogs as the UI script
    script_text says: the updater's trust store, a Program Files and a temporary folder
    of its own. The script's path."""
    shutil.copytree(trust, os.path.join(client.env["CORVANE_STATE_ROOT"], "trust"))
    program_files = os.path.join(client.folder, "programfiles")
    os.makedirs(program_files)
    os.makedirs(os.path.join(client.folder, "temp"))
    script = os.path.join(client.folder, "ui-script.txt")
    with open(script, "w") as f:
        f.write(script_text)
    client.env.update(CORVANE_UI_SCRIPT=script, CORVANE_PROGRAM_FILES=program_files,
                      CORVANE_TEMP_DIR=os.path.join(client.folder, "temp"))
    return script


def script_steps(script):
    """The lines of the UI script carried out so far, as its log says."""
    try:
        with open(script + ".log") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def scenario_login_dialogs(run):
    """Started without arguments the client asks for the gateway; a user types it, then
    an account and password, and the session comes up with the id the login produced.
    Then a login that waits in the SMS dialog, ended by "close"."""
    label = "login-dialogs"
    installer, trust = login_gateway_installer(run)
    run.new_gateway(login_gateway(installer))
    client = run.new_client(label, 1)
    shots = screenshot_folder(run)
    script = use_login_dialogs(client, trust,
                               "wait 167\n"
                               f"grab {shots}/login-server-address.png\n"
                               f"set 1093 https://{GATEWAY_ADDRESS}:{CONTROL_PORT}\n"
                               "click 1\n"
                               "wait 168\n"
                               f"set 1096 {LOGIN_ACCOUNT}\n"
                               f"set 1097 {LOGIN_PASSWORD}\n"
                               f"grab {shots}/login-account.png\n"
                               "click 1\n")
    say(f"== {label}: corvane (no arguments), then the dialogs: https://{GATEWAY_ADDRESS}:{CONTROL_PORT}, "
        f"{LOGIN_ACCOUNT}")
    client.start()
    connected = client.wait_for("Connection established", 90)
    steps = script_steps(script)
    say(f"  dialog steps carried out: {len(steps)} ({', '.join(s.split()[1] for s in steps if s.startswith('done'))})")
    run.check(all(s.startswith("done") for s in steps) and len(steps) == 9,
              f"{label}: the dialogs did not take the user's entries: {steps}")
    if not run.check(connected, f"{label}: the client did not connect"):
        say(client.log())
        run.finish(client, label)
        return
    installed = os.path.exists(os.path.join(client.env["CORVANE_PROGRAM_FILES"], "Veyrolink", "Update", "Update"))
    asked = any(t.startswith("/sslvpn/xml/sslvpn_update.xml") for t in run.gateway.requests())
    say(f"  the gateway's installer installed the updater: {installed}; it asked for the update description: "
        f"{asked}")
    run.check(installed and asked, f"{label}: the updater was not installed or did not run")
    requests = run.gateway.requests()
    say(f"  the gateway saw: {', '.join(t for t in requests if not t.startswith('action/'))[:200]}")
    sessions = run.gateway.ask({"cmd": "login_sessions"}).get("sessions", {})
    log = client.log()
    granted = [s for s in sessions if f"Cookie: {s}" in log]
    run.check(len(granted) == 1, f"{label}: the session did not use the id the login produced ({sessions})")
    run.ping(label)
    run.finish(client, label)
    close_over_sms_dialog(run, client, label)


DRIVER_PATH = "/sslvpn/client/USBKeyDriver.exe"
# The client's bounds of the USB-key driver download: its size, and its time, which the
# test shortens (the designed 5 minutes is a setting).
DRIVER_MAX_BYTES = 64 * 1024 * 1024
DRIVER_TIME_MS = 4000
DRIVER_FAILED = "Download USB-KEY driver failed!"  # string 3009


def driver_download_files(temp):
    """The download files in the client's temporary folder, path -> size."""
    files = {}
    try:
        names = os.listdir(temp)
    except FileNotFoundError:
        return files
    for name in names:
        folder = os.path.join(temp, name)
        if not name.startswith("driver-") or not os.path.isdir(folder):
            continue
        try:
            for file in os.listdir(folder):
                files[os.path.join(folder, file)] = os.stat(os.path.join(folder, file)).st_size
        except FileNotFoundError:
            pass
    return files


def scenario_driver_download_limit(run):
    """The gateway sends the USB-key driver without end, then as a trickle, to a user who
    clicks the login window's link: each download is cut at its bound (64 MiB as it
    arrives; the whole download's time), the window shows string 3009, the log names the
    bound, and nothing of it stays in the client's temporary folder or where the user
    chose."""
    label = "driver-download-limit"
    workdir = tempfile.mkdtemp(dir=run.workdir)
    installer, trust = signed_updater_installer(workdir, os.path.join(run.build, "client", "Update"))
    driver_url = f"https://{GATEWAY_ADDRESS}:{CONTROL_PORT}{DRIVER_PATH}"
    gateway = run.new_gateway({"login": {"installer_file": installer,
                                         "ip_config": {"USBKeyDriverUrl": driver_url}}})
    gateway.ask({"cmd": "login_script", "path": DRIVER_PATH, "replies": [
        {"stream": {}},                                  # without end, as fast as it is taken
        {"stream": {"chunk": 100, "every_ms": 500}}]})   # 200 bytes a second, without end
    client = run.new_client(label, 1, timing=f"driver_download_ms={DRIVER_TIME_MS}")
    shutil.copytree(trust, os.path.join(client.env["CORVANE_STATE_ROOT"], "trust"))
    program_files = os.path.join(client.folder, "programfiles")
    temp = os.path.join(client.folder, "temp")
    chosen_folder = os.path.join(client.folder, "chosen")
    for folder in (program_files, temp, chosen_folder):
        os.makedirs(folder)
    chosen = os.path.join(chosen_folder, "Brimwick.exe")
    shots = os.path.join(run.build, "artefacts", "e2e")
    os.makedirs(shots, exist_ok=True)
    script = os.path.join(client.folder, "ui-script.txt")
    with open(script, "w") as f:
        f.write("wait 167\n"
                f"set 1093 https://{GATEWAY_ADDRESS}:{CONTROL_PORT}\n"
                "click 1\n"
                "wait 168\n"
                "select 1094 2\n"
                f"save {chosen}\n"
                "click 1101\n"
                f"expect 1045 {DRIVER_FAILED}\n"
                f"grab {shots}/driver-download-failed.png\n"
                "click 1101\n"
                f"expect 1045 {DRIVER_FAILED}\n"
                "close\n")
    client.env.update(CORVANE_UI_SCRIPT=script, CORVANE_PROGRAM_FILES=program_files, CORVANE_TEMP_DIR=temp)
    say(f"== {label}: corvane (no arguments), the USB-KEY tab's link twice: a driver without end, then a trickle")
    client.start()
    # The largest the client's download file grew, looked at as it arrives.
    largest = 0
    deadline = time.time() + 120
    while client.process.poll() is None and time.time() < deadline:
        largest = max([largest, *driver_download_files(temp).values()])
        time.sleep(0.01)
    code = client.wait_exit(1)
    if code is None:
        client.process.kill()
        client.process.wait()
    try:
        with open(script + ".log") as f:
            steps = f.read().splitlines()
    except FileNotFoundError:
        steps = []

    def stream_ends():
        return [e for e in gateway.logged_events() if e.get("event") == "stream_end"]
    # The gateway learns that the client went at its next send.
    wait_until(lambda: len(stream_ends()) >= 2, 10)
    ends = stream_ends()
    log = client.log()
    say(f"  the client ended with {code}; window steps carried out: {len(steps)} of 12"
        f"{'' if all(s.startswith('done') for s in steps) else ' (' + steps[-1] + ')' if steps else ''}")
    for end, what in zip(ends, ("without end", "trickle")):
        say(f"  the gateway's driver {what}: {end.get('sent')} bytes sent in {end.get('seconds')} s, "
            f"the client went first: {end.get('client_left')}")
    say(f"  the client's download file at its largest: {largest} bytes (bound {DRIVER_MAX_BYTES})")
    left = os.listdir(temp)
    say(f"  left in the client's temporary folder: {left or 'nothing'}; where the user chose: "
        f"{os.listdir(chosen_folder) or 'nothing'}")
    run.check(code == 0, f"{label}: the client ended with {code}")
    run.check(len(steps) == 12 and all(s.startswith("done") for s in steps),
              f"{label}: the window did not show string 3009 after each download: {steps}")
    run.check(len(ends) == 2 and all(e.get("client_left") for e in ends),
              f"{label}: the client did not cut the downloads: {ends}")
    run.check(bool(ends) and ends[0].get("sent", 0) > DRIVER_MAX_BYTES,
              f"{label}: the driver without end was not sent past the bound: {ends[:1]}")
    run.check(0 < largest <= DRIVER_MAX_BYTES, f"{label}: the download file grew to {largest} bytes")
    for cause in (f"DownloadDriverThreadProc: the driver passes {DRIVER_MAX_BYTES} bytes: cut, nothing kept",
                  f"DownloadDriverThreadProc: the driver took over {DRIVER_TIME_MS} ms: cut, nothing kept"):
        run.check(logged(log, cause), f"{label}: the log does not say \"{cause}\"")
    run.check(not left, f"{label}: the client's temporary folder holds {left}")
    run.check(not os.listdir(chosen_folder), f"{label}: the user's folder holds {os.listdir(chosen_folder)}")
    for report in client.sanitizer_reports():
        run.check(False, f"{label}: {report}")
    for problem in compare_state(client.before, host_state(run.ns, client)):
        run.check(False, f"{label}: {problem}")
    client.stderr.close()
    say(f"  corvane uninstall -> exit code {client.command('uninstall')}")


def close_over_sms_dialog(run, client, label):
    """A "close" while the SMS dialog is open over the login dialog ends the client as it
    does with the login dialog alone: at once, with exit code 0, nothing connected."""
    script = os.path.join(client.folder, "ui-script-sms.txt")
    with open(script, "w") as f:
        # The gateway is a saved one now: the server-address dialog connects by itself.
        f.write("wait 168\n"
                f"set 1096 {SMS_ACCOUNT}\n"
                f"set 1097 {LOGIN_PASSWORD}\n"
                "click 1\n"
                "wait 178\n")
    client.env["CORVANE_UI_SCRIPT"] = script
    earlier = client.log()
    say(f"== {label}: corvane (no arguments), login as {SMS_ACCOUNT}, then corvane close over the SMS dialog")
    client.start()

    def sms_dialog_shown():
        return "done wait 178" in script_steps(script)
    shown = wait_until(lambda: sms_dialog_shown() or client.process.poll() is not None, 90) and sms_dialog_shown()
    del client.env["CORVANE_UI_SCRIPT"]
    if not run.check(shown, f"{label}: the SMS dialog did not come up"):
        client.stop()
        return
    close_code, exit_code = client.stop()
    say(f"  corvane close -> {close_code}; the client ended with {exit_code}")
    run.check(close_code == 0 and exit_code == 0,
              f"{label}: close over the SMS dialog: close {close_code}, client exit code {exit_code} (expected 0, 0)")
    log = client.log()[len(earlier):]
    run.check("Client exited: 0" in log and "Connection established" not in log,
              f"{label}: the client did not end as left by the user")
    for report in client.sanitizer_reports():
        run.check(False, f"{label}: {report}")


SCENARIOS = {
    "tunnel-modes": scenario_tunnel_modes,
    "gateway-names": scenario_gateway_names,
    "keepalive-timeout": scenario_keepalive_timeout,
    "gateway-restart": scenario_gateway_restart,
    "address-lost": scenario_address_lost,
    "crash": scenario_crash,
    "stop-signals": scenario_stop_signals,
    "killed": scenario_killed,
    "host-check": scenario_host_check,
    "overlap": scenario_overlap,
    "usbkey-removed": scenario_usbkey_removed,
    "state-and-traces": scenario_state_and_traces,
    "desktop-user": scenario_desktop_user,
    "desktop-user-exit": scenario_desktop_user_exit,
    "driver-save-as-user": scenario_driver_save_as_user,
    "runtime-folder-hold": scenario_runtime_folder_hold,
    "burst": scenario_burst,
    "fragments-dropped": scenario_fragments_dropped,
    "setup-failures": scenario_setup_failures,
    "setup-stop": scenario_setup_stop,
    "tcp-reconnect-stuck": scenario_tcp_reconnect_stuck,
    "keepalive-frozen-gateway": scenario_keepalive_frozen_gateway,
    "keepalive-answered": scenario_keepalive_answered,
    "start-stop-cycles": scenario_start_stop_cycles,
    "login-dialogs": scenario_login_dialogs,
    "driver-download-limit": scenario_driver_download_limit,
    "stalled-control": scenario_stalled_control,
    "locks-held": scenario_locks_held,
    "user-mistakes": scenario_user_mistakes,
    # A narrow link beyond the client's first hop (table of cases: ICMP or black hole,
    # narrow from the start or narrowing in the session, 1400 and 1280).
    "narrow-path-1400": narrow_scenario("path", 1, [c for c in NARROW_CASES if c[2] == 1400]),
    "narrow-path-1280": narrow_scenario("path", 1, [c for c in NARROW_CASES if c[2] == 1280]),
    "narrow-path-tcp": narrow_scenario("path", 2, NARROW_CASES),
    "narrow-middle-udp": narrow_scenario("middle", 1, NARROW_CASES),
    "narrow-middle-tcp": narrow_scenario("middle", 2, NARROW_CASES),
    "vpn-only-ipv6": scenario_vpn_only_ipv6,
    # The UDP tunnel's sizes from evidence: forged reports, a silent target, random loss,
    # black holes below 1280.
    "forged-icmp": router_scenario("path", scenario_forged_icmp),
    # A reconnect, then a report about the reconnected tunnel's datagram.
    "icmp-after-reconnect": router_scenario("path", scenario_icmp_after_reconnect),
    "silent-target": router_scenario("path", scenario_silent_target),
    "random-loss": router_scenario("path", scenario_random_loss),
    "narrow-path-below-1280": narrow_scenario("path", 1, NARROW_BELOW_1280_CASES + [(True, False, 1000)]),
    "narrow-middle-below-1280": narrow_scenario("middle", 1, NARROW_BELOW_1280_CASES),
    # An IPv6 resource over a path of 1000: the adapter held at 1280 acts as a router.
    "narrow-ipv6-resource": scenario_narrow_ipv6_resource,
    # The TCP data tunnel's probe target falls silent on a healthy path; a black hole in
    # the middle of the path at the set-up.
    "silent-target-tcp": router_scenario("path", scenario_silent_target_tcp),
    "black-hole-middle-setup": router_scenario("middle", scenario_black_hole_middle_setup),
    # A gateway that answers each TLS handshake late: no black hole. The same with a
    # limit of connections per source, a farm's name with a node down, a farm whose
    # first connections meet busy nodes.
    "slow-gateway": scenario_slow_gateway,
    "gateway-connection-limit": scenario_gateway_connection_limit,
    "gateway-farm-name": scenario_gateway_farm_name,
    "gateway-farm-busy-nodes": scenario_gateway_farm_busy_nodes,
    # The path MTU search acts on what it saw: a quiet start, a connection opened before
    # the path is sized, a black hole on the way up only while a download runs.
    "quiet-start": router_scenario("middle", scenario_quiet_start),
    "early-connection": router_scenario("middle", scenario_early_connection),
    "upstream-black-hole": router_scenario("path", scenario_upstream_black_hole),
}


def main():
    global verbose, logs_once
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not args:
        print(__doc__)
        return 2
    build = os.path.abspath(args[0])
    names = args[1:] or ["tunnel-modes"]
    logs_once = "--logs-once" in sys.argv
    verbose = "--verbose" in sys.argv or logs_once
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or shutil.which("ip") is None:
        say("skipped: needs root, /dev/net/tun and iproute2 to make network namespaces")
        return SKIP
    run = Run(build)
    try:
        run.ns.create()
        say(f"gateway simulator on {GATEWAY_ADDRESS}:{CONTROL_PORT} (UDP data ports 1701, 442), "
            f"host behind it {BEHIND_GATEWAY}")
        for name in names:
            SCENARIOS[name](run)
    except Exception as e:  # a broken setup is a failed run, with its reason
        run.problems.append(f"{type(e).__name__}: {e}")
    finally:
        run.destroy()
    if run.problems:
        say("FAILED: " + "; ".join(run.problems))
        say(f"(files kept in {run.workdir})")
        return 1
    shutil.rmtree(run.workdir, ignore_errors=True)
    say("passed: " + ", ".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
