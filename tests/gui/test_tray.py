#!/usr/bin/env python3
"""The program's tray on desktops that offer none and on those that speak the
StatusNotifierItem protocol, under Xvfb with a window manager (openbox) and a stand-in for
the desktop's side of the session bus (sni_peer.py: a StatusNotifierWatcher with a tray
host, and a notification service that writes down what it is asked to show). The XEmbed
tray (trayer) is covered by the end-to-end scenario of the resident program.

Without a tray, closing the window minimises it, shows no hint, and the window comes back.
With a watcher, the program's item carries the menu's labels in order, Activate and the
menu's "clicked" events do what the tray's left button and menu do, and the item registers
again when the watcher restarts.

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


def wait(checks, name, predicate, timeout=15):
    try:
        guilib.wait_until(name, predicate, timeout=timeout)
        checks.expect(name, True)
        return True
    except AssertionError as error:
        checks.expect(name, False, str(error))
        return False


def start_program(session, binary, env, log):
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
        time.sleep(2)  # the program has looked for a tray by now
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
        checks.equal("the menu's layout, every label in order", item.layout(), [1, expected_layout()])

        send_delete_window(session.display, window)
        wait(checks, "with a tray closing hides the window",
             lambda: not mapped(session, window) and window_state(session, window) != "Iconic")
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
        send_delete_window(session.display, window)
        wait(checks, "closing still hides the window", lambda: not mapped(session, window)
             and window_state(session, window) != "Iconic")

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


def main():
    binary = guilib.require_environment()
    for program in ("openbox", "xprop"):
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
            session.screenshot("test_tray.png")
        except Exception as error:
            checks.expect("the test ran to its end", False, f"{type(error).__name__}: {error}")
        finally:
            if checks.failed:
                for log in ("no-tray.log", "sni.log"):
                    print(f"---- {log} ----")
                    print(session.read_log(log)[-4000:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
