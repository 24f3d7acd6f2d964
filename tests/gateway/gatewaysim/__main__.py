"""python3 -m gatewaysim --config FILE: runs the simulator until stdin ends or "quit"."""
import argparse
import json
import sys
import threading

from . import config as config_module
from . import control, forward, login, tls, udp, update
from .commands import Commands

_out_lock = threading.Lock()


def emit(event):
    line = json.dumps(event)
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description="VPN gateway simulator")
    parser.add_argument("--config", default=None, help="JSON configuration file")
    args = parser.parse_args(argv)
    config = config_module.load(args.config)
    server = control.ControlServer(config, tls.server_context(config.get("tls")), emit)
    server.login = login.LoginGateway(config, emit)
    server.update = update.UpdateGateway(config, emit)
    server.start()
    udp_server = udp.UdpDataServer(config, emit)
    udp_server.start()
    tun_name = (config.get("forward") or {}).get("tun")
    if tun_name:
        forwarder = forward.TunForwarder(tun_name, udp_server, server, emit)
        server.forward = forwarder
        udp_server.forward = forwarder
        forwarder.start()
    commands = Commands(config, server, emit, udp_server)
    emit({"event": "ready", "control_port": server.port, "udp_ports": udp_server.ports})
    for line in sys.stdin:
        line = line.strip()
        if line and not commands.run(line):
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
