#!/usr/bin/env python3
"""The program's tray on desktops that offer none, on those that speak the
StatusNotifierItem protocol and on trays that start after the program, under Xvfb with a
window manager (openbox) and a stand-in for the desktop's side of the session bus
(sni_peer.py: a StatusNotifierWatcher with a tray host, and a notification service that
writes down what it is asked to show). The XEmbed tray is trayer; the menu on it is covered
by the end-to-end scenario of the resident program.

Without a tray, closing the window minimises it, shows no hint, and the window comes back.
With a watcher, the program's item carries the menu's labels in order, Activate and the
menu's "clicked" events do what the tray's left button and menu do, and the item registers
again when the watcher restarts. A watcher that refuses the first registration gets it
again; a tray started after the program takes the icon, and closing follows the trays
there are at the moment. No run logs a GLib critical.

Exit 0 when every check passed, 1 otherwise, 77 when the tools or the program are missing.
"""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import guilib  # noqa: E402
import sni  # noqa: E402
from desktop import send_delete_window  # noqa: E402

TITLE = "다온비"
IDENTIFIER = "com.quorvel.desktop"
HINT_TITLE = "다온비는 트레이에서 계속 실행됩니다"
HINT_BODY = ("Ctrl+Shift+Space 로 언제든 빠른 찾기를 열 수 있습니다. "
             "끝내려면 트레이 아이콘 메뉴에서 '다온비 종료'를 누르세요.")
LABELS = ["다온비 열기", "빠른 찾기 (Ctrl+Shift+Space)", None, "온라인으로 열기", "오프라인 계산기", None,
          "업데이트 확인", "다온비 종료"]
OPEN_ID = LABELS.index("다온비 열기") + 1
QUIT_ID = LABELS.index("다온비 종료") + 1
TRAYER = ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--heighttype", "pixel",
          "--height", "30"]
LOGS = []  # the program's logs of this run


def expected_layout():
    children = []
    for number, label in enumerate(LABELS, start=1):
        shown = {"enabled": True, "visible": True}
        shown.update({"type": "separator"} if label is None else {"label": label})
        children.append([number, shown, []])
    return [0, {"children-display": "submenu"}, children]


def window_state(session, window):
    """The window manager's word on the window: "Normal", "Iconic", or None (withdrawn)."""
    out = session.x("xprop", "-id", str(window), "WM_STATE", check=False)
    match = re.search(r"window state: (\w+)", out)
    return match.group(1) if match else None


def mapped(session, window):
    return session.geometry(window)["map_state"] == "IsViewable"


def hidden(session, window):
    return not mapped(session, window) and window_state(session, window) != "Iconic"


def wait(checks, name, predicate, timeout=15):
    """Waits for `predicate` and records the check; gives its value, or None."""
    try:
        value = guilib.wait_until(name, predicate, timeout=timeout)
        checks.expect(name, True)
        return value
    except AssertionError as error:
        checks.expect(name, False, str(error))
        return None


def xembed_icon(session):
    """The program's XEmbed tray icon as (window, embedded), or None: the window titled like
    the program that carries _XEMBED_INFO, inside a tray or waiting for one as an unmapped
    child of the root window."""
    for window in session.x("xdotool", "search", "--name", "^" + re.escape(TITLE) + "$", check=False).split():
        if "_XEMBED_INFO(" not in session.x("xprop", "-id", window, "_XEMBED_INFO", check=False):
            continue
        tree = session.x("xwininfo", "-tree", "-id", window, check=False)
        at_top = re.search(r"Parent window id: 0x[0-9a-f]+ \(the root window\)", tree) is not None
        return int(window), not at_top and mapped(session, window)
    return None


def waiting_icon(session):
    found = xembed_icon(session)
    return found[0] if found and not found[1] else None


def embedded_icon(session):
    found = xembed_icon(session)
    return found[0] if found and found[1] else None


def start_program(session, binary, env, log):
    LOGS.append(log)
    program = session.start(binary, env, log)
    windows = guilib.wait_until(f"a window titled {TITLE}", lambda: session.windows_named(TITLE), timeout=60)
    return program, windows[0]


def hints(peer):
    return [n for n in peer.events("notify") if n["summary"] == HINT_TITLE]


def marker(session):
    return os.path.join(session.data_home, IDENTIFIER, "once-tray-hint")


def second_start(session, binary, env):
    try:
        return subprocess.run([binary], env=env, capture_output=True, timeout=60).returncode
    except subprocess.TimeoutExpired:
        return "timed out"


def check_without_tray(checks, session, binary, env):
    peer = sni.Peer(env, watcher=False, notifications=True)
    program, window = start_program(session, binary, env, "no-tray.log")
    try:
        # Having found no watcher, the program waits for an XEmbed tray.
        wait(checks, "without any tray the icon waits for an XEmbed tray", lambda: waiting_icon(session))
        send_delete_window(session.display, window)
        wait(checks, "without a tray closing minimises the window",
             lambda: window_state(session, window) == "Iconic" and not mapped(session, window))
        checks.expect("the program keeps running", program.poll() is None, f"ended with {program.poll()}")
        time.sleep(1.5)
        checks.equal("no tray hint is shown", hints(peer), [])
        checks.expect("and no hint marker is written", not os.path.exists(marker(session)), marker(session))

        checks.equal("a second start ends with code 0", second_start(session, binary, env), 0)
        wait(checks, "and brings the minimised window back",
             lambda: window_state(session, window) == "Normal" and mapped(session, window))
        send_delete_window(session.display, window)
        wait(checks, "closing again minimises again", lambda: window_state(session, window) == "Iconic")
        checks.equal("still without a hint", hints(peer), [])
    finally:
        program.terminate()
        program.wait(10)
        peer.stop()


def check_properties(checks, item):
    properties = item.properties()
    pixmaps = properties.pop("IconPixmap", None)
    checks.equal("the item's properties", properties, {
        "Category": "ApplicationStatus", "Id": "main", "Title": TITLE, "Status": "Active", "WindowId": 0,
        "IconName": "", "OverlayIconName": "", "OverlayIconPixmap": [], "AttentionIconName": "",
        "AttentionIconPixmap": [], "AttentionMovieName": "", "ToolTip": ["", [], TITLE, ""], "ItemIsMenu": False,
        "Menu": properties.get("Menu")})
    checks.expect("the item names its menu", isinstance(properties.get("Menu"), str) and properties["Menu"] != "/",
                  f"{properties.get('Menu')!r}")
    shape = [(w, h, len(data)) for w, h, data in pixmaps or []]
    checks.equal("the icon is the application's, as one 32 x 32 ARGB pixmap", shape, [(32, 32, 32 * 32 * 4)])
    if shape == [(32, 32, 4096)]:
        alphas = pixmaps[0][2][0::4]
        checks.expect("the pixmap has opaque pixels", max(alphas) == 255, f"alphas up to {max(alphas)}")


def check_with_watcher(checks, session, binary, env):
    peer = sni.Peer(env, watcher=True, notifications=True)
    program, window = start_program(session, binary, env, "sni.log")
    try:
        registration = peer.wait(lambda m: m.get("event") == "registered", 20, "the item to register")
        item = sni.Item(peer, registration)
        check_properties(checks, item)
        # Some watchers keep only the sender's bus name; their hosts look at the default path.
        by_name = sni.Item(peer, {"service": registration["sender"], "sender": registration["sender"]})
        try:
            checks.equal("the item answers at the default path", by_name.properties(), item.properties())
        except sni.PeerError as error:
            checks.expect("the item answers at the default path", False, str(error))
        checks.equal("the menu's layout, every label in order", item.layout(), [1, expected_layout()])

        send_delete_window(session.display, window)
        wait(checks, "with a tray closing hides the window", lambda: hidden(session, window))
        wait(checks, "the first close shows the tray hint", lambda: hints(peer))
        checks.equal("the hint's text", [(n["app"], n["body"]) for n in hints(peer)], [(TITLE, HINT_BODY)])
        with open(marker(session), "rb") as f:
            checks.equal("the hint's marker", f.read(), b"1")

        item.activate()
        wait(checks, "Activate shows the window", lambda: mapped(session, window))
        send_delete_window(session.display, window)
        wait(checks, "closing hides it again", lambda: not mapped(session, window))
        time.sleep(1)
        checks.equal("the second close shows no hint", len(hints(peer)), 1)

        checks.equal("a click on 다온비 열기 is taken", item.click(OPEN_ID), None)
        wait(checks, "다온비 열기 shows the window", lambda: mapped(session, window))
        checks.expect("a click on no entry is refused", item.click(len(LABELS) + 1) is not None)

        peer.restart_watcher()
        wait(checks, "the item registers again with a restarted watcher",
             lambda: len(peer.events("registered")) == 2)
        again = sni.Item(peer, peer.events("registered")[-1])
        checks.equal("the same item answers", again.properties()["Title"], TITLE)
        # Meanwhile the icon waited for an XEmbed tray; the watcher's host takes it back.
        wait(checks, "the restarted watcher's host shows the icon alone", lambda: xembed_icon(session) is None)
        send_delete_window(session.display, window)
        wait(checks, "closing still hides the window", lambda: hidden(session, window))

        again.click(QUIT_ID)  # the program may end before it answers
        try:
            code = program.wait(15)
        except subprocess.TimeoutExpired:
            code = "still running"
        checks.equal("다온비 종료 ends the program with code 0", code, 0)
    finally:
        if program.poll() is None:
            program.terminate()
            program.wait(10)
        peer.stop()


def click(session, window, button=1):
    session.x("xdotool", "mousemove", "--window", str(window), "5", "5", "click", str(button))


def check_tray_later(checks, session, binary, env):
    """No watcher; trayer starts after the program, ends, and starts again."""
    if os.path.exists(marker(session)):
        os.remove(marker(session))
    peer = sni.Peer(env, watcher=False, notifications=True)
    program, window = start_program(session, binary, env, "tray-later.log")
    trays = []
    try:
        wait(checks, "before any tray runs the icon waits for one", lambda: waiting_icon(session))
        trays.append(session.start("trayer", env, "trayer-1.log", TRAYER))
        icon = wait(checks, "a tray started after the program takes the icon", lambda: embedded_icon(session))
        session.screenshot("tray-later.png")
        send_delete_window(session.display, window)
        wait(checks, "with the late tray closing hides the window", lambda: hidden(session, window))
        wait(checks, "and shows the tray hint", lambda: hints(peer))
        if icon:
            click(session, icon)
            wait(checks, "a left click on the late icon shows the window", lambda: mapped(session, window))

        trays[0].terminate()
        trays[0].wait(10)
        # The program drops the plug the tray had and waits with a new one.
        wait(checks, "once the tray has ended the icon waits again",
             lambda: waiting_icon(session) and not (icon and session.x("xwininfo", "-id", str(icon), check=False)))
        send_delete_window(session.display, window)
        wait(checks, "with the tray gone closing minimises the window", lambda: window_state(session, window) == "Iconic")

        checks.equal("a second start ends with code 0", second_start(session, binary, env), 0)
        wait(checks, "and brings the window back", lambda: window_state(session, window) == "Normal")
        trays.append(session.start("trayer", env, "trayer-2.log", TRAYER))
        wait(checks, "the next tray takes the icon", lambda: embedded_icon(session))
        send_delete_window(session.display, window)
        wait(checks, "and closing hides the window again", lambda: hidden(session, window))
        checks.equal("one tray hint in all", len(hints(peer)), 1)
    finally:
        program.terminate()
        program.wait(10)
        for tray in trays:
            if tray.poll() is None:
                tray.terminate()
                tray.wait(10)
        peer.stop()


def check_refusing_watcher(checks, session, binary, env):
    """Each start of the watcher refuses the first registration, as one does that owns its
    name before its object is there; then the watcher leaves."""
    peer = sni.Peer(env, watcher=True, notifications=False, refusals=1)
    program, window = start_program(session, binary, env, "refusing.log")
    try:
        wait(checks, "the watcher refuses the first registration", lambda: peer.events("refused"), timeout=20)
        wait(checks, "the refused registration is asked again", lambda: peer.events("registered"), timeout=20)
        checks.expect("the refusal is logged",
                      "the StatusNotifierWatcher did not take the icon, asking again: "
                      "GDBus.Error:org.freedesktop.DBus.Error.UnknownObject" in session.read_log("refusing.log"),
                      session.read_log("refusing.log")[-2000:])
        # Meanwhile the icon waited for an XEmbed tray; the watcher's host takes it.
        wait(checks, "once taken the item is the only icon", lambda: xembed_icon(session) is None)
        send_delete_window(session.display, window)
        wait(checks, "closing hides the window", lambda: hidden(session, window))

        peer.restart_watcher()
        if not wait(checks, "a new owner of the watcher's name is asked again after its refusal",
                    lambda: len(peer.events("refused")) == 2 and len(peer.events("registered")) == 2, timeout=20):
            return
        wait(checks, "and it shows the item", lambda: xembed_icon(session) is None)
        sni.Item(peer, peer.events("registered")[-1]).activate()
        wait(checks, "Activate on the item shows the window", lambda: mapped(session, window))
        send_delete_window(session.display, window)
        wait(checks, "closing hides it", lambda: hidden(session, window))

        sni.Item(peer, peer.events("registered")[-1]).activate()
        wait(checks, "the window is shown again", lambda: mapped(session, window))
        peer.stop_watcher()
        wait(checks, "once the watcher has left the icon waits for an XEmbed tray", lambda: waiting_icon(session))
        send_delete_window(session.display, window)
        wait(checks, "and closing minimises the window", lambda: window_state(session, window) == "Iconic")
    finally:
        program.terminate()
        program.wait(10)
        peer.stop()


def check_logs(checks, session):
    """GLib's criticals point at a misuse of GTK or GDK (a tray plug realized twice shows as
    Gdk-CRITICAL gdk_window_thaw_toplevel_updates)."""
    for log in LOGS:
        found = [line for line in session.read_log(log).splitlines() if re.search(r"-CRITICAL \*\*", line)]
        checks.equal(f"{log} holds no GLib criticals", found, [])


def main():
    binary = guilib.require_environment()
    for program in ("openbox", "xprop", "trayer"):
        if shutil.which(program) is None:
            guilib.skip(f"{program} is not installed")
    if not sni.available():
        guilib.skip(f"{sni.SYSTEM_PYTHON} has no Gio bindings")
    checks = guilib.Checks()
    with guilib.Session("tray") as session:
        env = session.base_env()
        env["QUORVEL_OFFLINE"] = "1"
        session.start("openbox", env, "openbox.log")
        guilib.wait_until("the window manager", lambda: "window id #" in
                          session.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False))
        try:
            check_without_tray(checks, session, binary, env)
            check_with_watcher(checks, session, binary, env)
            check_refusing_watcher(checks, session, binary, env)
            check_tray_later(checks, session, binary, env)
            session.screenshot("test_tray.png")
        except Exception as error:
            checks.expect("the test ran to its end", False, f"{type(error).__name__}: {error}")
        finally:
            check_logs(checks, session)
            if checks.failed:
                for log in LOGS:
                    print(f"---- {log} ----")
                    print(session.read_log(log)[-4000:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
