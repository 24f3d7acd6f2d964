#!/usr/bin/env python3
"""State port queries for the end-to-end tests.

query PORT CONNECTIONS PARALLEL   asks "state" on CONNECTIONS connections, PARALLEL at
                                  a time; prints {answer: count} as JSON
hold PORT ...                     listens on each port (all IPv4 interfaces), prints
                                  "ready" and holds them until its input closes
"""
import json
import socket
import sys
import threading
import time
from collections import Counter

LIMIT_SECONDS = 30


def ask(port):
    """The answer up to and with its zero byte, as text (the zero shown as \\0); the
    whole query ends after LIMIT_SECONDS, whatever the service sends meanwhile."""
    deadline = time.monotonic() + LIMIT_SECONDS
    answer = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=LIMIT_SECONDS) as s:
            s.sendall(b"getstate")
            while not answer.endswith(b"\0"):
                left = deadline - time.monotonic()
                if left <= 0:
                    return answer.decode("ascii", errors="replace") + "<no zero byte>"
                s.settimeout(left)
                chunk = s.recv(64)
                if not chunk:
                    break
                answer += chunk
            return answer.decode("ascii", errors="replace").replace("\0", "\\0")
    except OSError as e:
        return f"<{e.__class__.__name__}>"


def query(port, connections, parallel):
    answers = Counter()
    lock = threading.Lock()
    remaining = iter(range(connections))

    def worker():
        while True:
            with lock:
                if next(remaining, None) is None:
                    return
            answer = ask(port)
            with lock:
                answers[answer] += 1

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(answers), flush=True)


def hold(ports):
    sockets = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", port))
        s.listen(5)
        sockets.append(s)
    print("ready", flush=True)
    sys.stdin.read()


def main(args):
    if args[:1] == ["query"] and len(args) == 4:
        query(int(args[1]), int(args[2]), int(args[3]))
    elif args[:1] == ["hold"] and len(args) >= 2:
        hold([int(p) for p in args[1:]])
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
