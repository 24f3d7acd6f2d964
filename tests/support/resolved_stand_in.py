#!/usr/bin/env python3
"""A stand-in for systemd-resolved's per-link DNS on a private bus, for tests.

It owns org.freedesktop.resolve1 on the bus named by DBUS_SYSTEM_BUS_ADDRESS and
serves the calls the client makes: Manager.GetLink, Manager.SetLinkDNS,
Manager.RevertLink, and the DNS property of the link objects. Links start with the
servers given by --link INDEX=ADDR,ADDR...; after every change the whole state is
written to the --state file as JSON: {"links": {"INDEX": ["ADDR", ...]}, "calls": [...]}.
Prints "ready" once it owns its name.

Usage: resolved_stand_in.py --state FILE [--link INDEX=ADDR,...]...
"""
import argparse
import ipaddress
import json
import os
import socket
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.resolve1"
MANAGER_PATH = "/org/freedesktop/resolve1"
MANAGER = "org.freedesktop.resolve1.Manager"
LINK = "org.freedesktop.resolve1.Link"
PROPERTIES = "org.freedesktop.DBus.Properties"


def link_path(index):
    # resolved escapes the link number as a bus path label ("_3" and the digits).
    return f"{MANAGER_PATH}/link/_3{index}"


def to_wire(text):
    address = ipaddress.ip_address(text)
    family = socket.AF_INET if address.version == 4 else socket.AF_INET6
    return dbus.Struct((dbus.Int32(family), dbus.Array(address.packed, signature="y")), signature="iay")


def from_wire(entry):
    family, raw = int(entry[0]), bytes(bytearray(entry[1]))
    if family == socket.AF_INET and len(raw) == 4 or family == socket.AF_INET6 and len(raw) == 16:
        return str(ipaddress.ip_address(raw))
    raise dbus.exceptions.DBusException("invalid address", name="org.freedesktop.DBus.Error.InvalidArgs")


class State:
    def __init__(self, path, links):
        self.path = path
        self.links = links
        self.calls = []
        self.objects = {}

    def save(self):
        temporary = self.path + ".tmp"
        with open(temporary, "w") as f:
            json.dump({"links": {str(k): v for k, v in sorted(self.links.items())}, "calls": self.calls}, f)
        os.replace(temporary, self.path)


class Link(dbus.service.Object):
    def __init__(self, bus, state, index):
        super().__init__(bus, link_path(index))
        self.state = state
        self.index = index

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != LINK or name != "DNS":
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")
        servers = self.state.links.get(self.index, [])
        return dbus.Array([to_wire(s) for s in servers], signature="(iay)")


class Manager(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, MANAGER_PATH)
        self.bus = bus
        self.state = state

    def link(self, index):
        if index <= 0:
            raise dbus.exceptions.DBusException("no such link", name="org.freedesktop.resolve1.NoSuchLink")
        if index not in self.state.objects:
            self.state.objects[index] = Link(self.bus, self.state, index)
        return self.state.objects[index]

    @dbus.service.method(MANAGER, in_signature="i", out_signature="o")
    def GetLink(self, index):
        self.link(int(index))
        return dbus.ObjectPath(link_path(int(index)))

    @dbus.service.method(MANAGER, in_signature="ia(iay)", out_signature="")
    def SetLinkDNS(self, index, servers):
        self.link(int(index))
        self.state.links[int(index)] = [from_wire(s) for s in servers]
        self.state.calls.append(["SetLinkDNS", int(index), self.state.links[int(index)]])
        self.state.save()

    @dbus.service.method(MANAGER, in_signature="i", out_signature="")
    def RevertLink(self, index):
        self.link(int(index))
        self.state.links.pop(int(index), None)
        self.state.calls.append(["RevertLink", int(index)])
        self.state.save()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--link", action="append", default=[])
    args = parser.parse_args()
    links = {}
    for item in args.link:
        index, _, servers = item.partition("=")
        links[int(index)] = [s for s in servers.split(",") if s]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    state = State(args.state, links)
    manager = Manager(bus, state)
    name = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    state.save()
    print("ready", flush=True)
    loop = GLib.MainLoop()
    # Ends with its bus, or when the test closes its standard input.
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, lambda *a: loop.quit() or False)
    loop.run()
    del name, manager


if __name__ == "__main__":
    main()
