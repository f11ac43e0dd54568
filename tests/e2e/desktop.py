"""The desktop as a user sees it: windows on the X display, the notifications programs ask
the notification service for, the program's message boxes as the accessibility bus shows
them, and what happens to files in a folder."""

import ctypes
import json
import os
import re
import struct
import subprocess
import threading
import time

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
        """Presses `keys` (xdotool's key names) on the keyboard: the window takes the input
        focus and the keys come through XTest, as real ones do. (Keys sent to a window
        directly arrive marked as synthetic, and message boxes let some of them pass.)"""
        self.world.xdotool("windowfocus", "--sync", self.id, check=False)
        wait_for(self.is_focused, 10, "the input focus on window " + self.id)
        self.world.xdotool("key", "--clearmodifiers", *keys)

    def click_element(self, app, selector):
        """Clicks the middle of the page element that `selector` finds (CSS pixels are
        window pixels: the web view fills the window at scale 1)."""
        rect = app.evaluate("(function () { var r = document.querySelector(%s).getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(selector))
        self.click(rect[0], rect[1])

    def close(self):
        """Asks the window to close, as a window manager's close button does
        (WM_DELETE_WINDOW); there is no window manager on this display."""
        send_delete_window(self.world.env["DISPLAY"], int(self.id))


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_delete_window(display_name, window):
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


# ---- the tray ------------------------------------------------------------------------------

# The tray menu's items in order; separators are skipped by the keyboard.
TRAY_MENU = ("다온비 열기", "빠른 찾기 (Ctrl+Shift+Space)", "온라인으로 열기", "오프라인 계산기", "업데이트 확인",
             "다온비 종료")


def tray_icon(world, title, timeout=15):
    """The program's tray icon: the window titled `title` that lives inside the tray panel
    rather than at the top level."""
    def found():
        top = {int(w.id) for w in world.windows(visible_only=False, name=".")}
        ids = [int(i) for i in world.xdotool("search", "--name", "^" + re.escape(title) + "$", check=False).split()]
        inner = [i for i in ids if i not in top]
        return Window(world, inner[0]) if inner else None
    return wait_for(found, timeout, "the tray icon inside the tray panel")


def click_icon(icon, button=1):
    size = icon.geometry()
    icon.click(size.get("width", 16) // 2, size.get("height", 16) // 2, button=button)


def tray_popups(app, main, besides=()):
    """The program's mapped top-level windows besides the main one and `besides` (boxes
    that are open meanwhile): the open tray menu (GTK titles it like the program)."""
    return [w for w in app.windows() if w != main and w not in besides]


def choose_tray_item(world, app, main, icon, label, besides=()):
    """Opens the tray menu with the right button and chooses `label` with the keyboard."""
    click_icon(icon, 3)
    wait_for(lambda: tray_popups(app, main, besides), 10, "the tray menu to open")
    time.sleep(0.3)
    world.xdotool("key", *(["Down"] * (TRAY_MENU.index(label) + 1)), "Return")
    wait_for(lambda: not tray_popups(app, main, besides), 10, "the tray menu to close")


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
        call = None
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if _MESSAGE_HEADER.match(line):
                if call is not None:
                    self._take(call.cut())  # cut short: keep what it had
                call = _NotifyCall() if "member=Notify" in line and line.startswith("method call") else None
            elif call is not None and call.feed(line):
                self._take(call.args)
                call = None
        if call is not None:
            self._take(call.cut())

    def _take(self, args):
        # Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, timeout)
        if len(args) >= 5:
            with self._cond:
                self._items.append({"app": args[0], "icon": args[2], "summary": args[3], "body": args[4]})
                self._cond.notify_all()

    def all(self):
        with self._cond:
            return list(self._items)

    def wait(self, accept, timeout):
        """The first notification that `accept(item)` likes; raises Timeout."""
        return wait_for(lambda: next((n for n in self.all() if accept(n)), None), timeout, "a notification")


_MESSAGE_HEADER = re.compile(r"^(method call|method return|signal|error) time=")
# An argument of the call itself: three spaces, then its type (deeper lines are inside arrays).
_TOP_ARGUMENT = re.compile(r"^   (string \"|array \[|struct \{|dict entry\(|variant |u?int(16|32|64) |double |byte |"
                           r"boolean |object path |signature |file descriptor )")
_NOTIFY_ARGUMENTS = 8


class _NotifyCall:
    """One Notify call as dbus-monitor prints it, line by line. Its strings are printed
    unescaped and may span lines, so a string only ends where the next argument starts;
    the call ends with its eighth argument, the int32 timeout, without waiting for the
    next message to show up."""

    def __init__(self):
        self.args = []  # strings as text, other values as None
        self._string = None
        self._in_array = False

    def cut(self):
        """The arguments read so far, for a call that ends early."""
        if self._string is not None and self._string.endswith('"'):
            self.args.append(self._string[:-1])
            self._string = None
        return self.args

    def feed(self, line):
        """Takes the call's next line; True once the last argument is in."""
        if self._string is not None:
            if self._string.endswith('"') and _TOP_ARGUMENT.match(line):
                self.args.append(self._string[:-1])
                self._string = None
            else:
                self._string += "\n" + line
                return False
        if self._in_array:
            if line.rstrip() == "   ]":
                self._in_array = False
            return False
        if not _TOP_ARGUMENT.match(line):
            return False
        if line.startswith('   string "'):
            self._string = line[len('   string "'):]
            return False
        self.args.append(None)
        if line.startswith("   array [") and not line.rstrip().endswith("]"):
            self._in_array = True
        return len(self.args) >= _NOTIFY_ARGUMENTS


# ---- message boxes through the accessibility bus ----------------------------------------------
#
# The program's message boxes are read and answered the way a screen reader would, through
# Atspi. The scripts run in the system Python, which has the GObject bindings; the program
# must be started with the accessibility bridge on (NO_AT_BRIDGE unset).

SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the GObject bindings

# Prints the labels of the program's open message box, one a line; with argv[1] "buttons"
# its buttons too, as "button:<name>", in place of the labels inside them.
_BOX_TEXT_READER = r"""
import sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
buttons = sys.argv[1:] == ["buttons"]
def labels(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if buttons and child.get_role() == Atspi.Role.PUSH_BUTTON:
            yield "button:" + (child.get_name() or "")
            continue
        if child.get_role() == Atspi.Role.LABEL and child.get_name():
            yield child.get_name()
        yield from labels(child)
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    program = desktop.get_child_at_index(i)
    if program is None or program.get_name() != "quorvel":
        continue
    for j in range(program.get_child_count()):
        box = program.get_child_at_index(j)
        if box is not None and box.get_role() in (Atspi.Role.ALERT, Atspi.Role.DIALOG):
            print("\n".join(labels(box)))
"""

# Presses the open message box's button named by argv[1]; prints "pressed" when it did.
_BUTTON_PRESSER = r"""
import sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
def press(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role() == Atspi.Role.PUSH_BUTTON and child.get_name() == sys.argv[1]:
            child.get_action_iface().do_action(0)
            return True
        if press(child):
            return True
    return False
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    program = desktop.get_child_at_index(i)
    if program is not None and program.get_name() == "quorvel" and press(program):
        print("pressed")
"""


def have_atspi():
    """True when the system Python has the Atspi bindings."""
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Atspi', '2.0')"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def _run_atspi(world, script, *args):
    env = {k: v for k, v in world.env.items() if k != "NO_AT_BRIDGE"}
    done = subprocess.run([SYSTEM_PYTHON, "-c", script, *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=20)
    return done.stdout.decode("utf-8", "replace").strip()


def box_text(world, buttons=False):
    """The text of the program's open message box, one label a line (with its buttons as
    "button:<name>" when `buttons`); raises Timeout while there is none."""
    args = ("buttons",) if buttons else ()
    return wait_for(lambda: _run_atspi(world, _BOX_TEXT_READER, *args), 15,
                    "the message box's text on the accessibility bus")


def press_box_button(world, label):
    """Presses the open message box's button `label` as a click would; False when no
    such button was found."""
    return _run_atspi(world, _BUTTON_PRESSER, label) == "pressed"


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
