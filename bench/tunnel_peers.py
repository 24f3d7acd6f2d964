"""The tunnels that bench/tunnel_throughput.py measures, each between the same two
network namespaces (tests/e2e/vpn_session.py's): the client `corvane` against the
native benchmark gateway (or the Python simulator), OpenVPN 2.6 client against
OpenVPN server, and OpenConnect against ocserv. The comparison peers are Debian's
packages, configured here and run as they are.

Each tunnel brings itself up with start(), after which `target` is an address in the
gateway's namespace that the client's namespace reaches only through the tunnel (the
iperf3 server binds to it), and stops with stop(). client_pids() and server_pids() are
the processes whose CPU time counts on either side.
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys

import vpn_session as e2e

# Where each comparison tunnel puts its two ends (both namespaces are private).
OPENVPN_SERVER = "198.19.201.1"
OPENVPN_CLIENT = "198.19.201.2"
OPENVPN_PORT = 1194
OCSERV_NETWORK = "198.19.210.0"
OCSERV_PORT = 4443
# A host behind ocserv, on the gateway namespace's loopback, routed through the tunnel.
OCSERV_TARGET = "198.19.220.1"
OCSERV_USER = "bench"
OCSERV_PASSWORD = "bench-password"
RESOURCE_NET = "198.19.100.0"

# The programs of the comparison runs (scripts/setup --bench installs them; the build
# and the tests do not need them).
PEER_PROGRAMS = ("openvpn", "ocserv", "openconnect")


wait_until = e2e.wait_until


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def namespace_processes(ns, namespace, prefix):
    """Pids of the processes in a namespace whose name starts with prefix."""
    out = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True, text=True).stdout
    pids = []
    for pid in out.split():
        comm = read_text(f"/proc/{pid}/comm").strip()
        if comm.startswith(prefix):
            pids.append(int(pid))
    return pids


def interface_mtu(ns, namespace, ifname):
    out = ns.exec(namespace, ["ip", "-o", "link", "show", ifname], check=False).stdout.split()
    return int(out[out.index("mtu") + 1]) if "mtu" in out else None


def end_processes(*processes):
    """Ends each process that runs: terminated, and killed when it has not ended in 10 s."""
    for process in processes:
        if process and process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()


class NativeGateway:
    """bench_gateway in the gateway namespace, its TUN device holding the host behind it."""

    def __init__(self, ns, build, workdir):
        self.ns = ns
        program = os.path.join(build, "bench", "gateway", "bench_gateway")
        if not os.path.exists(program):
            raise RuntimeError(f"no {program}: build with -DCORVANE_BUILD_BENCH=ON")
        self.stderr = open(os.path.join(workdir, "bench-gateway.txt"), "w")
        self.process = ns.popen(ns.gw, [program, "--host", e2e.GATEWAY_ADDRESS, "--tun", "gwtun0",
                                        "--control-port", str(e2e.CONTROL_PORT),
                                        "--virtual-ip", e2e.VIRTUAL_ADDRESS, "--dns", e2e.DNS_SERVER,
                                        "--resource", f"{RESOURCE_NET}/255.255.255.0"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                text=True)
        line = self.process.stdout.readline()
        if '"ready"' not in line:
            raise RuntimeError(f"bench_gateway did not start: {line!r} {read_text(self.stderr.name)}")
        ns.exec(ns.gw, ["ip", "addr", "add", f"{e2e.BEHIND_GATEWAY}/24", "dev", "gwtun0"])
        ns.exec(ns.gw, ["ip", "link", "set", "gwtun0", "up"])
        ns.exec(ns.gw, ["ip", "route", "add", "198.19.0.0/24", "dev", "gwtun0"])

    def pid(self):
        return self.process.pid

    def stats(self):
        self.process.stdin.write("stats\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
        self.stderr.close()


class SimulatorGateway:
    """The Python simulator of the end-to-end tests, as the far end (the reference)."""

    def __init__(self, ns, workdir):
        self.gateway = e2e.Gateway(ns, workdir)

    def pid(self):
        return self.gateway.process.pid

    def stats(self):
        return self.gateway.ask({"cmd": "stats"})

    def stop(self):
        self.gateway.stop()


class CorvaneTunnel:
    """The client against the gateway, in UDP (TunMode 1) or TCP (TunMode 2) mode."""

    system = "corvane"
    KINDS = {"udp": (1, "vpn_tunnel_udp"), "tcp": (2, "vpn_tunnel_tcp")}

    def __init__(self, ns, build, workdir, gateway, mode, adapter_mtu=None):
        self.adapter_mtu = adapter_mtu
        self.ns = ns
        self.build = build
        self.workdir = workdir
        self.gateway = gateway
        self.mode = mode
        self.kind = mode
        self.target = e2e.BEHIND_GATEWAY
        self.client = None
        self.roles = {}

    def start(self):
        tun_mode, tunnel_kind = self.KINDS[self.mode]
        folder = os.path.join(self.workdir, f"corvane-{self.mode}")
        os.makedirs(folder)
        self.client = e2e.Client(self.ns, self.build, folder)
        self.client.set_tunnel_mode(tun_mode)
        if self.client.command("install") != 0:
            raise RuntimeError("the adapter could not be installed")
        self.client.start(e2e.GATEWAY_ADDRESS, str(e2e.CONTROL_PORT), e2e.SESSION_ID, "0")
        if not self.client.wait_for("Connection established", 60):
            raise RuntimeError(f"corvane did not connect in {self.mode} mode")
        if tunnel_kind not in self.client.log():
            raise RuntimeError(f"corvane did not take {tunnel_kind}")
        self.ifname = e2e.client_interface(self.ns)
        if self.adapter_mtu:
            # An experiment: the client sized the adapter itself; this overrides it.
            self.ns.exec(self.ns.client, ["ip", "link", "set", "dev", self.ifname, "mtu", str(self.adapter_mtu)])
        self.mtu = interface_mtu(self.ns, self.ns.client, self.ifname)
        self.roles = client_thread_roles(self.client.process.pid)
        self.describe = (f"TunMode={tun_mode}, {'AES-128-CBC + HMAC-SHA1-96' if self.mode == 'udp' else 'TLS'}"
                         f", adapter mtu {self.mtu}")

    def client_pids(self):
        return [self.client.process.pid]

    def server_pids(self):
        return [self.gateway.pid()]

    def stop(self):
        if self.client:
            self.client.stop()
            self.client.command("uninstall")


# The client names one thread; the others are known by the first of these in their stack.
THREAD_ROLES = (
    ("EncAndSendPacketToServerThread", "send"),
    ("TunDevice::IoLoop", "adapter-io"),
    ("RunVpnSession", "session"),
    ("DnsListeningThread", "dns-relay"),
    ("RunUiLoop", "main"),
)


def client_thread_roles(pid):
    """Thread id -> role, read once from the client's stacks with gdb (when there is
    one); the process stops for about a second, before any measurement."""
    if shutil.which("gdb") is None:
        return {}
    out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                          "-ex", "thread apply all bt"], capture_output=True, text=True,
                         timeout=60).stdout
    roles = {}
    tid = None
    for line in out.splitlines():
        if line.startswith("Thread ") and "(LWP " in line:
            tid = int(line.split("(LWP ", 1)[1].split(")", 1)[0])
        elif tid is not None and tid not in roles:
            for marker, role in THREAD_ROLES:
                if marker in line:
                    roles[tid] = role
                    break
    return roles


class OpenVpnTunnel:
    """OpenVPN 2.6 with a static key, AES-128-CBC and HMAC-SHA1 (the client's UDP
    tunnel's cipher and MAC), over UDP or over TCP; no data channel offload."""

    system = "openvpn"

    def __init__(self, ns, workdir, mode):
        self.ns = ns
        self.workdir = workdir
        self.mode = mode
        self.kind = mode
        self.target = OPENVPN_SERVER
        self.server = None
        self.client = None

    def _command(self, role, key):
        log = os.path.join(self.workdir, f"openvpn-{self.mode}-{role}.log")
        args = ["openvpn", "--dev", "ovpnbench", "--dev-type", "tun", "--secret", key,
                "--cipher", "AES-128-CBC", "--auth", "SHA1", "--disable-dco", "--verb", "3",
                "--log", log, "--ping", "10"]
        if role == "server":
            args += ["--local", e2e.GATEWAY_ADDRESS, "--lport", str(OPENVPN_PORT),
                     "--proto", "udp" if self.mode == "udp" else "tcp-server",
                     "--ifconfig", OPENVPN_SERVER, OPENVPN_CLIENT]
        else:
            args += ["--remote", e2e.GATEWAY_ADDRESS, str(OPENVPN_PORT), "--nobind",
                     "--proto", "udp" if self.mode == "udp" else "tcp-client",
                     "--ifconfig", OPENVPN_CLIENT, OPENVPN_SERVER]
        return args, log

    def start(self):
        key = os.path.join(self.workdir, "openvpn.key")
        if not os.path.exists(key):
            e2e.run(["openvpn", "--genkey", "secret", key])
        server, self.server_log = self._command("server", key)
        client, self.client_log = self._command("client", key)
        self.server = self.ns.popen(self.ns.gw, server, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.mode == "tcp":
            wait_until(lambda: "Listening for incoming TCP connection" in read_text(self.server_log), 10)
        self.client = self.ns.popen(self.ns.client, client, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        done = "Initialization Sequence Completed"
        if not wait_until(lambda: done in read_text(self.server_log) and done in read_text(self.client_log), 30):
            raise RuntimeError(f"OpenVPN ({self.mode}) did not come up; see {self.client_log}")
        self.mtu = interface_mtu(self.ns, self.ns.client, "ovpnbench")
        self.describe = f"static key, AES-128-CBC + HMAC-SHA1, tun mtu {self.mtu}"

    def client_pids(self):
        return [self.client.pid]

    def server_pids(self):
        return [self.server.pid]

    def stop(self):
        end_processes(self.client, self.server)


# What openconnect runs to configure its interface: only the interface, its address
# and a route to the target network, so the hosts' resolver and routes stay untouched.
OPENCONNECT_SCRIPT = """#!/bin/sh
case "$reason" in
  connect)
    ip link set dev "$TUNDEV" up mtu "$INTERNAL_IP4_MTU"
    ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV"
    ip route add "$BENCH_TARGET_NET" dev "$TUNDEV"
    echo "$TUNDEV $INTERNAL_IP4_MTU" > "$BENCH_MARKER"
    ;;
esac
exit 0
"""

OCSERV_CONFIG = """auth = "plain[passwd={passwd}]"
listen-host = {host}
tcp-port = {port}
{udp}
run-as-user = nobody
run-as-group = nogroup
socket-file = {socket}
server-cert = {cert}
server-key = {key}
isolate-workers = false
max-clients = 8
max-same-clients = 8
max-ban-score = 0
rate-limit-ms = 0
keepalive = 3600
dpd = 600
mobile-dpd = 600
try-mtu-discovery = false
device = vpnsb
predictable-ips = true
ipv4-network = {network}
ipv4-netmask = 255.255.255.0
route = {target_net}/255.255.255.0
cisco-client-compat = true
"""


def self_signed_certificate(folder):
    """A P-256 key and a self-signed certificate in folder; the certificate's public key
    pin in the form openconnect's --servercert takes."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import datetime
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "bench-ocserv.test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    cert_path = os.path.join(folder, "ocserv-cert.pem")
    key_path = os.path.join(folder, "ocserv-key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    pin = "pin-sha256:" + base64.b64encode(hashlib.sha256(spki).digest()).decode()
    return cert_path, key_path, pin


class OpenConnectTunnel:
    """OpenConnect against ocserv, over DTLS ("dtls") or over TLS only ("tls"), the
    server's self-signed certificate pinned by the client."""

    system = "openconnect"

    def __init__(self, ns, workdir, kind):
        self.ns = ns
        self.workdir = os.path.join(workdir, f"openconnect-{kind}")
        os.makedirs(self.workdir)
        # ocserv's workers run as nobody and reach the server's socket in this folder.
        os.chmod(workdir, 0o755)
        os.chmod(self.workdir, 0o755)
        self.kind = kind
        self.mode = "udp" if kind == "dtls" else "tcp"
        self.target = OCSERV_TARGET
        self.server = None
        self.client = None

    def start(self):
        w = self.workdir
        cert, key, pin = self_signed_certificate(w)
        passwd = os.path.join(w, "ocpasswd")
        hashed = e2e.run(["openssl", "passwd", "-6", OCSERV_PASSWORD]).stdout.strip()
        with open(passwd, "w") as f:
            f.write(f"{OCSERV_USER}:*:{hashed}\n")
        config = os.path.join(w, "ocserv.conf")
        with open(config, "w") as f:
            f.write(OCSERV_CONFIG.format(
                passwd=passwd, host=e2e.GATEWAY_ADDRESS, port=OCSERV_PORT,
                udp=f"udp-port = {OCSERV_PORT}" if self.kind == "dtls" else "",
                socket=os.path.join(w, "ocserv.sock"), cert=cert, key=key,
                network=OCSERV_NETWORK, target_net=OCSERV_TARGET.rsplit(".", 1)[0] + ".0"))
        if not any(OCSERV_TARGET in line for line in
                   self.ns.exec(self.ns.gw, ["ip", "-o", "addr", "show", "dev", "lo"]).stdout.splitlines()):
            self.ns.exec(self.ns.gw, ["ip", "addr", "add", f"{OCSERV_TARGET}/32", "dev", "lo"])
        self.server_log = os.path.join(w, "ocserv.log")
        self.server = self.ns.popen(self.ns.gw, ["ocserv", "-f", "-c", config],
                                    stdout=open(self.server_log, "w"), stderr=subprocess.STDOUT)
        if not wait_until(lambda: self.ns.exec(self.ns.gw, ["ss", "-Hltn", f"sport = :{OCSERV_PORT}"],
                                               check=False).stdout.strip(), 15):
            raise RuntimeError(f"ocserv did not start; see {self.server_log}")
        script = os.path.join(w, "tunnel-script.sh")
        with open(script, "w") as f:
            f.write(OPENCONNECT_SCRIPT)
        os.chmod(script, 0o755)
        marker = os.path.join(w, "connected")
        self.client_log = os.path.join(w, "openconnect.log")
        args = ["openconnect", "--protocol=anyconnect", "--user", OCSERV_USER, "--passwd-on-stdin",
                "--servercert", pin, "--script", script, "--interface", "ocbench0",
                f"https://{e2e.GATEWAY_ADDRESS}:{OCSERV_PORT}/"]
        if self.kind == "tls":
            args.insert(1, "--no-dtls")
        env = dict(os.environ, BENCH_TARGET_NET=f"{OCSERV_TARGET}/32", BENCH_MARKER=marker)
        self.client = self.ns.popen(self.ns.client, args, stdin=subprocess.PIPE,
                                    stdout=open(self.client_log, "w"), stderr=subprocess.STDOUT,
                                    env=env, text=True)
        self.client.stdin.write(OCSERV_PASSWORD + "\n")
        self.client.stdin.close()
        if not wait_until(lambda: os.path.exists(marker), 30):
            raise RuntimeError(f"openconnect ({self.kind}) did not connect; see {self.client_log}")
        if self.kind == "dtls" and not wait_until(
                lambda: "Established DTLS connection" in read_text(self.client_log), 15):
            raise RuntimeError(f"openconnect did not establish DTLS; see {self.client_log}")
        self.mtu = interface_mtu(self.ns, self.ns.client, "ocbench0")
        cipher = ""
        for line in read_text(self.client_log).splitlines():
            if "Established DTLS connection" in line or "Connected to HTTPS" in line or "SSL negotiation" in line:
                cipher = line.strip()
        self.describe = f"{cipher or self.kind}, tun mtu {self.mtu}"

    def client_pids(self):
        return [self.client.pid]

    def server_pids(self):
        return namespace_processes(self.ns, self.ns.gw, "ocserv")

    def stop(self):
        end_processes(self.client, self.server)


def install_peer_packages(source):
    """Installs the comparison peers from Debian's packages when one is missing
    (scripts/setup --bench); the programs still missing afterwards."""
    def missing():
        return [p for p in PEER_PROGRAMS if shutil.which(p) is None and not os.path.exists(f"/usr/sbin/{p}")]
    if missing():
        e2e.say(f"installing the comparison peers (scripts/setup --bench): {' '.join(missing())}")
        subprocess.run([os.path.join(source, "scripts", "setup"), "--bench"], check=False,
                       stdout=subprocess.DEVNULL)
    return missing()


if __name__ == "__main__":
    sys.exit("imported by bench/tunnel_throughput.py")
