#!/usr/bin/env python3
"""Throughput through the VPN tunnel beside OpenVPN and OpenConnect, with iperf3.

Builds the end-to-end test's two network namespaces (tests/e2e/vpn_session.py, whose
classes it imports), joined by a veth pair, and measures in the same run, over the same
namespaces and with the same iperf3 (one TCP stream, or UDP at --udp-rate):

  corvane      the client against the native benchmark gateway (bench/gateway), UDP
               mode (TunMode 1) and TCP mode (TunMode 2); --gateway simulator puts
               the Python simulator of the tests at the far end instead;
  openvpn      OpenVPN 2.6, static key, AES-128-CBC + HMAC-SHA1, over UDP and TCP;
  openconnect  OpenConnect against ocserv, over DTLS and over TLS only.

Each tunnel is measured client to gateway ("up") and reversed ("down"). For each run
it prints the Mbit/s that arrived, the CPU seconds per gigabyte on the client side
(the VPN client process: utime + stime from /proc) and on the server side, where the
rest of the machine went, and at the end one table with the ratios of corvane to
OpenVPN (UDP to UDP, TCP to TCP) and to OpenConnect (UDP to DTLS, TCP to TLS).
Each run also shows the tunnel interface's MTU and the IP fragments each namespace's
kernel created meanwhile, so that the figures compare like with like. With --profile
it samples the corvane client with perf during each of its runs and prints where the
time went.

Usage: tunnel_throughput.py [--build DIR] [--time SECONDS] [--modes udp,tcp]
          [--directions up,down] [--systems corvane,openvpn,openconnect]
          [--gateway native|simulator] [--udp-rate RATE] [--profile]
          [--adapter-mtu N] [--keep]
Needs root, /dev/net/tun, iproute2 and iperf3; installs openvpn, ocserv and
openconnect from Debian's packages when they are missing. Build first, release:
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
        -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON && cmake --build build/release
Nothing here asserts a timing; it measures and prints.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "bench"))
import vpn_session as e2e  # noqa: E402
import tunnel_peers as peers  # noqa: E402

MODES = ("udp", "tcp")
SYSTEMS = ("corvane", "openvpn", "openconnect")
IPERF_PORT = 5201
GB = 1e9
TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """(user, system) CPU seconds of a process or task, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, int(fields[12]) / TICKS


def processes_cpu(pids):
    user = system = 0.0
    for pid in pids:
        try:
            u, s = process_cpu(pid)
        except (OSError, ValueError, IndexError):
            continue
        user += u
        system += s
    return user, system


def threads_cpu(pids, roles=None):
    """CPU seconds of the threads of processes, summed by role (from roles, by thread
    id) or by the thread's own name."""
    roles = roles or {}
    threads = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                user, system = process_cpu(f"{pid}/task/{tid}")
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
            except (OSError, ValueError, IndexError):
                continue
            name = roles.get(int(tid), name)
            threads[name] = threads.get(name, 0.0) + user + system
    return threads


def machine_cpu():
    """The machine's CPU ticks by kind, from the first line of /proc/stat."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:8]]
    return dict(zip(("user", "nice", "system", "idle", "iowait", "irq", "softirq"), values))


def snmp_counter(ns, namespace, group, name):
    """A counter of a namespace's kernel statistics (/proc/net/snmp), 0 when missing."""
    lines = [l.split() for l in ns.exec(namespace, ["cat", "/proc/net/snmp"]).stdout.splitlines()
             if l.startswith(group + ":")]
    if len(lines) < 2 or name not in lines[0]:
        return 0
    return int(lines[1][lines[0].index(name)])


def udp_receive_drops(ns, namespace):
    """Datagrams a namespace's kernel dropped for full socket receive buffers."""
    return snmp_counter(ns, namespace, "Udp", "RcvbufErrors")


def fragments_created(ns, namespace):
    """IP fragments a namespace's kernel has made of datagrams too large for their route."""
    return snmp_counter(ns, namespace, "Ip", "FragCreates")


def protection_throughput(build):
    """bytes/s of the client's protect+open round trip and of OpenSSL alone, 1400 bytes."""
    program = os.path.join(build, "bench", "packet_protection_bench")
    if not os.path.exists(program):
        return None
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([program, "--benchmark_filter=/1400$", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], capture_output=True, check=True)
        report = json.load(open(out.name))
    rates = {}
    for b in report.get("benchmarks", []):
        rates[b["name"].split("/")[0]] = b.get("bytes_per_second", 0.0)
    return rates


def wait_listening(ns, port, timeout=5):
    return peers.wait_until(lambda: ns.exec(ns.gw, ["ss", "-Hltn", f"sport = :{port}"],
                                            check=False).stdout.strip(), timeout, 0.05)


def wait_rusage(process):
    """Waits for a child and returns its (user, system) CPU seconds."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime, usage.ru_stime


class Profiler:
    """perf sampling one process on the software clock (the machine may have no
    hardware counters) with call graphs, for the length of one run."""

    def __init__(self, pid, path):
        self.path = path
        self.process = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-g",
                                         "-p", str(pid), "-o", path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()

    def report(self, *options):
        return subprocess.run(["perf", "report", "-i", self.path, "--stdio", "-g", "none", *options],
                              capture_output=True, text=True).stdout

    @staticmethod
    def rows(report):
        """(percent, rest of the line) of a perf report's table."""
        rows = []
        for line in report.splitlines():
            words = line.split(None, 1)
            if len(words) == 2 and words[0].endswith("%") and not line.startswith("#"):
                try:
                    rows.append((float(words[0][:-1]), words[1].strip()))
                except ValueError:
                    pass
        return rows

    def summary(self, roles, symbols=15):
        """Where the samples fell: by thread, by system call (with what the kernel did
        inside it), and the hottest symbols by their own time."""
        lines = []
        threads = {}
        # perf's "pid" key is the thread: "tid:name".
        for percent, rest in self.rows(self.report("--no-children", "--sort", "pid")):
            tid = rest.split(":", 1)[0].strip()
            name = roles.get(int(tid), rest) if tid.isdigit() else rest
            threads[name] = threads.get(name, 0.0) + percent
        lines.append("by thread: " + ", ".join(f"{n} {p:.0f}%" for n, p in
                                                sorted(threads.items(), key=lambda i: -i[1])))
        # The kernel's entry points of each system call, with everything below them.
        calls = {}
        for percent, rest in self.rows(self.report("--children", "--sort", "sym")):
            match = re.search(r"\b(?:__x64_sys_|__sys_|ksys_)(\w+)", rest)
            if match:
                calls[match.group(1)] = max(calls.get(match.group(1), 0.0), percent)
        lines.append("system calls (with the kernel work inside): " +
                     ", ".join(f"{n} {p:.0f}%" for n, p in sorted(calls.items(), key=lambda i: -i[1])
                               if p >= 1))
        lines.append("hottest symbols (own time):")
        for percent, rest in self.rows(self.report("--no-children", "--sort", "dso,sym"))[:symbols]:
            lines.append(f"  {percent:5.1f}%  {rest}")
        return lines


def iperf(ns, tunnel, workdir, label, seconds, reverse, udp_rate, gateway, profile):
    """One iperf3 run through the tunnel; its figures, or an exception with iperf3's words."""
    server_out = open(os.path.join(workdir, f"iperf-server-{label}.txt"), "w")
    server = ns.popen(ns.gw, ["iperf3", "-s", "-1", "-B", tunnel.target, "-p", str(IPERF_PORT)],
                      stdout=server_out, stderr=subprocess.STDOUT)
    if not wait_listening(ns, IPERF_PORT):
        server.kill()
        raise RuntimeError("iperf3 -s did not start")
    args = ["iperf3", "-c", tunnel.target, "-p", str(IPERF_PORT), "-t", str(seconds), "-J"]
    if reverse:
        args.append("-R")
    if udp_rate:
        # Datagrams that fit the tunnel's interface whole: no IP fragments inside it.
        args += ["-u", "-b", udp_rate, "-l", str((tunnel.mtu or 1400) - 28)]
    result_path = os.path.join(workdir, f"iperf-client-{label}.json")
    result_out = open(result_path, "w")
    roles = getattr(tunnel, "roles", {})
    drops_before = (udp_receive_drops(ns, ns.gw), udp_receive_drops(ns, ns.client))
    fragments_before = (fragments_created(ns, ns.gw), fragments_created(ns, ns.client))
    client_pids, server_pids = tunnel.client_pids(), tunnel.server_pids()
    client_threads_before = threads_cpu(client_pids, roles)
    server_threads_before = threads_cpu(server_pids)
    client_before = processes_cpu(client_pids)
    server_before = processes_cpu(server_pids)
    gateway_before = gateway.stats() if gateway else None
    machine_before = machine_cpu()
    profiler = Profiler(client_pids[0], os.path.join(workdir, f"perf-{label}.data")) if profile else None
    started = time.time()
    # iperf3 writes its warnings on stderr, beside the JSON report.
    process = ns.popen(ns.client, args, stdout=result_out, stderr=subprocess.DEVNULL)
    iperf_client_cpu = wait_rusage(process)
    elapsed = time.time() - started
    if profiler:
        profiler.stop()
    machine_after = machine_cpu()
    gateway_after = gateway.stats() if gateway else None
    client_after = processes_cpu(client_pids)
    server_after = processes_cpu(server_pids)
    client_threads_after = threads_cpu(client_pids, roles)
    server_threads_after = threads_cpu(server_pids)
    drops_after = (udp_receive_drops(ns, ns.gw), udp_receive_drops(ns, ns.client))
    fragments_after = (fragments_created(ns, ns.gw), fragments_created(ns, ns.client))
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
    result_out.close()
    server_out.close()
    report = json.load(open(result_path))
    if "error" in report:
        raise RuntimeError(f"iperf3 ({label}): {report['error']}")
    end = report["end"]
    if udp_rate:
        summary = end["sum"]
        received = summary["bytes"] * (1 - summary.get("lost_percent", 0) / 100)
        extra = f"lost {summary.get('lost_percent', 0):.1f}%"
    else:
        summary = end["sum_received"]
        received = summary["bytes"]
        extra = f"retransmits {end['sum_sent'].get('retransmits', 0)}"

    def delta(after, before):
        return {k: v - before.get(k, 0.0) for k, v in after.items() if v - before.get(k, 0.0) > 0}

    return {
        "label": label,
        "system": tunnel.system,
        "kind": tunnel.kind,
        "mode": tunnel.mode,
        "direction": "down" if reverse else "up",
        "seconds": summary["seconds"],
        "bytes": received,
        "mbit": received * 8 / summary["seconds"] / 1e6,
        "extra": extra,
        "elapsed": elapsed,
        "client_cpu": tuple(a - b for a, b in zip(client_after, client_before)),
        "server_cpu": tuple(a - b for a, b in zip(server_after, server_before)),
        "client_threads": delta(client_threads_after, client_threads_before),
        "server_threads": delta(server_threads_after, server_threads_before),
        "udp_drops": tuple(a - b for a, b in zip(drops_after, drops_before)),
        "fragments": tuple(a - b for a, b in zip(fragments_after, fragments_before)),
        "mtu": tunnel.mtu,
        "gateway": (gateway_before, gateway_after),
        "iperf_client_cpu": sum(iperf_client_cpu),
        "iperf_server_percent": end.get("cpu_utilization_percent", {}).get("remote_total"),
        "machine": {k: machine_after[k] - machine_before[k] for k in machine_after},
        "profile": profiler.summary(roles) if profiler else None,
    }


def per_gb(cpu, run):
    gb = run["bytes"] / GB
    return sum(cpu) / gb if gb > 0 else float("nan")


def show_run(run):
    wall = run["elapsed"]
    e2e.say(f"  {run['label']:<18} {run['mbit']:8.1f} Mbit/s  ({run['bytes'] / 1e6:.0f} MB in "
            f"{run['seconds']:.1f} s, {run['extra']}; UDP datagrams dropped at full socket buffers: "
            f"gateway namespace {run['udp_drops'][0]}, client namespace {run['udp_drops'][1]})")
    e2e.say(f"    tunnel MTU {run['mtu']}; IP fragments created: gateway namespace {run['fragments'][0]}, "
            f"client namespace {run['fragments'][1]}")
    for side, cpu, threads in (("client", run["client_cpu"], run["client_threads"]),
                               ("server", run["server_cpu"], run["server_threads"])):
        e2e.say(f"    {side}: {sum(cpu):.2f} CPU s (user {cpu[0]:.2f}, system {cpu[1]:.2f}) = "
                f"{per_gb(cpu, run):.2f} CPU s/GB, {100 * sum(cpu) / wall:.0f}% of a core; by thread: "
                + ", ".join(f"{n} {s:.2f}" for n, s in sorted(threads.items(), key=lambda i: -i[1])))
    before, after = run["gateway"]
    forward_before = (before or {}).get("forward") or {}
    forward_after = (after or {}).get("forward") or {}
    if forward_after:
        moved = {k: forward_after[k] - forward_before.get(k, 0) for k in forward_after
                 if isinstance(forward_after[k], int)}
        e2e.say("    gateway packets: " + ", ".join(f"{k} {v}" for k, v in moved.items()))
    server = run["iperf_server_percent"]
    e2e.say(f"    iperf3 client {100 * run['iperf_client_cpu'] / wall:.0f}% of a core"
            + (f", iperf3 server {server:.0f}%" if server is not None else ""))
    m = run["machine"]
    total = sum(m.values()) or 1
    cores = os.cpu_count() or 1
    busy = total - m["idle"] - m["iowait"]
    e2e.say(f"    machine ({cores} cores, everyone's work): busy {cores * busy / total:.2f} cores "
            f"(user {cores * (m['user'] + m['nice']) / total:.2f}, system {cores * m['system'] / total:.2f}, "
            f"softirq {cores * (m['softirq'] + m['irq']) / total:.2f})")
    if run["profile"]:
        e2e.say("    client profile (perf, cpu-clock, self time):")
        for line in run["profile"]:
            e2e.say(f"      {line}")


def ratio(a, b):
    return f"{a / b:5.2f}x" if b and b == b and a == a else "   - "


def show_table(runs):
    """All runs side by side, with corvane's ratios to the peer of the same mode."""
    e2e.say()
    e2e.say("summary (Mbit/s; CPU seconds per GB carried, client side / server side)")
    e2e.say("(mtu: the tunnel interface's; frags: IP fragments created in the client / gateway namespace)")
    e2e.say(f"  {'tunnel':<18} {'dir':<5} {'mtu':>5} {'frags':>13} {'Mbit/s':>8} {'client s/GB':>12} {'server s/GB':>12}"
            f"   {'vs OpenVPN: Mbit/s, client CPU':>31}   {'vs OpenConnect: Mbit/s, client CPU':>35}")
    by_key = {(r["system"], r["mode"], r["direction"]): r for r in runs}
    for mode in MODES:
        for direction in ("up", "down"):
            for system in SYSTEMS:
                run = by_key.get((system, mode, direction))
                if run is None:
                    continue
                client = per_gb(run["client_cpu"], run)
                server = per_gb(run["server_cpu"], run)
                frags = f"{run['fragments'][1]}/{run['fragments'][0]}"
                line = (f"  {system + ' ' + run['kind']:<18} {direction:<5} {run['mtu'] or '-':>5} {frags:>13} "
                        f"{run['mbit']:8.1f} "
                        f"{client:12.2f} {server:12.2f}")
                if system == "corvane":
                    for peer in ("openvpn", "openconnect"):
                        other = by_key.get((peer, mode, direction))
                        if other is None:
                            line += f"   {'':>31}" if peer == "openvpn" else ""
                            continue
                        text = (f"{ratio(run['mbit'], other['mbit'])} Mbit/s, "
                                f"{ratio(client, per_gb(other['client_cpu'], other))} CPU/GB")
                        line += f"   {text:>31}" if peer == "openvpn" else f"   {text:>35}"
                e2e.say(line)


def make_tunnel(system, mode, ns, build, workdir, gateway, adapter_mtu=None):
    if system == "corvane":
        return peers.CorvaneTunnel(ns, build, workdir, gateway, mode, adapter_mtu)
    if system == "openvpn":
        return peers.OpenVpnTunnel(ns, workdir, mode)
    return peers.OpenConnectTunnel(ns, workdir, "dtls" if mode == "udp" else "tls")


def measure(tunnel, ns, workdir, args, gateway):
    runs = []
    tunnel.start()
    try:
        e2e.say(f"== {tunnel.system} {tunnel.kind} ({tunnel.describe}), "
                f"iperf3 {'UDP at ' + args.udp_rate if args.udp_rate else 'TCP'}, {args.time} s each")
        for direction in args.directions:
            label = f"{tunnel.system}-{tunnel.kind}-{direction}"
            run = iperf(ns, tunnel, workdir, label, args.time, direction == "down", args.udp_rate,
                        gateway if tunnel.system == "corvane" else None,
                        args.profile and tunnel.system == "corvane")
            show_run(run)
            runs.append(run)
    finally:
        tunnel.stop()
    return runs


def main():
    parser = argparse.ArgumentParser(description="iperf3 throughput through the VPN tunnel and its peers")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"),
                        help="build folder with client/corvane and bench/ (default build/release)")
    parser.add_argument("--time", type=int, default=5, help="seconds per iperf3 run (default 5)")
    parser.add_argument("--modes", default="udp,tcp", help="tunnel modes: udp,tcp")
    parser.add_argument("--directions", default="up,down",
                        help="up = client to gateway, down = iperf3 -R (default both)")
    parser.add_argument("--systems", default=",".join(SYSTEMS), help="corvane,openvpn,openconnect")
    parser.add_argument("--gateway", default="native", choices=("native", "simulator"),
                        help="corvane's far end: the native benchmark gateway or the Python simulator")
    parser.add_argument("--udp-rate", default=None,
                        help="send UDP at this iperf3 -b rate (e.g. 500M) instead of TCP")
    parser.add_argument("--profile", action="store_true", help="sample the corvane client with perf")
    parser.add_argument("--adapter-mtu", type=int, default=None,
                        help="an experiment: set corvane's adapter to this MTU once connected, in place of "
                             "the one the client chose (over UDP, the largest whose datagrams fit the link)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    args.modes = [m for m in args.modes.split(",") if m]
    args.directions = [d for d in args.directions.split(",") if d]
    args.systems = [s for s in args.systems.split(",") if s]
    if (any(m not in MODES for m in args.modes) or any(d not in ("up", "down") for d in args.directions)
            or any(s not in SYSTEMS for s in args.systems)):
        parser.error("modes are udp,tcp; directions are up,down; systems are corvane,openvpn,openconnect")
    build = os.path.abspath(args.build)
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        e2e.say("needs root and /dev/net/tun to make network namespaces")
        return e2e.SKIP
    for tool in ("ip", "iperf3", "ss"):
        if shutil.which(tool) is None:
            e2e.say(f"needs {tool} (scripts/setup installs it)")
            return e2e.SKIP
    if "corvane" in args.systems and not os.path.exists(os.path.join(build, "client", "corvane")):
        e2e.say(f"no client/corvane in {build}: build it first")
        return 2
    if args.profile and shutil.which("perf") is None:
        e2e.say("--profile needs perf (Debian's linux-perf)")
        return 2
    missing = peers.install_peer_packages(SOURCE) if set(args.systems) - {"corvane"} else []
    if missing:
        e2e.say(f"leaving out what could not be installed: {' '.join(missing)}")
        args.systems = [s for s in args.systems if s not in missing and
                        not (s == "openconnect" and "ocserv" in missing)]

    e2e.say(f"load average before the run: {' '.join(f'{v:.2f}' for v in os.getloadavg())} "
            f"on {os.cpu_count()} cores")
    rates = protection_throughput(build)
    e2e.say("raw packet protection, 1400-byte packets (packet_protection_bench, this run):")
    if rates:
        for name, text in (("TunnelRoundTrip", "client's protect + open"),
                           ("RawOpenSsl", "OpenSSL alone, same work")):
            if name in rates:
                e2e.say(f"  {text:<26} {rates[name] / 1e6:8.1f} MB/s = {rates[name] * 8 / 1e6:7.0f} Mbit/s "
                        f"per core, both directions' work per packet")
    else:
        e2e.say("  packet_protection_bench not built (configure with -DCORVANE_BUILD_BENCH=ON)")

    workdir = tempfile.mkdtemp(prefix="corvane-bench-")
    ns = e2e.Namespaces()
    gateway = None
    failed = None
    runs = []
    try:
        ns.create()
        if "corvane" in args.systems:
            gateway = (peers.NativeGateway(ns, build, workdir) if args.gateway == "native"
                       else peers.SimulatorGateway(ns, workdir))
        for mode in args.modes:
            for system in args.systems:
                tunnel = make_tunnel(system, mode, ns, build, workdir, gateway, args.adapter_mtu)
                runs += measure(tunnel, ns, workdir, args, gateway)
    except Exception as e:  # a broken set-up ends the run with its reason
        failed = f"{type(e).__name__}: {e}"
    finally:
        if gateway:
            gateway.stop()
        ns.destroy()
    if runs:
        show_table(runs)
    e2e.say(f"load average after the run: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    if failed:
        e2e.say(f"FAILED: {failed} (files kept in {workdir})")
        return 1
    if args.keep:
        e2e.say(f"files kept in {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
