"""The desktop as a user sees it: windows on the X display, the notifications programs ask
the notification service for, and what happens to files in a folder."""

import ctypes
import json
import os
import re
import struct
import subprocess
import threading

from basics import Failure, run_tool, wait_for


class Window:
    """A top-level window of the display, by its X id."""

    def __init__(self, world, window_id):
        self.world = world
        self.id = str(window_id)

    def __repr__(self):
        return "Window(%s)" % self.id

    def __eq__(self, other):
        return isinstance(other, Window) and int(self.id) == int(other.id)

    def pid(self):
        out = self.world.xdotool("getwindowpid", self.id, check=False).strip()
        return int(out) if out.isdigit() else None

    def info(self):
        return run_tool(["xwininfo", "-id", self.id], env=self.world.env).stdout.decode()

    def is_viewable(self):
        return "Map State: IsViewable" in self.info()

    def geometry(self):
        """{x, y, width, height}: the window's position on the screen and inner size."""
        values = {}
        for line in self.info().splitlines():
            key, _, value = line.strip().partition(":")
            names = {"Absolute upper-left X": "x", "Absolute upper-left Y": "y", "Width": "width",
                     "Height": "height"}
            if key in names:
                values[names[key]] = int(value.strip())
        return values

    def minimum_size(self):
        """(width, height) the window asks the window manager to keep at least, or None."""
        hints = run_tool(["xprop", "-id", self.id, "WM_NORMAL_HINTS"], env=self.world.env).stdout.decode()
        match = re.search(r"minimum size: (\d+) by (\d+)", hints)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def is_focused(self):
        """True when the X input focus is on this window or inside it."""
        out = self.world.xdotool("getwindowfocus", "-f", check=False).strip()
        if not out.isdigit():
            return False
        focus = int(out)
        mine = int(self.id)
        while focus:
            if focus == mine:
                return True
            tree = run_tool(["xwininfo", "-tree", "-id", str(focus)], env=self.world.env).stdout.decode()
            match = re.search(r"Parent window id: (0x[0-9a-f]+)", tree)
            if not match:
                return False
            focus = int(match.group(1), 16)
            if "(the root window)" in tree.split("Parent window id:")[1].splitlines()[0]:
                return False
        return False

    def click(self, x, y, button=1):
        """Moves the pointer to (x, y) inside the window and clicks."""
        self.world.xdotool("mousemove", "--window", self.id, str(int(x)), str(int(y)), "click", str(button))

    def key(self, *keys):
        self.world.xdotool("key", "--window", self.id, *keys)

    def click_element(self, app, selector):
        """Clicks the middle of the page element that `selector` finds (CSS pixels are
        window pixels: the web view fills the window at scale 1)."""
        rect = app.evaluate("(function () { var r = document.querySelector(%s).getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(selector))
        self.click(rect[0], rect[1])

    def close(self):
        """Asks the window to close, as a window manager's close button does
        (WM_DELETE_WINDOW); there is no window manager on this display."""
        _send_delete_window(self.world.env["DISPLAY"], int(self.id))


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _send_delete_window(display_name, window):
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(display_name.encode())
    if not display:
        raise Failure("cannot open the display " + display_name)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


# ---- notifications ---------------------------------------------------------------------------


class Notifications:
    """The notifications programs asked the desktop to show, as dbus-monitor sees the
    Notify calls on the session bus: [{app, summary, body}] in order."""

    def __init__(self, world):
        self._items = []
        self._cond = threading.Condition()
        self.proc = world.start(["dbus-monitor", "--session",
                                 "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                                stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        block = []
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if not line.startswith(" ") and block:
                self._take(block)
                block = []
            if line.startswith("method call") and "member=Notify" in line:
                block = [line]
            elif block:
                block.append(line)
        if block:
            self._take(block)

    def _take(self, block):
        strings = []
        current = None
        for line in block[1:]:
            if current is None:
                match = re.match(r"^   string \"(.*)$", line)
                if match:
                    current = match.group(1)
                elif re.match(r"^   (u?int\d+|array|dict|boolean|byte|double|variant|object path) ", line):
                    strings.append(None)  # a value that is not a string keeps the positions
            else:
                current += "\n" + line
            if current is not None and current.endswith('"'):
                strings.append(current[:-1])
                current = None
        # Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, timeout)
        if len(strings) >= 5:
            with self._cond:
                self._items.append({"app": strings[0], "icon": strings[2], "summary": strings[3],
                                    "body": strings[4]})
                self._cond.notify_all()

    def all(self):
        with self._cond:
            return list(self._items)

    def wait(self, accept, timeout):
        """The first notification that `accept(item)` likes; raises Timeout."""
        return wait_for(lambda: next((n for n in self.all() if accept(n)), None), timeout, "a notification")


# ---- files ------------------------------------------------------------------------------------


class FileWatch:
    """What happens to the files of one folder while the watch is open (inotify), reads
    included: [(name, kind)] with kind one of "open", "read", "write", "create", "delete",
    "move", in order. The folder is made if it is missing.

        with world.watch_data() as watch:
            ...
        watch.events()
    """

    _KINDS = ((0x001, "read"), (0x002, "write"), (0x020, "open"), (0x100, "create"), (0x200, "delete"),
              (0x040, "move"), (0x080, "move"))
    _MASK = 0x001 | 0x002 | 0x020 | 0x100 | 0x200 | 0x040 | 0x080

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0:
            raise Failure("inotify: " + os.strerror(ctypes.get_errno()))
        if self._libc.inotify_add_watch(self._fd, folder.encode(), self._MASK) < 0:
            raise Failure("inotify on %s: %s" % (folder, os.strerror(ctypes.get_errno())))
        self._events = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._drain()
        os.close(self._fd)
        self._fd = -1

    def _drain(self):
        if self._fd < 0:
            return
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return
            at = 0
            while at + 16 <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].split(b"\0", 1)[0].decode("utf-8", "replace")
                at += 16 + length
                for bit, kind in self._KINDS:
                    if mask & bit:
                        self._events.append((name, kind))

    def events(self):
        self._drain()
        return list(self._events)
