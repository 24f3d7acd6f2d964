#!/usr/bin/env python3
"""Throughput through the VPN tunnel, measured with iperf3.

Builds the same two namespaces as the end-to-end test (tests/e2e/vpn_session.py,
whose classes it imports): the gateway simulator in one, with the host 198.19.100.1
behind it on its TUN device, and the client `corvane` in the other. For each tunnel
mode (UDP = TunMode 1, TCP = TunMode 2) the client connects, then `iperf3 -s` runs in
the gateway's namespace bound to 198.19.100.1 and `iperf3 -c 198.19.100.1` in the
client's, once client-to-gateway ("up") and once reversed ("down").

For each run it prints the throughput, the CPU seconds per gigabyte of the client
process (utime + stime from /proc), and where the rest of the time went: the
simulator (per thread), the two iperf3 processes and the whole machine (whose softirq
share is the kernel's work on veth and TUN). It also runs the built
packet_protection_bench at 1400 bytes, so the tunnel figures stand beside the raw
protection throughput of the same machine at the same time.

Usage: tunnel_throughput.py [--build DIR] [--time SECONDS] [--modes udp,tcp]
                            [--directions up,down] [--udp-rate RATE] [--keep]
Needs root, /dev/net/tun, iproute2 and iperf3. Build first, release:
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
        -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON && cmake --build build/release
Nothing here asserts a timing; it measures and prints.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import vpn_session as e2e  # noqa: E402

MODES = {"udp": 1, "tcp": 2}
TUNNEL_KIND = {1: "vpn_tunnel_udp", 2: "vpn_tunnel_tcp"}
IPERF_PORT = 5201
GB = 1e9
TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """(user, system) CPU seconds of a process, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, int(fields[12]) / TICKS


def machine_cpu():
    """The machine's CPU ticks by kind, from the first line of /proc/stat."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:8]]
    return dict(zip(("user", "nice", "system", "idle", "iowait", "irq", "softirq"), values))


def thread_cpu(pid):
    """CPU seconds of each thread of a process, by thread id."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            user, system = process_cpu(f"{pid}/task/{tid}")
        except (OSError, ValueError, IndexError):
            continue
        threads[int(tid)] = user + system
    return threads


# The client names no threads; a thread is known by the first of these in its stack.
THREAD_ROLES = (
    ("EncAndSendPacketToServerThread", "send"),
    ("TunDevice::IoLoop", "adapter-io"),
    ("RunVpnSession", "session"),
    ("DnsListeningThread", "dns-relay"),
    ("RunUiLoop", "main"),
)


def client_thread_roles(pid):
    """Thread id -> role, read once from the client's stacks with gdb (when there is
    one); the process stops for about a second, before the measurement."""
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


def udp_receive_drops(ns, namespace):
    """Datagrams a namespace's kernel dropped for full socket receive buffers."""
    lines = [l.split() for l in ns.exec(namespace, ["cat", "/proc/net/snmp"]).stdout.splitlines()
             if l.startswith("Udp:")]
    if len(lines) < 2 or "RcvbufErrors" not in lines[0]:
        return 0
    return int(lines[1][lines[0].index("RcvbufErrors")])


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


def adapter_mtu(ns, ifname):
    out = ns.exec(ns.client, ["ip", "-o", "link", "show", ifname]).stdout
    words = out.split()
    return int(words[words.index("mtu") + 1]) if "mtu" in words else 1400


def wait_listening(ns, port, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = ns.exec(ns.gw, ["ss", "-Hltn", f"sport = :{port}"], check=False).stdout
        if out.strip():
            return True
        time.sleep(0.05)
    return False


def wait_rusage(process):
    """Waits for a child and returns its (user, system) CPU seconds."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime, usage.ru_stime


def iperf(ns, gateway, client, workdir, label, seconds, reverse, udp_rate, mtu, roles):
    """One iperf3 run; returns its figures, or raises with iperf3's own words."""
    server_out = open(os.path.join(workdir, f"iperf-server-{label}.txt"), "w")
    server = ns.popen(ns.gw, ["iperf3", "-s", "-1", "-B", e2e.BEHIND_GATEWAY, "-p", str(IPERF_PORT)],
                      stdout=server_out, stderr=subprocess.STDOUT)
    if not wait_listening(ns, IPERF_PORT):
        server.kill()
        raise RuntimeError("iperf3 -s did not start")
    args = ["iperf3", "-c", e2e.BEHIND_GATEWAY, "-p", str(IPERF_PORT), "-t", str(seconds), "-J"]
    if reverse:
        args.append("-R")
    if udp_rate:
        # Datagrams that fit the adapter whole: no IP fragments inside the tunnel.
        args += ["-u", "-b", udp_rate, "-l", str(mtu - 28)]
    result_path = os.path.join(workdir, f"iperf-client-{label}.json")
    result_out = open(result_path, "w")
    drops_before = (udp_receive_drops(ns, ns.gw), udp_receive_drops(ns, ns.client))
    client_threads_before = thread_cpu(client.process.pid)
    client_before = process_cpu(client.process.pid)
    sim_before = gateway.ask({"cmd": "stats"})
    machine_before = machine_cpu()
    started = time.time()
    # iperf3 writes its warnings on stderr, beside the JSON report.
    process = ns.popen(ns.client, args, stdout=result_out, stderr=subprocess.DEVNULL)
    iperf_client_cpu = wait_rusage(process)
    elapsed = time.time() - started
    machine_after = machine_cpu()
    sim_after = gateway.ask({"cmd": "stats"})
    client_after = process_cpu(client.process.pid)
    client_threads_after = thread_cpu(client.process.pid)
    drops_after = (udp_receive_drops(ns, ns.gw), udp_receive_drops(ns, ns.client))
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
    result_out.close()
    server_out.close()
    # The server was waited for by Popen; its CPU comes from iperf3's own report.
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
    cpu = end.get("cpu_utilization_percent", {})
    return {
        "label": label,
        "seconds": summary["seconds"],
        "bytes": received,
        "mbit": received * 8 / summary["seconds"] / 1e6,
        "extra": extra,
        "elapsed": elapsed,
        "client_cpu": tuple(a - b for a, b in zip(client_after, client_before)),
        "client_threads": [(roles.get(tid, str(tid)), spent - client_threads_before.get(tid, 0))
                           for tid, spent in sorted(client_threads_after.items())],
        "udp_drops": tuple(a - b for a, b in zip(drops_after, drops_before)),
        "sim_before": sim_before,
        "sim_after": sim_after,
        "iperf_client_cpu": iperf_client_cpu,
        "iperf_server_percent": cpu.get("remote_total"),
        "machine": {k: machine_after[k] - machine_before[k] for k in machine_after},
    }


def simulator_delta(before, after):
    """Per thread and total CPU seconds the simulator spent between two stats events."""
    threads = {}
    for name, now in after["threads"].items():
        then = before["threads"].get(name, {"user": 0, "system": 0})
        spent = (now["user"] - then["user"]) + (now["system"] - then["system"])
        if spent > 0:
            threads[name] = spent
    total = (after["user"] - before["user"]) + (after["system"] - before["system"])
    return total, threads


def show_run(run):
    gb = run["bytes"] / GB
    client_cpu = sum(run["client_cpu"])
    sim_total, sim_threads = simulator_delta(run["sim_before"], run["sim_after"])
    wall = run["elapsed"]
    e2e.say(f"  {run['label']:<10} {run['mbit']:9.1f} Mbit/s  ({run['bytes'] / 1e6:.0f} MB in "
            f"{run['seconds']:.1f} s, {run['extra']}; UDP datagrams dropped at full socket "
            f"buffers, any socket: gateway namespace {run['udp_drops'][0]}, "
            f"client namespace {run['udp_drops'][1]})")
    if gb > 0:
        e2e.say(f"    client corvane: {client_cpu:.2f} CPU s (user {run['client_cpu'][0]:.2f}, "
                f"system {run['client_cpu'][1]:.2f}) = {client_cpu / gb:.2f} CPU s/GB, "
                f"{100 * client_cpu / wall:.0f}% of a core; by thread: "
                + ", ".join(f"{name} {spent:.2f}" for name, spent in
                            sorted(run["client_threads"], key=lambda t: -t[1]) if spent > 0))
        e2e.say(f"    simulator:      {sim_total:.2f} CPU s = {sim_total / gb:.2f} CPU s/GB, "
                f"{100 * sim_total / wall:.0f}% of a core; by thread: "
                + ", ".join(f"{n} {s:.2f}" for n, s in sorted(sim_threads.items(), key=lambda i: -i[1])))
    iperf_cpu = sum(run["iperf_client_cpu"])
    server = run["iperf_server_percent"]
    e2e.say(f"    iperf3 client {100 * iperf_cpu / wall:.0f}% of a core"
            + (f", iperf3 server {server:.0f}%" if server is not None else ""))
    m = run["machine"]
    total = sum(m.values()) or 1
    cores = os.cpu_count() or 1
    busy = total - m["idle"] - m["iowait"]
    e2e.say(f"    machine ({cores} cores, everyone's work): busy {cores * busy / total:.2f} cores "
            f"(user {cores * (m['user'] + m['nice']) / total:.2f}, system {cores * m['system'] / total:.2f}, "
            f"softirq {cores * (m['softirq'] + m['irq']) / total:.2f})")
    forward_before = run["sim_before"].get("forward") or {}
    forward_after = run["sim_after"].get("forward") or {}
    if forward_after:
        moved = {k: forward_after[k] - forward_before.get(k, 0) for k in forward_after}
        e2e.say(f"    simulator TUN packets: to host {moved['to_host']}, to client {moved['to_client']}, "
                f"dropped {moved['dropped']}")


def measure_mode(ns, gateway, build, workdir, mode_name, args):
    mode = MODES[mode_name]
    folder = os.path.join(workdir, f"client-{mode_name}")
    os.makedirs(folder)
    client = e2e.Client(ns, build, folder)
    client.set_tunnel_mode(mode)
    if client.command("install") != 0:
        raise RuntimeError("the adapter could not be installed")
    client.start(e2e.GATEWAY_ADDRESS, str(e2e.CONTROL_PORT), e2e.SESSION_ID, "0")
    runs = []
    try:
        if not client.wait_for("Connection established", 60):
            raise RuntimeError(f"the client did not connect in {mode_name} mode")
        if TUNNEL_KIND[mode] not in client.log():
            raise RuntimeError(f"the client did not take {TUNNEL_KIND[mode]}")
        ifname = e2e.client_interface(ns)
        mtu = adapter_mtu(ns, ifname) if ifname else 1400
        roles = client_thread_roles(client.process.pid)
        e2e.say(f"== {mode_name} tunnel (TunMode={mode}), client pid {client.process.pid}, "
                f"adapter {ifname} mtu {mtu}, "
                f"iperf3 {'UDP at ' + args.udp_rate if args.udp_rate else 'TCP'}, {args.time} s each")
        for direction in args.directions:
            label = f"{mode_name}-{direction}"
            run = iperf(ns, gateway, client, workdir, label, args.time, direction == "down",
                        args.udp_rate, mtu, roles)
            show_run(run)
            runs.append(run)
    finally:
        client.stop()
        client.command("uninstall")
    return runs


def main():
    parser = argparse.ArgumentParser(description="iperf3 throughput through the VPN tunnel")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"),
                        help="build folder with client/corvane and bench/ (default build/release)")
    parser.add_argument("--time", type=int, default=5, help="seconds per iperf3 run (default 5)")
    parser.add_argument("--modes", default="udp,tcp", help="tunnel modes: udp,tcp")
    parser.add_argument("--directions", default="up,down",
                        help="up = client to gateway, down = iperf3 -R (default both)")
    parser.add_argument("--udp-rate", default=None,
                        help="send UDP at this iperf3 -b rate (e.g. 500M) instead of TCP")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    args.modes = [m for m in args.modes.split(",") if m]
    args.directions = [d for d in args.directions.split(",") if d]
    if any(m not in MODES for m in args.modes) or any(d not in ("up", "down") for d in args.directions):
        parser.error("modes are udp,tcp; directions are up,down")
    build = os.path.abspath(args.build)
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        e2e.say("needs root and /dev/net/tun to make network namespaces")
        return e2e.SKIP
    for tool in ("ip", "iperf3", "ss"):
        if shutil.which(tool) is None:
            e2e.say(f"needs {tool} (scripts/setup installs it)")
            return e2e.SKIP
    if not os.path.exists(os.path.join(build, "client", "corvane")):
        e2e.say(f"no client/corvane in {build}: build it first")
        return 2

    e2e.say(f"load average before the run: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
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
    try:
        ns.create()
        gateway = e2e.Gateway(ns, workdir)
        for mode_name in args.modes:
            measure_mode(ns, gateway, build, workdir, mode_name, args)
    except Exception as e:  # a broken set-up ends the run with its reason
        failed = str(e)
    finally:
        if gateway:
            gateway.stop()
        ns.destroy()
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
