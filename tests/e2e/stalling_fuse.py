#!/usr/bin/env python3
"""Runs a program while a user's runtime folder is a file system that never answers.

Usage: stalling_fuse.py [--also FOLDER ...] UID PIDFILE PROGRAM [ARG ...]

In the mount namespace it runs in (`ip netns exec` gives every command one of its own,
whose mounts the host never sees) it mounts a tmpfs on /run/user, makes /run/user/UID
and mounts there a FUSE file system of that user's that everyone may enter
(allow_other, as a user may where fuse.conf allows it), and another one on each FOLDER
given with --also (made for the user when missing). Its server answers the kernel's
opening request and reads every later one without answering: whoever looks there waits
uninterruptibly, SIGKILL or not, until the server goes. The server is a process of its
own that writes its pid to PIDFILE and serves until it is killed; then PROGRAM runs in
this process's place.
"""
import ctypes
import os
import select
import struct
import sys
import time

MS_NOSUID = 2
MS_NODEV = 4
FUSE_INIT = 26
FUSE_INTERRUPT = 36
# struct fuse_in_header: len, opcode, unique, nodeid, uid, gid, pid, extension, padding.
IN_HEADER = struct.Struct("<IIQQIIIHH")
# struct fuse_out_header: len, error, unique.
OUT_HEADER = struct.Struct("<IiQ")
# struct fuse_init_out up to flags2, then room to its 64 bytes.
INIT_OUT = struct.Struct("<IIIIHHIIHHI")
INIT_OUT_SIZE = 64
READ_SIZE = 1 << 20


def mount(source, target, kind, flags, data):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(source.encode(), target.encode(), kind.encode(), flags, data.encode()) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"mount {kind} on {target}: {os.strerror(error)}")


def serve(devices, pidfile):
    """Answers each file system's opening request, then reads and keeps every other one;
    the pid goes to pidfile once all of them are open."""
    unanswered = []
    opened = set()
    while True:
        for device in select.select(devices, [], [])[0]:
            request = os.read(device, READ_SIZE)
            if len(request) < IN_HEADER.size:
                continue
            _, opcode, unique, *_ = IN_HEADER.unpack_from(request)
            if opcode == FUSE_INIT:
                major, minor = struct.unpack_from("<II", request, IN_HEADER.size)
                body = INIT_OUT.pack(major, min(minor, 31), 4096, 0, 0, 0, 4096, 0, 0, 0, 0)
                body += bytes(INIT_OUT_SIZE - len(body))
                os.write(device, OUT_HEADER.pack(OUT_HEADER.size + len(body), 0, unique) + body)
                opened.add(device)
                if len(opened) == len(devices):
                    with open(pidfile + ".part", "w") as f:
                        f.write(f"{os.getpid()}\n")
                    os.rename(pidfile + ".part", pidfile)
            elif opcode != FUSE_INTERRUPT:
                unanswered.append(unique)


def mount_stalling(folder, uid):
    """A FUSE file system of the user's on folder; its device."""
    device = os.open("/dev/fuse", os.O_RDWR)
    mount("stalling", folder, "fuse", MS_NOSUID | MS_NODEV,
          f"fd={device},rootmode=40000,user_id={uid},group_id={uid},allow_other")
    return device


def main():
    args = sys.argv[1:]
    also = []
    while len(args) >= 2 and args[0] == "--also":
        also.append(args[1])
        args = args[2:]
    if len(args) < 3:
        print(__doc__)
        return 2
    uid, pidfile, program = int(args[0]), args[1], args[2:]
    os.makedirs("/run/user", exist_ok=True)
    mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
    folders = [f"/run/user/{uid}"] + also
    for folder in folders:
        if not os.path.isdir(folder):
            os.mkdir(folder, 0o700)
            os.chown(folder, uid, uid)
    devices = [mount_stalling(folder, uid) for folder in folders]
    # The server is no child of the program's: its parent ends at once.
    middle = os.fork()
    if middle == 0:
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        null = os.open("/dev/null", os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        try:
            serve(devices, pidfile)
        finally:
            os._exit(0)
    os.waitpid(middle, 0)
    for device in devices:
        os.close(device)
    deadline = time.time() + 10
    while not os.path.exists(pidfile) and time.time() < deadline:
        time.sleep(0.01)
    if not os.path.exists(pidfile):
        raise RuntimeError("the FUSE server did not start")
    os.execvp(program[0], program)


if __name__ == "__main__":
    sys.exit(main())
