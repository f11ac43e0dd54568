#!/usr/bin/env python3
"""The real program under Xvfb: its window, the bundle page, the command bridge, the
window's handling of dialogs, permissions, foreign links and new windows, and a second
start that hands over to the running one.

Exit 0 when every check passed, 1 otherwise, 77 when the tools or the program are missing.
"""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guilib  # noqa: E402

TITLE = "다온비"
IDENTIFIER = "com.quorvel.desktop"
BUNDLE = "qvapp://localhost/"


def install_url_recorder(session):
    """Makes a stand-in system browser and mail program the default for http, https and
    mailto in the session's home: it appends each address it is started with to a file."""
    record = session.log_path("opened.txt")
    script = session.log_path("recorder.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    os.chmod(script, 0o755)
    apps = os.path.join(session.data_home, "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "qv-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n")
    config = os.path.join(session.home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for scheme in ("http", "https", "mailto"):
            f.write(f"x-scheme-handler/{scheme}=qv-test-browser.desktop\n")
    return record


def opened_addresses(record):
    try:
        with open(record) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def js(value):
    return json.dumps(value, ensure_ascii=False)


def invoke(name, args=None):
    return f"hostBridge.invoke({js(name)}" + (f", {js(args)})" if args is not None else ")")


def plant_store(session):
    data_dir = os.path.join(session.data_home, IDENTIFIER)
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "local.json"), "w", encoding="utf-8") as f:
        f.write(js({"version": 1, "seq": 7, "saved": [{"id": "L7", "calcId": "salary", "name": "월급", "v": {}}],
                    "trash": [], "acts": []}))


def check_page(checks, page, session):
    checks.equal("the window shows the bundle's desktop page", page.value("location.href"), BUNDLE + "index.html")
    guilib.wait_until("the page to finish loading", lambda: page.value("document.readyState") == "complete")

    # The store planted before the start, as the offline page got it from the host.
    saved = page.value("API.get('/api/me').then(r => r.user.saved.map(s => s.id))")
    checks.equal("the page's load calls reached the host (it shows the stored calculation)", saved, ["L7"])

    shown = page.value("[...document.querySelectorAll('.desktopDl')].map(e => getComputedStyle(e).display)")
    checks.expect("the page has download links to hide", len(shown) > 0, f"found {shown!r}")
    checks.expect("every desktopDl element is hidden", all(d == "none" for d in shown), f"displays {shown!r}")

    # The bundle scheme's answers as the page sees them.
    answer = page.value("fetch('/shared/favicon.svg?x=1#y').then(r => [r.status, r.headers.get('content-type'),"
                        " r.headers.get('access-control-allow-origin'), r.headers.get('content-security-policy')])")
    checks.equal("an asset answers with its type and the start origin, without a policy",
                 answer, [200, "image/svg+xml", "qvapp://localhost", None])
    policy = page.value("fetch('/no/such/route').then(r => [r.headers.get('content-type'),"
                        " r.headers.get('content-security-policy') || ''])")
    checks.expect("a route of the page answers the desktop page with its policy",
                  policy[0] == "text/html" and re.search(r"script-src 'self' 'sha256-", policy[1]) is not None,
                  f"got {policy!r}")


def check_bridge(checks, page, session):
    data_dir = os.path.join(session.data_home, IDENTIFIER)
    passes = [
        ("load_local answers the stored text or null", invoke("load_local"), lambda v: v is None or isinstance(v, str)),
        ("the app's identifier", invoke("fw:app|identifier"), lambda v: v == IDENTIFIER),
        ("the app's name", invoke("fw:app|name"), lambda v: v == TITLE),
        ("the app's version", invoke("fw:app|version"), lambda v: v == "0.1.5"),
        ("the window's title", invoke("fw:window|title"), lambda v: v == TITLE),
        ("the window's inner size", invoke("fw:window|inner_size"), lambda v: v == {"width": 1280, "height": 860}),
        ("the window is visible", invoke("fw:window|is_visible"), lambda v: v is True),
        ("the window is resizable and decorated",
         "Promise.all([" + invoke("fw:window|is_resizable") + ", " + invoke("fw:window|is_decorated") + "])",
         lambda v: v == [True, True]),
        ("the windows are listed", invoke("fw:window|get_all_windows"), lambda v: v == ["main"]),
        ("a monitor is listed", invoke("fw:window|available_monitors"),
         lambda v: isinstance(v, list) and len(v) >= 1 and v[0]["size"]["width"] > 0),
        ("path join", invoke("fw:path|join", {"paths": ["a", "", "b/../c/"]}), lambda v: v == "a/c/"),
        ("path normalize", invoke("fw:path|normalize", {"path": "/a//b/./c/.."}), lambda v: v == "/a/b"),
        ("path normalize above the root", invoke("fw:path|normalize", {"path": "/../x"}), lambda v: v == "/x"),
        ("path normalize a relative climb", invoke("fw:path|normalize", {"path": "../a/../../b"}),
         lambda v: v == "../../b"),
        ("path resolve", invoke("fw:path|resolve", {"paths": ["/a", "b", "../c", "."]}), lambda v: v == "/a/c"),
        ("path dirname", invoke("fw:path|dirname", {"path": "/a/b/c/"}), lambda v: v == "/a/b"),
        ("path dirname of a name", invoke("fw:path|dirname", {"path": "file"}), lambda v: v == "."),
        ("path basename", invoke("fw:path|basename", {"path": "/a/b.txt", "ext": ".txt"}), lambda v: v == "b"),
        ("path extname", invoke("fw:path|extname", {"path": "x/archive.tar.gz"}), lambda v: v == ".gz"),
        ("path extname of a hidden file", invoke("fw:path|extname", {"path": "/home/.profile"}), lambda v: v == ""),
        ("path is_absolute",
         "Promise.all([" + invoke("fw:path|is_absolute", {"path": "/x"}) + ", "
         + invoke("fw:path|is_absolute", {"path": "x"}) + "])", lambda v: v == [True, False]),
        ("the application-data folder", invoke("fw:path|resolve_directory", {"directory": "app_data"}),
         lambda v: v == data_dir),
    ]
    for name, expression, accept in passes:
        outcome = page.evaluate(expression)
        checks.expect(f"bridge: {name}", outcome.get("ok") and accept(outcome.get("value")), f"got {outcome!r}")

    # Stores whose text needs every kind of escape on the way, one of them longer than what
    # the bridge reads at first, reach local.json byte for byte and come back unchanged; so do
    # stores of exactly the size limit, one of Hangul and one of reverse solidi (whose call
    # is twice its size, more than the bridge makes room for at once). The page makes the long
    # ones itself: the inspector takes no message that large.
    stores = [
        ("a store with every escape",
         js(json.dumps({"memo": "\"\\/\b\f\n\r\t\u0001\u007f\u2028 다온비 😀"}, ensure_ascii=False))),
        ("the largest store of Hangul", "JSON.stringify({memo: '가'.repeat((8388608 - 11) / 3)})"),
        ("the largest store of reverse solidi", "JSON.stringify('\\\\'.repeat(8388608 / 2 - 1))"),
        ("a long store", "JSON.stringify({saved: Array(6000).fill({name: '연봉 \"실수령액\"', memo: '줄\\n바꿈 😀'})}, null, 1)"),
    ]
    sizes = {}
    for name, make in stores:
        outcome = page.evaluate(
            f"(async () => {{ const text = {make}; await hostBridge.invoke('save_local', {{data: text}});"
            " const back = await hostBridge.invoke('load_local'); const bytes = new TextEncoder().encode(text);"
            " const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));"
            " return {same: back === text, size: bytes.length,"
            " hash: Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('')}; })()")
        value = outcome.get("value") or {}
        sizes[name] = value.get("size")
        checks.expect(f"bridge: {name} comes back unchanged", outcome.get("ok") and value.get("same"), f"got {outcome!r}")
        with open(os.path.join(data_dir, "local.json"), "rb") as stored:
            checks.equal(f"bridge: {name} is stored byte for byte", hashlib.sha256(stored.read()).hexdigest(),
                         value.get("hash"))
    checks.expect("bridge: the long store is longer than the first read", (sizes["a long store"] or 0) > 256 * 1024,
                  f"got {sizes['a long store']}")
    checks.equal("bridge: the largest stores are at the limit",
                 [sizes["the largest store of Hangul"], sizes["the largest store of reverse solidi"]], [8388608] * 2)

    refusals = [
        ("a command of no one", invoke("Load_Local"), "command Load_Local not found"),
        ("save_local with a lone surrogate", invoke("save_local", {"data": "\ud800"}), "got raw bytes"),
        ("save_local without data", invoke("save_local", {}), "`data`"),
        ("save_local with a number", invoke("save_local", {"data": 5}), "`data`"),
        ("a state-changing window command", invoke("fw:window|set_title", {"title": "x"}), "not allowed"),
        ("a dialog command", invoke("fw:dialog|message", {"message": "x"}), "not allowed"),
        ("the opener", invoke("fw:opener|open_url", {"url": "https://example.org/"}), "not allowed"),
        ("a path command without its argument", invoke("fw:path|basename", {}), "path"),
    ]
    for name, expression, fragment in refusals:
        outcome = page.evaluate(expression)
        error = outcome.get("error")
        checks.expect(f"bridge refuses {name}", not outcome.get("ok") and isinstance(error, str) and fragment in error,
                      f"got {outcome!r}")

    # A call without the process key: dropped, the page's fetch fails, a line on stderr.
    outcome = page.evaluate("fetch('ipc://localhost/load_local', {method: 'POST', body: '{}'})")
    checks.expect("a call without the key fails in the page", not outcome.get("ok"), f"got {outcome!r}")
    dropped = True
    try:
        guilib.wait_until("the dropped-call line", lambda: "bridge: dropped a call without the process key"
                          in session.read_log("first.log"), timeout=10)
    except AssertionError:
        dropped = False
    checks.expect("a call without the key is reported on standard error", dropped)


def check_window_policy(checks, page, session, record):
    checks.equal("alert shows nothing", page.value("alert('x') === undefined"), True)
    checks.equal("confirm answers no", page.value("confirm('x')"), False)
    checks.equal("prompt answers nothing", page.value("prompt('x')"), None)
    checks.equal("notification permission is denied", page.value("Notification.requestPermission()"), "denied")

    before = len(session.windows_named(TITLE))
    page.value("(window.open('https://example.org/new-window'), true)")
    page.value("(() => { const a = document.createElement('a'); a.href = 'mailto:someone@example.org';"
               " a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove(); return true; })()")
    page.value("(location.href = 'https://example.org/elsewhere', true)")
    wanted = ["https://example.org/new-window", "mailto:someone@example.org", "https://example.org/elsewhere"]
    try:
        guilib.wait_until("the system browser to get the addresses",
                          lambda: all(a in opened_addresses(record) for a in wanted), timeout=20)
    except AssertionError:
        pass
    opened = opened_addresses(record)
    checks.expect("new windows and foreign links go to the system browser", all(a in opened for a in wanted),
                  f"opened {opened!r}")
    time.sleep(1)
    checks.equal("the window stays on its page", page.value("location.href"), BUNDLE + "index.html")
    checks.equal("no second window opens", len(session.windows_named(TITLE)), before)
    checks.expect("the page opened nothing else", len(opened) == len(wanted), f"opened {opened!r}")


def check_second_start(checks, session, binary, env, window, first):
    root = int(re.search(r"Window id: (0x[0-9a-f]+)", session.x("xwininfo", "-root")).group(1), 16)
    session.x("xdotool", "windowfocus", "--sync", str(root), check=False)
    checks.expect("the focus left the window before the second start", session.focused_window() != window,
                  f"focus on {session.focused_window()}")

    second_env = {k: v for k, v in env.items() if k != "WEBKIT_INSPECTOR_HTTP_SERVER"}
    started = time.monotonic()
    try:
        second = subprocess.run([binary, "--ignored", "https://example.org/arg"], env=second_env, cwd="/",
                                capture_output=True, timeout=60)
        code = second.returncode
    except subprocess.TimeoutExpired:
        code = "timed out"
    checks.equal("a second start ends with code 0", code, 0)
    print(f"     (the second start took {time.monotonic() - started:.2f} s)")
    focused = True
    try:
        guilib.wait_until("the first window to take the focus", lambda: session.focused_window() == window, timeout=15)
    except AssertionError:
        focused = False
    checks.expect("the second start brings the first window forward", focused, f"focus on {session.focused_window()}")
    checks.equal("the first window is still mapped", session.geometry(window)["map_state"], "IsViewable")
    checks.expect("the first instance still runs", first.poll() is None, f"ended with {first.poll()}")
    checks.equal("still one window", len(session.windows_named(TITLE)), 1)


def check_stale_socket(checks, session, binary, env, first):
    """A running instance that died without cleaning up leaves its socket file; the next
    start takes over instead of waiting for it."""
    socket_file = os.path.join(session.runtime_dir, IDENTIFIER + ".sock")
    checks.expect("the running instance listens in the runtime folder", os.path.exists(socket_file), socket_file)
    os.kill(first.pid, signal.SIGKILL)
    first.wait(timeout=10)
    checks.expect("a killed instance leaves its socket file", os.path.exists(socket_file))
    guilib.wait_until("the killed instance's window to go", lambda: not session.windows_named(TITLE), timeout=15)
    quiet_env = {k: v for k, v in env.items() if k != "WEBKIT_INSPECTOR_HTTP_SERVER"}
    again = session.start(binary, quiet_env, "again.log")
    appeared = True
    try:
        guilib.wait_until("the new instance's window", lambda: len(session.windows_named(TITLE)) == 1, timeout=60)
    except AssertionError:
        appeared = False
    checks.expect("a start after a killed instance shows its window", appeared and again.poll() is None,
                  session.read_log("again.log")[-2000:])
    try:
        code = subprocess.run([binary], env=quiet_env, capture_output=True, timeout=60).returncode
    except subprocess.TimeoutExpired:
        code = "timed out"
    checks.equal("and it answers the next start", code, 0)
    checks.expect("the new instance keeps running", again.poll() is None, f"ended with {again.poll()}")


def main():
    binary = guilib.require_environment()
    checks = guilib.Checks()
    with guilib.Session("window") as session:
        record = install_url_recorder(session)
        port = guilib.free_port()
        env = session.base_env()
        env["QUORVEL_OFFLINE"] = "1"
        env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{port}"
        plant_store(session)
        first = session.start(binary, env, "first.log")
        try:
            windows = guilib.wait_until(f"a window titled {TITLE}", lambda: session.windows_named(TITLE), timeout=60)
            checks.equal("one window titled 다온비", len(windows), 1)
            window = windows[0]
            size = session.geometry(window)
            checks.equal("the window's inner area is 1280x860", (size["width"], size["height"]), (1280, 860))

            page = guilib.Inspector(port, BUNDLE)
            try:
                check_page(checks, page, session)
                check_bridge(checks, page, session)
                check_window_policy(checks, page, session, record)
                session.screenshot("test_window.png")
            finally:
                page.close()
            check_second_start(checks, session, binary, env, window, first)
            check_stale_socket(checks, session, binary, env, first)
        except Exception as error:
            checks.expect("the test ran to its end", False, f"{type(error).__name__}: {error}")
        finally:
            log = session.read_log("first.log")
            if checks.failed:
                print("---- the program's output ----")
                print(log[-6000:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
