#!/usr/bin/env python3
"""A second start brings the running window forward with the token its launcher gave it.

On X11 the running window takes the time of the user's action from the second start's
startup-notification id, whichever variable brought it. Under a Wayland compositor
with activation (sway, headless) the running window takes the focus from the program the
user was in: with a token, also after it was closed, and not without one.

Exit 0 when every check passed, 1 otherwise, 77 when the tools or the program are missing.
"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guilib  # noqa: E402
import wayland  # noqa: E402

TITLE = "다온비"
# How long a start that must change nothing is given to change it anyway.
SETTLE = 3.0


def second_start(checks, binary, env, label, tokens):
    env = {k: v for k, v in env.items() if k not in ("XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID")}
    env.update(tokens)
    try:
        code = subprocess.run([binary], env=env, cwd="/", capture_output=True, timeout=60).returncode
    except subprocess.TimeoutExpired:
        code = "timed out"
    checks.equal(f"{label}: the second start ends with code 0", code, 0)


def user_time(session, window):
    """The time of the user's last action in the window that GTK gives the window manager:
    on the toplevel, or on the window that the toplevel names for it."""
    out = session.x("xprop", "-id", str(window), "_NET_WM_USER_TIME", "_NET_WM_USER_TIME_WINDOW", check=False)
    named = re.search(r"_NET_WM_USER_TIME_WINDOW\(WINDOW\): window id # (0x[0-9a-f]+)", out)
    if "_NET_WM_USER_TIME(CARDINAL)" not in out and named:
        out = session.x("xprop", "-id", named.group(1), "_NET_WM_USER_TIME", check=False)
    found = re.search(r"_NET_WM_USER_TIME\(CARDINAL\) = (\d+)", out)
    return int(found.group(1)) if found else None


def check_x11(checks, session, binary, env):
    first = session.start(binary, env, "x11.log")
    window = guilib.wait_until(f"a window titled {TITLE}", lambda: session.windows_named(TITLE), timeout=60)[0]
    before = user_time(session, window)
    # GTK keeps the latest time it was given, so these count up, as a launcher's do.
    base = (before or 0) + 100_000
    starts = [
        ("a launcher's startup id", {"DESKTOP_STARTUP_ID": f"qv-launcher-1-host-quorvel-0_TIME{base + 1}"}, base + 1),
        ("an activation token", {"XDG_ACTIVATION_TOKEN": f"qv-token-2_TIME{base + 2}"}, base + 2),
        ("both, the activation token first",
         {"XDG_ACTIVATION_TOKEN": f"qv-token-3_TIME{base + 3}", "DESKTOP_STARTUP_ID": f"qv-launcher-3_TIME{base + 30}"},
         base + 3),
        ("a Korean program name in the id", {"DESKTOP_STARTUP_ID": f"다온비-4_TIME{base + 4}"}, base + 4),
        ("a token with a control character is no token", {"XDG_ACTIVATION_TOKEN": f"qv-token\x1b_TIME{base + 5}"}, None),
        ("no token", {}, None),
    ]
    expected = before
    for label, tokens, arrives in starts:
        second_start(checks, binary, env, f"x11, {label}", tokens)
        if arrives is None:
            time.sleep(SETTLE)
        else:
            expected = arrives
            try:
                guilib.wait_until("the start's time on the window", lambda: user_time(session, window) == expected,
                                  timeout=15)
            except AssertionError:
                pass
        checks.equal(f"x11, {label}: the window carries the start's time", user_time(session, window), expected)
    checks.expect("x11: the first instance still runs", first.poll() is None, f"ended with {first.poll()}")
    first.terminate()
    first.wait(timeout=10)


def wait_for_focus(compositor, pid, timeout=30):
    try:
        guilib.wait_until(f"the focus on process {pid}", lambda: compositor.focused_pid() == pid, timeout=timeout)
    except AssertionError:
        pass
    return compositor.focused_pid()


def check_wayland(checks, session, binary, env):
    with wayland.Sway(session) as compositor:
        app_env = compositor.client_env(env)
        first = session.start(binary, app_env, "wayland.log")
        checks.equal("wayland: the window shows with the focus", wait_for_focus(compositor, first.pid, 60), first.pid)
        other = session.start("foot", compositor.client_env(session.base_env()), "foot.log", args=["sleep", "600"])
        checks.equal("wayland: another program takes the focus", wait_for_focus(compositor, other.pid), other.pid)

        second_start(checks, binary, app_env, "wayland, no token", {})
        time.sleep(SETTLE)
        checks.equal("wayland, no token: the focus stays with the other program", compositor.focused_pid(), other.pid)

        second_start(checks, binary, app_env, "wayland, an activation token",
                     {"XDG_ACTIVATION_TOKEN": compositor.activation_token()})
        checks.equal("wayland, an activation token: the window takes the focus",
                     wait_for_focus(compositor, first.pid), first.pid)

        # Closed: with no tray on this desktop the window is minimised, and comes back.
        compositor.command(f"[pid={other.pid}] focus")
        compositor.command(f"[pid={first.pid}] kill")
        time.sleep(SETTLE)
        checks.expect("wayland: closing the window leaves the program running", first.poll() is None,
                      f"ended with {first.poll()}")
        checks.equal("wayland: the focus is with the other program", compositor.focused_pid(), other.pid)
        second_start(checks, binary, app_env, "wayland, closed, a launcher's startup id",
                     {"DESKTOP_STARTUP_ID": compositor.activation_token()})
        checks.equal("wayland, closed, a launcher's startup id: the window takes the focus",
                     wait_for_focus(compositor, first.pid), first.pid)
        checks.equal("wayland: one window of the program", [p for p in compositor.views() if p == first.pid],
                     [first.pid])


def main():
    binary = guilib.require_environment()
    for program in ("xprop", *wayland.NEEDED_PROGRAMS) + (("setpriv",) if os.geteuid() == 0 else ()):
        if shutil.which(program) is None:
            guilib.skip(f"{program} is not installed")
    checks = guilib.Checks()
    with guilib.Session("activation") as session:
        env = session.base_env()
        env["QUORVEL_OFFLINE"] = "1"
        for part, log in ((check_x11, "x11.log"), (check_wayland, "wayland.log")):
            try:
                part(checks, session, binary, env)
            except Exception as error:
                checks.expect(f"{part.__name__} ran to its end", False, f"{type(error).__name__}: {error}")
            if checks.failed:
                print(f"---- {log} ----")
                print(session.read_log(log)[-4000:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
