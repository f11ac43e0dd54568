#!/usr/bin/env python3
"""The GTK backend's tray, global shortcut, message dialogs and notifications, driven
through the facilities probe on a private X server (Xvfb) with an XEmbed tray (trayer),
a D-Bus session and a notification daemon (dunst). Input comes from xdotool. The tray once
more on a session bus with a StatusNotifierWatcher (sni_peer.py), which the backend prefers
and which hands the icons back to the XEmbed tray when it leaves. No probe logs a GLib
critical.

Exit codes: 0 passed, 1 failed, 77 skipped (a tool or the probe is missing)."""

import html
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sni  # noqa: E402

SKIP = 77
TOOLS = ["Xvfb", "dbus-daemon", "dunst", "dunstctl", "trayer", "xdotool", "xwininfo", "xev", "import"]
TAG = "facilities-probe"
SHORTCUT_TIMEOUT = 5.0

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def probe_path():
    if os.environ.get("QV_FACILITIES_PROBE"):
        return os.environ["QV_FACILITIES_PROBE"]
    return os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "tests", "facilities_probe")


class Lines:
    """The lines a process writes, collected on a thread, waited for by content."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.ended = threading.Event()  # the writer closed the stream
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        self.ended.set()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def since(self, mark):
        with self.cond:
            return list(self.lines[mark:])

    def wait(self, wanted, mark=0, timeout=10.0):
        """The first line from `mark` on that `wanted` accepts, or None after the timeout."""
        accept = wanted if callable(wanted) else (lambda line: line == wanted)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[mark:]:
                    if accept(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


class Session:
    """Xvfb, a D-Bus session, dunst and trayer; everything it starts, it stops."""

    def __init__(self, workdir):
        self.procs = []
        self.env = dict(os.environ)
        self.env.update({"HOME": workdir, "XDG_CONFIG_HOME": os.path.join(workdir, "config"),
                         "XDG_DATA_HOME": os.path.join(workdir, "data"),
                         "XDG_RUNTIME_DIR": os.path.join(workdir, "run"), "LANG": "C.UTF-8",
                         "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11"})
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700, exist_ok=True)
        self.env.pop("WAYLAND_DISPLAY", None)

        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                   pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()

        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.dunst = self.start(["dunst"])
        self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                    "--heighttype", "pixel", "--height", "30"])
        self.wait_until(lambda: self.window_by_name("panel"), "the tray panel")
        self.wait_until(lambda: self.run(["dunstctl", "count"], check=False).returncode == 0, "the notification daemon")

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=kwargs.pop("env", self.env), **kwargs)
        self.procs.append(proc)
        return proc

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def run(self, argv, check=True, env=None):
        return subprocess.run(argv, env=env or self.env, check=check, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)

    def xdotool(self, *args):
        return self.run(["xdotool", *args]).stdout.decode()

    def wait_until(self, test, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = test()
            if value:
                return value
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for " + what)

    def window_by_name(self, name):
        found = self.run(["xdotool", "search", "--name", "^" + name + "$"], check=False).stdout.split()
        return found[0].decode() if found else None

    def window_exists(self, window):
        return self.run(["xwininfo", "-id", window], check=False).returncode == 0

    def ancestors(self, window):
        chain = []
        while True:
            info = self.run(["xwininfo", "-tree", "-id", window]).stdout.decode()
            parent = next(line.split()[3] for line in info.splitlines() if "Parent window id:" in line)
            if int(parent, 16) == 0:
                return chain
            chain.append(int(parent, 16))
            window = parent

    def popups(self):
        """The override-redirect windows that are mapped now (menus, not the tray)."""
        listing = self.run(["xwininfo", "-root", "-children"]).stdout.decode()
        found = set()
        for line in listing.splitlines():
            parts = line.split()
            if not parts or not parts[0].startswith("0x"):
                continue
            info = self.run(["xwininfo", "-id", parts[0]], check=False).stdout.decode()
            if "IsViewable" in info and "Override Redirect State: yes" in info and "Dunst" not in line:
                found.add(parts[0])
        return found

    def geometry(self, window):
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window).splitlines():
            key, _, value = line.partition("=")
            values[key] = int(value) if value.lstrip("-").isdigit() else value
        return values

    def screenshot(self, name):
        folder = os.path.join(os.environ.get("QV_BINARY_DIR", tempfile.gettempdir()), "artifacts")
        os.makedirs(folder, exist_ok=True)
        self.run(["import", "-window", "root", os.path.join(folder, "facilities-" + name + ".png")], check=False)


def check_no_criticals(probe, what):
    """GLib's criticals point at a misuse of GTK or GDK (a tray plug realized twice shows as
    Gdk-CRITICAL gdk_window_thaw_toplevel_updates)."""
    probe.err.ended.wait(10)
    found = [line for line in probe.err.since(0) if "-CRITICAL **" in line]
    check(not found, f"{what} logs no GLib criticals: {found}")


class Probe:
    def __init__(self, session, *args, env=None):
        self.session = session
        self.proc = session.start([probe_path(), *args], env=env or session.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)
        if self.out.wait("ready", timeout=20) is None:
            raise RuntimeError("the probe did not get ready: " + " | ".join(self.out.since(0) + self.err.since(0)))

    def send(self, *fields):
        self.proc.stdin.write(("\t".join(fields).replace("\n", "\\n") + "\n").encode())
        self.proc.stdin.flush()


# ---- tray ---------------------------------------------------------------------------------


def test_refusals(probe):
    expected = {
        "check empty-id": "error a menu item needs an id",
        "check empty-label": 'error menu item "x" needs a label',
        "check duplicate-id": 'error the menu holds the item id "same" twice',
        "check same-tray-id": 'error a tray icon with the id "main" exists already',
        "check bad-icon": "error the tray icon image holds 1935 bytes, not the 1936 of 22x22 RGBA pixels",
        "check second-install": "error the global-shortcut facility is installed already",
    }
    lines = probe.out.since(0)
    for key, answer in expected.items():
        got = next((line[len(key) + 1:] for line in lines if line.startswith(key + " ")), None)
        check(got == answer, f"{key}: {got!r}")
    check("register ok" in lines, "Ctrl+Shift+Space is registered")


def click_icon(session, window, button, repeat=1):
    session.xdotool("mousemove", "--window", window, "10", "10")
    args = ["click"] + (["--repeat", str(repeat), "--delay", "80"] if repeat > 1 else []) + [button]
    session.xdotool(*args)


def choose_from_menu(session, probe, window, button, downs, expected):
    """Opens the icon's menu, walks down `downs` entries with the keyboard and takes it."""
    before = session.popups()
    mark = probe.out.mark()
    click_icon(session, window, button)
    try:
        menu = session.wait_until(lambda: session.popups() - before, "the tray menu", timeout=5)
    except RuntimeError:
        check(False, f"the menu opens on button {button}")
        return
    for _ in range(downs):
        session.xdotool("key", "Down")
    session.xdotool("key", "Return")
    got = probe.out.wait(lambda line: line.startswith("menu "), mark, timeout=5)
    check(got == expected, f"entry {downs} of the menu reaches the handler as {expected!r} (got {got!r})")
    session.wait_until(lambda: not (session.popups() & menu), "the menu to close", timeout=5)


def embedded_icons(session, tag):
    """The XEmbed icons titled "<tag> main" and "<tag> left" once both are inside the tray
    panel, as {"main": window, "left": window}; None for one that is not there in time."""
    panel = int(session.window_by_name("panel"), 0)

    def embedded(tray):
        icon = session.window_by_name(f"{tag} {tray}")
        return icon if icon is not None and panel in session.ancestors(icon) else None

    icons = {}
    for tray in ("main", "left"):
        try:
            icons[tray] = session.wait_until(lambda: embedded(tray), f"tray icon {tray!r}", timeout=10)
        except RuntimeError:
            icons[tray] = None
    return icons


def test_tray(session, probe):
    # The backend looks for a StatusNotifierWatcher first, so the icons come a moment
    # after the probe is ready.
    icons = embedded_icons(session, TAG)
    for tray, icon in icons.items():
        check(icon is not None, f"tray icon {tray!r} is embedded in the tray")
    if not all(icons.values()):
        return
    session.screenshot("tray")

    # Left button on the icon whose menu stays off for it: down and up reach the handler,
    # no menu opens.
    before = session.popups()
    mark = probe.out.mark()
    click_icon(session, icons["main"], "1")
    up = probe.out.wait("icon main click left up", mark, timeout=5)
    check(up is not None, "a left-button release on the icon reaches the handler")
    events = [line for line in probe.out.since(mark) if " click " in line]
    check(events[:2] == ["icon main click left down", "icon main click left up"],
          f"the press comes before the release: {events}")
    time.sleep(0.5)
    check(not (session.popups() - before), "a left click does not open the menu when that is off")

    # Right button: the menu opens on the release and holds the items in order, the
    # separator skipped by the keyboard.
    mark = probe.out.mark()
    choose_from_menu(session, probe, icons["main"], "3", 1, "menu main first")
    check(probe.out.wait("icon main click right up", mark, timeout=1) is not None,
          "a right-button release reaches the handler")
    choose_from_menu(session, probe, icons["main"], "3", 2, "menu main second")
    choose_from_menu(session, probe, icons["main"], "3", 3, "menu main third")

    # With the left-button menu on, a left click opens it.
    choose_from_menu(session, probe, icons["left"], "1", 1, "menu left only")

    # A double click: two clicks, the second press marked as a double click.
    mark = probe.out.mark()
    click_icon(session, icons["main"], "1", repeat=2)
    check(probe.out.wait("icon main double left down", mark, timeout=5) is not None,
          "a double click is reported as one")
    time.sleep(0.3)
    ups = [line for line in probe.out.since(mark) if line == "icon main click left up"]
    check(len(ups) == 2, f"a double click gives two left-button releases: {len(ups)}")
    check(not (session.popups() - before), "a double click opens no menu")

    # The pointer over the icon and away from it.
    mark = probe.out.mark()
    session.xdotool("mousemove", "500", "500")
    session.xdotool("mousemove", "--window", icons["main"], "5", "5")
    session.xdotool("mousemove", "--window", icons["main"], "12", "12")
    session.xdotool("mousemove", "500", "500")
    check(probe.out.wait("icon main leave", mark, timeout=5) is not None, "the pointer leaving the icon is reported")
    seen = probe.out.since(mark)
    check("icon main enter" in seen and "icon main move" in seen, f"entering and moving are reported: {seen}")


def probe_pixmap():
    """The probe's icon as a StatusNotifierItem shows it: ARGB, each pixel in network order."""
    pixels = []
    for y in range(22):
        for x in range(22):
            edge = x < 2 or y < 2 or x >= 20 or y >= 20
            pixels += [255, 20, 60, 120] if edge else [255, 40, 140, 230]
    return [22, 22, pixels]


def test_status_notifier(session):
    if not sni.available():
        print(f"note: {sni.SYSTEM_PYTHON} has no Gio bindings; the StatusNotifierItem side is not tried", flush=True)
        return
    bus = session.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
    env = dict(session.env, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().decode().strip())
    peer = sni.Peer(env, notifications=False)
    probe = Probe(session, "--tag", "sni", env=env)
    try:
        check_status_notifier(session, peer, probe)
        probe.send("quit")
        check(probe.proc.wait(10) == 0, "the StatusNotifierItem probe ends with code 0")
        check_no_criticals(probe, "the StatusNotifierItem probe")
    finally:
        peer.stop()


def check_status_notifier(session, peer, probe):
    peer.wait(lambda m: len(peer.events("registered")) == 2, 10, "both icons to register")
    registrations = peer.events("registered")
    check(len({r["sender"] for r in registrations}) == 1 and all(r["service"].startswith("/") for r in registrations),
          f"both icons register by object path from one connection: {registrations}")
    items = {}
    for registration in registrations:
        item = sni.Item(peer, registration)
        items[item.properties()["Title"]] = item
    check(set(items) == {"sni main", "sni left"}, f"the items are the two icons: {sorted(items)}")
    time.sleep(0.5)
    check(session.window_by_name("sni main") is None, "with a watcher there is no XEmbed icon besides")
    if set(items) != {"sni main", "sni left"}:
        return
    main, left = items["sni main"], items["sni left"]

    properties = main.properties()
    check(properties == {
        "Category": "ApplicationStatus", "Id": "main", "Title": "sni main", "Status": "Active", "WindowId": 0,
        "IconName": "", "IconPixmap": [probe_pixmap()], "OverlayIconName": "", "OverlayIconPixmap": [],
        "AttentionIconName": "", "AttentionIconPixmap": [], "AttentionMovieName": "",
        "ToolTip": ["", [], "sni main", ""], "ItemIsMenu": False, "Menu": properties["Menu"]},
        "the item's properties, its icon in ARGB")
    check(left.properties()["ItemIsMenu"] is True, "an icon whose menu opens on the left button is a menu item")
    check(properties["Menu"] != left.properties()["Menu"], "each icon has its own menu")

    def entry(number, label):
        shown = {"enabled": True, "visible": True}
        shown.update({"type": "separator"} if label is None else {"label": label})
        return [number, shown, []]

    layout = main.layout()
    check(layout == [1, [0, {"children-display": "submenu"},
                         [entry(1, "첫째 항목"), entry(2, "둘째__항목"), entry(3, None), entry(4, "셋째 항목")]]],
          f"the menu's layout, the underscore doubled: {layout}")
    check(main.menu("GetLayout", "(2, 0, ['label'])") == [1, [2, {"label": "둘째__항목"}, []]],
          "one entry with the properties asked for")

    cases = [
        ("Activate", lambda: main.activate(), ["icon main click left down", "icon main click left up"]),
        ("SecondaryActivate", lambda: main.activate(secondary=True),
         ["icon main click middle down", "icon main click middle up"]),
        ("a click on the first entry", lambda: main.click(1), ["menu main first"]),
        ("a click on the entry after the separator", lambda: main.click(4), ["menu main third"]),
        ("a click on the separator", lambda: main.click(3), []),
        ("a hovered entry", lambda: main.menu("Event", "(1, 'hovered', <''>, uint32 0)"), []),
        ("a click on the other icon's entry", lambda: left.click(1), ["menu left only"]),
    ]
    for name, act, expected in cases:
        mark = probe.out.mark()
        act()
        probe.send("register")  # its answer marks the end of what the call caused
        probe.out.wait(lambda line: line.startswith("register "), mark, timeout=5)
        got = [line for line in probe.out.since(mark) if not line.startswith("register ")]
        check(got == expected, f"{name} reaches the handler as {expected}: {got}")
    check(main.click(5) is not None, "a click on no entry is refused")

    peer.restart_watcher()
    try:
        peer.wait(lambda m: len(peer.events("registered")) == 4, 10, "both icons to register again")
    except sni.PeerError:
        pass
    again = peer.events("registered")[2:]
    check(sorted(r["service"] for r in again) == sorted(r["service"] for r in registrations),
          f"both icons register again with a restarted watcher: {again}")
    # While the name had no owner the icons went to the XEmbed tray; the watcher's host
    # takes them back.
    try:
        session.wait_until(lambda: session.window_by_name("sni main") is None and
                           session.window_by_name("sni left") is None, "the XEmbed icons to go", timeout=10)
    except RuntimeError:
        pass
    check(session.window_by_name("sni main") is None, "with the watcher back there is no XEmbed icon besides")

    # A watcher that leaves for good hands the icons to the XEmbed tray.
    peer.stop_watcher()
    icons = embedded_icons(session, "sni")
    check(all(icons.values()), f"once the watcher has left both icons are in the XEmbed tray: {icons}")
    if icons["main"]:
        mark = probe.out.mark()
        click_icon(session, icons["main"], "1")
        check(probe.out.wait("icon main click left up", mark, timeout=5) is not None,
              "a left click on the handed-back icon reaches the handler")


# ---- shortcut -----------------------------------------------------------------------------


def shortcut_events(probe, mark, settle=0.6):
    time.sleep(settle)
    return [line for line in probe.out.since(mark) if line.startswith("shortcut ")]


def test_shortcut(session, probe, workdir):
    # Another program's window has the focus: it must not see the grabbed keys.
    xev_log = open(os.path.join(workdir, "xev.log"), "wb")
    session.start(["xev", "-name", "other-window", "-geometry", "200x200+50+50", "-event", "keyboard"],
                  stdout=xev_log)
    other = session.wait_until(lambda: session.window_by_name("other-window"), "the other window")
    session.xdotool("windowfocus", "--sync", other)
    session.xdotool("mousemove", "--window", other, "20", "20")

    def space_presses_seen_by_other():
        xev_log.flush()
        with open(xev_log.name, "rb") as log:
            text = log.read().decode("utf-8", "replace")
        return sum(1 for block in text.split("\n\n") if block.startswith("KeyPress") and "space)" in block)

    pressed_released = ["shortcut pressed", "shortcut released"]
    cases = [
        ("Ctrl+Shift+Space", [["key", "ctrl+shift+space"]], pressed_released),
        ("held for 1.5 s", [["keydown", "ctrl+shift+space"], ["sleep", "1.5"], ["keyup", "ctrl+shift+space"]],
         pressed_released),
        ("Ctrl let go before Space", [["keydown", "ctrl+shift+space"], ["keyup", "ctrl"], ["keyup", "shift"],
                                      ["keyup", "space"]], pressed_released),
        ("with Num Lock on", [["key", "Num_Lock"], ["key", "ctrl+shift+space"], ["key", "Num_Lock"]],
         pressed_released),
        ("with Caps Lock on", [["key", "Caps_Lock"], ["key", "ctrl+shift+space"], ["key", "Caps_Lock"]],
         pressed_released),
        ("Ctrl+Space", [["key", "ctrl+space"]], []),
        ("Shift+Space", [["key", "shift+space"]], []),
        ("Ctrl+Alt+Shift+Space", [["key", "ctrl+alt+shift+space"]], []),
    ]
    for name, steps, expected in cases:
        mark = probe.out.mark()
        for step in steps:
            if step[0] == "sleep":
                time.sleep(float(step[1]))
            else:
                session.xdotool(*step)
        got = shortcut_events(probe, mark)
        check(got == expected, f"{name}: {got}")
    # The un-grabbed combinations went to the focused window, the grabbed ones never did.
    check(space_presses_seen_by_other() == 3, f"only the three other combinations reached the focused window: "
                                              f"{space_presses_seen_by_other()}")

    # The hold case shows something only when the server repeats held keys.
    session.xdotool("keydown", "a")
    time.sleep(1.5)
    session.xdotool("keyup", "a")
    time.sleep(0.3)
    with open(xev_log.name, "rb") as log:
        repeats = log.read().decode("utf-8", "replace").count("(keysym 0x61, a)") // 2
    print(f"note: a held key repeated {repeats} times on this server", flush=True)

    mark = probe.out.mark()
    probe.send("register")
    got = probe.out.wait(lambda line: line.startswith("register "), mark, timeout=5)
    check(got == "register error shortcut Ctrl+Shift+Space is registered already", f"registering twice: {got!r}")

    # A second program while the first holds the keys.
    other_probe = Probe(session, "--no-tray")
    got = other_probe.out.wait(lambda line: line.startswith("register "), timeout=5)
    check(got == "register error the key combination is already grabbed by another program",
          f"a key combination held by another program: {got!r}")
    mark = probe.out.mark()
    session.xdotool("key", "ctrl+shift+space")
    check(shortcut_events(probe, mark) == pressed_released, "the first program keeps the shortcut")
    other_probe.send("quit")
    other_probe.proc.wait(10)
    xev_log.close()


# ---- dialogs ------------------------------------------------------------------------------


def open_dialog(session, probe, tag, title, text, ok="", cancel=""):
    probe.send("dialog " + tag, title, text, ok, cancel)
    try:
        return session.wait_until(lambda: session.window_by_name(title), f"the dialog {title!r}", timeout=10)
    except RuntimeError:
        check(False, f"the dialog {title!r} appears")
        return None


def click_button(session, window, share):
    """Clicks the dialog's button row at `share` of its width (0.25: left, 0.75: right)."""
    where = session.geometry(window)
    session.xdotool("mousemove", str(where["X"] + int(where["WIDTH"] * share)), str(where["Y"] + where["HEIGHT"] - 14))
    session.xdotool("click", "1")


def answer_of(probe, tag, mark):
    line = probe.out.wait(lambda l: l.startswith(f"dialog {tag} "), mark, timeout=10)
    return None if line is None else line.split()[-1]


def test_dialogs(session, probe):
    question = "로그인하기 전에 이 PC에 저장한 셈이 3개 있습니다.\n내 계정의 셈 보관함으로 옮길까요?"
    cases = [
        # tag, title, ok, cancel, how it is closed, expected answer
        ("move-later", "이 PC 셈 옮기기", "옮기기", "나중에", ("click", 0.25), "false"),
        ("move", "이 PC 셈 옮기기", "옮기기", "나중에", ("click", 0.75), "true"),
        ("install-enter", "다온비 업데이트", "설치", "나중에", ("key", "Return"), "true"),
        ("install-escape", "다온비 업데이트", "설치", "나중에", ("key", "Escape"), "false"),
        ("message", "다온비 업데이트", "", "", ("key", "Return"), "true"),
        ("message-escape", "다온비 업데이트", "", "", ("key", "Escape"), "false"),
    ]
    for tag, title, ok, cancel, (how, what), expected in cases:
        mark = probe.out.mark()
        window = open_dialog(session, probe, tag, title, question, ok, cancel)
        if window is None:
            continue
        time.sleep(0.3)
        session.screenshot("dialog-" + tag)
        check(probe.out.wait(lambda l: l.startswith(f"dialog {tag} "), mark, timeout=0.1) is None,
              f"{tag}: the waiting thread gets no answer while the dialog is open")
        if how == "click":
            click_button(session, window, what)
        else:
            session.xdotool("windowfocus", "--sync", window)
            session.xdotool("key", what)
        got = answer_of(probe, tag, mark)
        check(got == expected, f"{tag}: closing with {how} {what} answers {got}")
        session.wait_until(lambda: not session.window_exists(window), f"the dialog {tag} to go", timeout=5)

    # Two dialogs at once: closing one leaves the other open and waiting.
    mark = probe.out.mark()
    first = open_dialog(session, probe, "first", "첫째 상자", "하나", "설치", "나중에")
    second = open_dialog(session, probe, "second", "둘째 상자", "둘", "설치", "나중에")
    if first and second:
        session.screenshot("two-dialogs")
        session.xdotool("windowfocus", "--sync", second)
        session.xdotool("key", "Escape")
        check(answer_of(probe, "second", mark) == "false", "the second dialog answers on its own")
        time.sleep(0.3)
        check(session.window_exists(first) and not probe.out.wait(lambda l: l.startswith("dialog first "), mark, 0.1),
              "the first dialog stays open and unanswered")
        session.xdotool("windowfocus", "--sync", first)
        session.xdotool("key", "Return")
        check(answer_of(probe, "first", mark) == "true", "the first dialog answers after the second")

    # Asked from the event-loop thread: refused at once, with a line on standard error.
    mark, err_mark = probe.out.mark(), probe.err.mark()
    probe.send("dialog-on-loop")
    check(probe.out.wait("dialog-on-loop false", mark, timeout=5) is not None,
          "a dialog asked for on the event-loop thread answers false at once")
    check(probe.err.wait(lambda l: "event-loop thread" in l, err_mark, timeout=5) is not None,
          "that misuse is written to standard error")
    check(session.window_by_name("loop") is None, "no dialog is shown for it")


# ---- notifications ------------------------------------------------------------------------


def test_notifications(session, probe):
    title = "다온비는 트레이에서 계속 실행됩니다"
    body = "Ctrl+Shift+Space 로 언제든 빠른 찾기를 열 수 있습니다. 끝내려면 트레이 아이콘 메뉴에서 '다온비 종료'를 누르세요."
    marked_body = "세율 <b>변경</b> & 공지"
    for summary, text in [(title, body), ("다온비 알림", marked_body)]:
        mark = probe.out.mark()
        probe.send("notify " + summary, text)
        got = probe.out.wait(lambda l: l.startswith("notify "), mark, timeout=10)
        check(got == "notify ok", f"showing {summary!r}: {got!r}")
    time.sleep(0.5)
    session.screenshot("notifications")
    session.run(["dunstctl", "close-all"], check=False)
    time.sleep(0.3)
    history = json.loads(session.run(["dunstctl", "history"]).stdout)["data"][0]
    shown = {item["summary"]["data"]: item for item in history}
    for summary, text in [(title, body), ("다온비 알림", marked_body)]:
        item = shown.get(summary)
        if not check(item is not None, f"the notification {summary!r} reached the daemon"):
            continue
        # The daemon reads markup; the text must come out as it was written.
        check(html.unescape(item["body"]["data"]) == text, f"its body is the text as written: {item['body']['data']!r}")
        check(item["appname"]["data"] == "다온비", f"it comes from the product: {item['appname']['data']!r}")
        check(item["icon_path"]["data"] == "" and item["default_action_name"]["data"] in ("", "default"),
              "it carries no icon and no action")

    test_hung_service(session, probe)

    # No notification service at all: the request is taken, the failure reported on stderr.
    env = dict(session.env)
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(env["XDG_RUNTIME_DIR"], "no-bus")
    lonely = Probe(session, "--no-tray", env=env)
    lonely.send("notify 제목", "본문")
    got = lonely.out.wait(lambda l: l.startswith("notify "), timeout=30)
    check(got == "notify ok", f"without a notification service the request is still taken: {got!r}")
    failed = lonely.err.wait(lambda l: l.startswith("notification not shown: "), timeout=30)
    check(failed is not None and len(failed) > len("notification not shown: "),
          f"and the failure is reported on standard error: {failed!r}")
    lonely.send("quit")
    lonely.proc.wait(10)


def test_hung_service(session, probe):
    """A service that hangs (stopped) holds no request: each is taken at once, and once the
    service goes on, the notifications reach it in the order they were asked for."""
    order = ["멈춘 동안 첫째", "멈춘 동안 둘째", "멈춘 동안 셋째"]
    os.kill(session.dunst.pid, signal.SIGSTOP)
    try:
        for summary in order:
            mark = probe.out.mark()
            probe.send("notify " + summary, "본문")
            got = probe.out.wait(lambda l: l.startswith("notify "), mark, timeout=3)
            check(got == "notify ok", f"with the service stopped, {summary!r} is taken at once: {got!r}")
    finally:
        os.kill(session.dunst.pid, signal.SIGCONT)

    def arrived():
        session.run(["dunstctl", "close-all"], check=False)
        history = json.loads(session.run(["dunstctl", "history"]).stdout)["data"][0]
        ids = {item["summary"]["data"]: item["id"]["data"] for item in history if item["summary"]["data"] in order}
        return ids if len(ids) == len(order) else None

    try:
        ids = session.wait_until(arrived, "the notifications asked for while the service was stopped", timeout=20)
    except RuntimeError:
        ids = arrived() or {}
    check(sorted(ids, key=ids.get) == order, f"they reach the service in the order asked for: {ids!r}")


def main():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return SKIP
    if not os.access(probe_path(), os.X_OK):
        print("skipped: no facilities probe at " + probe_path())
        return SKIP
    workdir = tempfile.mkdtemp(prefix="qv-facilities-")
    session = None
    try:
        session = Session(workdir)
        probe = Probe(session, "--tag", TAG)
        test_refusals(probe)
        test_tray(session, probe)
        test_shortcut(session, probe, workdir)
        test_dialogs(session, probe)
        test_notifications(session, probe)
        probe.send("quit")
        check(probe.proc.wait(10) == 0, "the probe ends with code 0")
        check_no_criticals(probe, "the probe with its XEmbed icons")
        test_status_notifier(session)
    finally:
        if session:
            session.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed:\n  " + "\n  ".join(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
