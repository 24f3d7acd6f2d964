#!/usr/bin/env python3
"""A whole VPN session between two network namespaces of our own.

The gateway simulator runs in one namespace, the client in the other, joined by a
veth pair. The simulator hands every packet it receives through the data tunnel to a
TUN device of its namespace, whose kernel answers pings to 198.19.100.1 (a host
"behind the gateway"). The client is started as `corvane <gateway> <port> <session>`,
must reach "Connection established", carry a ping through the tunnel (UDP mode, then
TCP mode), and end cleanly on `corvane close` with its routes and adapter address gone.

Usage: vpn_session.py BUILD_DIR [--verbose]. Needs root; exits 77 (skipped) otherwise.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SESSION_ID = "0123456789abcdef0123456789abcdef"
GATEWAY_ADDRESS = "198.18.0.1"
CLIENT_ADDRESS = "198.18.0.2"
CONTROL_PORT = 4433
BEHIND_GATEWAY = "198.19.100.1"
VIRTUAL_ADDRESS = "198.19.0.10"
SKIP = 77

verbose = False


def say(text=""):
    print(text, flush=True)


def run(args, check=True, **kw):
    result = subprocess.run(args, capture_output=True, text=True, **kw)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def read_log(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return ""
    return data.decode("utf-16-le", errors="replace").lstrip("\ufeff").replace("\r", "")


class Namespaces:
    def __init__(self):
        tag = f"{os.getpid() % 100000}"
        self.gw = f"cvgw{tag}"
        self.client = f"cvcl{tag}"
        self.veth_gw = f"cvg{tag}"
        self.veth_client = f"cvc{tag}"

    def create(self):
        run(["ip", "netns", "add", self.gw])
        run(["ip", "netns", "add", self.client])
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


class Gateway:
    def __init__(self, ns, workdir):
        self.ns = ns
        config = {
            "control": {"host": GATEWAY_ADDRESS, "port": CONTROL_PORT},
            "udp": {"host": GATEWAY_ADDRESS, "ports": [1701, 442], "quiet": True},
            "tcp": {"quiet": True},
            "forward": {"tun": "gwtun0"},
            "replies": {
                "action/TunnelInfo": {"name": "SSLVPN_IP_TUNNEL_INFO", "json": {
                    "Result": 0, "VirIP": VIRTUAL_ADDRESS, "VirMask": "255.255.255.0", "OnlyVPN": 0,
                    "TCPTunnel": 1, "EnableLog": 0, "EnableForm": 0,
                    "DNS": {"Main": "198.19.100.53", "Spare": ""}}},
                "action/UserResource": {"name": "SSLVPN_IP_USER_RESOURCE", "json": {
                    "Result": 0, "ResourceGroups": [
                        {"IP": [{"Net": "198.19.100.0", "Mask": "255.255.255.0", "access_contrl": 0}]}]}},
            },
        }
        self.config_path = os.path.join(workdir, "gateway.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.events_path = os.path.join(workdir, "gateway-events.txt")
        self.events = open(self.events_path, "w")
        self.process = ns.popen(ns.gw, [sys.executable or "/usr/bin/python3",
                                        os.path.join(SOURCE, "tests/gateway/run_gateway.py"),
                                        "--config", self.config_path],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if '"ready"' not in line:
            raise RuntimeError(f"gateway simulator did not start: {line!r}")
        # Events are not needed further; keep the pipe drained into a file.
        self.pump = subprocess.Popen(["cat"], stdin=self.process.stdout, stdout=self.events)
        ns.exec(ns.gw, ["ip", "addr", "add", f"{BEHIND_GATEWAY}/24", "dev", "gwtun0"])
        ns.exec(ns.gw, ["ip", "link", "set", "gwtun0", "up"])
        ns.exec(ns.gw, ["ip", "route", "add", "198.19.0.0/24", "dev", "gwtun0"])

    def stop(self):
        try:
            self.process.stdin.write('{"cmd": "quit"}\n')
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.pump.wait(timeout=5)
        self.events.close()


class Client:
    def __init__(self, ns, build, folder):
        self.ns = ns
        self.folder = folder
        os.makedirs(os.path.join(folder, "state"), exist_ok=True)
        for name in ("corvane", "libmerivel.so"):
            os.symlink(os.path.join(build, "client", name), os.path.join(folder, name))
        os.symlink(os.path.join(build, "client", "driver"), os.path.join(folder, "driver"))
        self.env = dict(os.environ, CORVANE_PROGRAM_FOLDER=folder,
                        CORVANE_STATE_ROOT=os.path.join(folder, "state"),
                        CORVANE_MESSAGE_BOXES=os.path.join(folder, "message-boxes.txt"),
                        QT_QPA_PLATFORM="offscreen", LANG="C")
        self.program = os.path.join(folder, "corvane")
        self.process = None

    def command(self, *words):
        return self.ns.exec(self.ns.client, [self.program, *words], check=False, env=self.env,
                            cwd=self.folder, timeout=120).returncode

    def start(self, *words):
        self.stderr = open(os.path.join(self.folder, "stderr.txt"), "a")
        self.process = self.ns.popen(self.ns.client, [self.program, *words], env=self.env,
                                     cwd=self.folder, stdout=self.stderr, stderr=self.stderr)

    def log(self):
        return read_log(os.path.join(self.folder, "client.log"))

    def wait_for(self, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def set_tunnel_mode(self, mode):
        with open(os.path.join(self.folder, "sslvpn.ini"), "w") as f:
            f.write(f"[PreferencesSetting]\r\nTunMode={mode}\r\n")

    def stop(self):
        code = self.command("close")
        try:
            exit_code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            exit_code = None
        self.stderr.close()
        return code, exit_code


def client_interface(ns):
    """The interface that holds the client's virtual address."""
    out = ns.exec(ns.client, ["ip", "-o", "-4", "addr", "show"]).stdout
    for line in out.splitlines():
        if f" {VIRTUAL_ADDRESS}/" in line:
            return line.split()[1]
    return None


def scenario(ns, build, workdir, mode, label):
    say(f"== {label}: corvane {GATEWAY_ADDRESS} {CONTROL_PORT} {SESSION_ID[:8]}... (TunMode={mode})")
    folder = os.path.join(workdir, f"client-{label}")
    os.makedirs(folder)
    client = Client(ns, build, folder)
    client.set_tunnel_mode(mode)
    code = client.command("install")
    say(f"  corvane install -> exit code {code}")
    if code != 0:
        raise RuntimeError("the adapter could not be installed")
    client.start(GATEWAY_ADDRESS, str(CONTROL_PORT), SESSION_ID, "0")
    if not client.wait_for("Connection established", 60):
        say(client.log())
        raise RuntimeError("the client did not connect")
    tunnel_kind = "vpn_tunnel_udp" if "create success by vpn_tunnel_udp" in client.log() else "vpn_tunnel_tcp"
    say(f"  connected over {tunnel_kind}")
    routes = ns.exec(ns.client, ["ip", "route"]).stdout.strip()
    say("  client routes while connected:")
    for line in routes.splitlines():
        say(f"    {line}")
    ping = ns.exec(ns.client, ["ping", "-c", "3", "-i", "0.3", "-W", "3", BEHIND_GATEWAY], check=False)
    say(f"  ping {BEHIND_GATEWAY} through the tunnel:")
    for line in ping.stdout.strip().splitlines()[-2:]:
        say(f"    {line}")
    ifname = client_interface(ns)
    if ifname:
        stats = ns.exec(ns.client, ["ip", "-s", "link", "show", ifname]).stdout.strip().splitlines()
        say(f"  adapter {ifname} counters:")
        for line in stats[2:6]:
            say(f"    {line.strip()}")
    close_code, exit_code = client.stop()
    say(f"  corvane close -> exit code {close_code}; the client ended with exit code {exit_code}")
    say(f"  corvane uninstall -> exit code {client.command('uninstall')}")
    log = client.log()
    after = ns.exec(ns.client, ["ip", "route"]).stdout
    if verbose:
        say("  ---- client.log")
        for line in log.splitlines():
            say(f"    {line}")
        say("  ---- userlog.log")
        for line in read_log(os.path.join(folder, "userlog.log")).splitlines():
            say(f"    {line}")
    else:
        say("  client.log (session lines):")
        for line in log.splitlines():
            if any(k in line for k in ("Connecting", "Handshak", "Authenticat", "TAP", "tunnel",
                                       "established", "shutting", "clean all", "exited")):
                say(f"    {line}")
    problems = []
    if ping.returncode != 0:
        problems.append("ping through the tunnel failed")
    if "Sslvpn client clean all and exit normally!" not in log:
        problems.append("no clean teardown in the log")
    if "198.19.100.0/24" in after:
        problems.append("the resource route is still there after the teardown")
    if close_code != 0 or exit_code != 0:
        problems.append("close or exit code not 0")
    expected = "vpn_tunnel_udp" if mode == 1 else "vpn_tunnel_tcp"
    if tunnel_kind != expected:
        problems.append(f"expected {expected}")
    return problems


def main():
    global verbose
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    verbose = "--verbose" in sys.argv
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or shutil.which("ip") is None:
        say("skipped: needs root, /dev/net/tun and iproute2 to make network namespaces")
        return SKIP
    workdir = tempfile.mkdtemp(prefix="corvane-e2e-")
    ns = Namespaces()
    problems = []
    gateway = None
    try:
        ns.create()
        gateway = Gateway(ns, workdir)
        say(f"gateway simulator on {GATEWAY_ADDRESS}:{CONTROL_PORT} (UDP data ports 1701, 442), "
            f"host behind it {BEHIND_GATEWAY}")
        problems += scenario(ns, build, workdir, 1, "udp")
        problems += scenario(ns, build, workdir, 2, "tcp")
    except Exception as e:  # a broken setup is a failed run, with its reason
        problems.append(str(e))
    finally:
        if gateway:
            gateway.stop()
        ns.destroy()
    if problems:
        say("FAILED: " + "; ".join(problems))
        say(f"(files kept in {workdir})")
        return 1
    shutil.rmtree(workdir, ignore_errors=True)
    say("the whole session passed in both tunnel modes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
