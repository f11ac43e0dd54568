#!/usr/bin/python3
"""A stand-in for the desktop's side of the session bus, for the tray tests: with --watcher
an org.kde.StatusNotifierWatcher that has a tray host (with --refuse N each start of it
answers its first N registrations with org.freedesktop.DBus.Error.UnknownObject, as a
watcher does that owns its name before its object is there), with --notifications a
notification service that only writes down what it is asked to show. It runs under the
system Python (Gio from python3-gi); the tests talk to it through the `Peer` class of
sni.py.

Standard output, one JSON object a line:
  {"event": "ready"}
  {"event": "registered", "service": <argument>, "sender": <unique name>}
  {"event": "refused", "service": <argument>, "sender": <unique name>}
  {"event": "notify", "app": ..., "summary": ..., "body": ...}
  {"reply": <id>, "value": <the answer, unpacked>} or {"reply": <id>, "error": <text>}
Standard input, one JSON object a line:
  {"id": n, "call": {"dest", "path", "iface", "method", "args"}}   args in GVariant text form
  {"id": n, "restart": true}   the watcher leaves the bus and a new one takes its name
  {"id": n, "leave": true}     the watcher leaves the bus
"""

import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>"""
NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>"""


def say(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def plain(value):
    """A value unpacked from a GVariant, in JSON's terms (byte arrays as lists of numbers)."""
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, GLib.Variant):
        return plain(value.unpack())
    return value


def connect():
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(os.environ["DBUS_SESSION_BUS_ADDRESS"], flags, None, None)


def own(connection, name, xml, path, on_call, on_property, when_owned):
    info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    connection.register_object(path, info, on_call, on_property, None)
    return Gio.bus_own_name_on_connection(connection, name, Gio.BusNameOwnerFlags.NONE,
                                          lambda *_: when_owned(), lambda *_: None)


class Watcher:
    def __init__(self, refusals):
        self.items = []
        self.connection = None
        self.refusals = refusals
        self.refused = 0

    def start(self, when_owned):
        self.connection = connect()
        self.refused = 0
        own(self.connection, WATCHER, WATCHER_XML, "/StatusNotifierWatcher", self.call, self.property, when_owned)

    def leave(self):
        self.connection.close_sync(None)
        self.items = []

    def restart(self, when_owned):
        self.leave()
        self.start(when_owned)

    def call(self, connection, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem" and self.refused < self.refusals:
            self.refused += 1
            say({"event": "refused", "service": params.unpack()[0], "sender": sender})
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownObject", "no such object yet")
        elif method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            self.items.append(service if not service.startswith("/") else sender + service)
            say({"event": "registered", "service": service, "sender": sender})
            invocation.return_value(None)
            connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (self.items[-1],)))
        else:
            invocation.return_value(None)

    def property(self, connection, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)


class NotificationService:
    def __init__(self):
        self.count = 0

    def start(self, when_owned):
        self.connection = connect()
        own(self.connection, NOTIFICATIONS, NOTIFICATIONS_XML, "/org/freedesktop/Notifications", self.call, None,
            when_owned)

    def call(self, connection, sender, path, iface, method, params, invocation):
        if method == "Notify":
            args = params.unpack()
            self.count += 1
            say({"event": "notify", "app": args[0], "summary": args[3], "body": args[4]})
            invocation.return_value(GLib.Variant("(u)", (self.count,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("peer", "tests", "1", "1.2")))
        else:
            invocation.return_value(None)


class Commands:
    """Requests from standard input, answered as their calls come back."""

    def __init__(self, watcher):
        self.watcher = watcher
        self.client = connect()
        self.buffer = b""
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.readable)

    def readable(self, fd, condition):
        chunk = os.read(fd, 65536)
        if not chunk:
            loop.quit()
            return False
        self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            if line.strip():
                self.handle(json.loads(line))
        return True

    def handle(self, request):
        number = request["id"]
        if request.get("restart"):
            self.watcher.restart(lambda: say({"reply": number, "value": True}))
            return
        if request.get("leave"):
            self.watcher.leave()
            say({"reply": number, "value": True})
            return
        call = request["call"]
        try:
            args = GLib.Variant.parse(None, call["args"], None, None) if call.get("args") else None
        except GLib.Error as error:
            say({"reply": number, "error": "bad arguments: " + error.message})
            return

        def done(connection, result):
            try:
                say({"reply": number, "value": plain(connection.call_finish(result))})
            except GLib.Error as error:
                say({"reply": number, "error": error.message})

        self.client.call(call["dest"], call["path"], call["iface"], call["method"], args, None,
                         Gio.DBusCallFlags.NONE, 10000, None, done)


def main():
    global loop
    loop = GLib.MainLoop()
    services = []
    refusals = int(sys.argv[sys.argv.index("--refuse") + 1]) if "--refuse" in sys.argv else 0
    watcher = Watcher(refusals) if "--watcher" in sys.argv else None
    if watcher:
        services.append(watcher)
    if "--notifications" in sys.argv:
        services.append(NotificationService())
    waiting = set(range(len(services)))

    def owned(index):
        waiting.discard(index)
        if not waiting:
            say({"event": "ready"})

    for index, service in enumerate(services):
        service.start(lambda index=index: owned(index))
    if not services:
        say({"event": "ready"})
    Commands(watcher)
    loop.run()


if __name__ == "__main__":
    main()
