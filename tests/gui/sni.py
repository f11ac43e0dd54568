"""The tray tests' side of sni_peer.py: starts it on a session bus and asks it to call the
program's StatusNotifierItem and its dbusmenu menu. Python standard library only."""

import json
import os
import subprocess
import threading
import time

SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the GObject bindings
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_peer.py")
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def available():
    """True when the system Python has Gio."""
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "from gi.repository import Gio"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def quote(text):
    """A GVariant text literal for a string."""
    return json.dumps(text, ensure_ascii=False)


class PeerError(Exception):
    pass


class Peer:
    """sni_peer.py on the bus of `env`; stopped with stop()."""

    def __init__(self, env, watcher=True, notifications=True, log=None, refusals=0):
        args = [SYSTEM_PYTHON, PEER] + (["--watcher"] if watcher else []) + (["--notifications"] if notifications else [])
        args += ["--refuse", str(refusals)] if refusals else []
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=log or subprocess.DEVNULL)
        self.messages = []
        self.cond = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda m: m.get("event") == "ready", 20, "the peer to own its names")

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.messages.append(json.loads(raw))
                self.cond.notify_all()

    def wait(self, accept, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = next((m for m in self.messages if accept(m)), None)
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise PeerError("timed out waiting for " + what)
                self.cond.wait(left)

    def events(self, kind):
        with self.cond:
            return [m for m in self.messages if m.get("event") == kind]

    def _request(self, request, timeout=20):
        self.next_id += 1
        number = self.next_id
        request["id"] = number
        self.proc.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()
        reply = self.wait(lambda m: m.get("reply") == number, timeout, "the peer's answer")
        if "error" in reply:
            raise PeerError(reply["error"])
        return reply["value"]

    def call(self, dest, path, iface, method, args=None):
        """The reply's values as a list; raises PeerError with the D-Bus error's text."""
        return self._request({"call": {"dest": dest, "path": path, "iface": iface, "method": method, "args": args}})

    def restart_watcher(self):
        """The watcher leaves the bus and a new one takes the name."""
        return self._request({"restart": True})

    def stop_watcher(self):
        """The watcher leaves the bus."""
        return self._request({"leave": True})

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class Item:
    """A StatusNotifierItem as the watcher was told of it: a path with the sender's name,
    or a bus name with the default path."""

    def __init__(self, peer, registration):
        self.peer = peer
        service = registration["service"]
        if service.startswith("/"):
            self.dest, self.path = registration["sender"], service
        else:
            self.dest, self.path = service, "/StatusNotifierItem"

    def properties(self):
        return self.peer.call(self.dest, self.path, "org.freedesktop.DBus.Properties", "GetAll", "(%s,)" % quote(ITEM))[0]

    def activate(self, secondary=False):
        self.peer.call(self.dest, self.path, ITEM, "SecondaryActivate" if secondary else "Activate", "(0, 0)")

    def menu(self, method, args):
        return self.peer.call(self.dest, self.properties()["Menu"], MENU, method, args)

    def layout(self):
        """The whole menu: (revision, [id, properties, children])."""
        return self.menu("GetLayout", "(0, -1, @as [])")

    def click(self, menu_id):
        """A "clicked" event on the menu entry `menu_id`; gives the error text or None."""
        try:
            self.menu("Event", "(%d, 'clicked', <''>, uint32 0)" % menu_id)
            return None
        except PeerError as error:
            return str(error)
