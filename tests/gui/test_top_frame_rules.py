#!/usr/bin/env python3
"""The compiled top-frame rules that starts keep in the engine's rule store, seen from the
store's folder and from the window. A first start compiles the window's rules; a later
start with the same rules loads the kept list (its file stays as it was); changed rules
are compiled anew and the lists of earlier rules (an older naming included) are removed;
a kept list or note that is damaged, or a list that the engine refuses, is compiled
anew. After every start the guard is the engine's: a top-frame load outside the window's
hosts is held back before any request and goes to the navigation filter, while a frame
of another host loads in place and the filter is asked about nothing else.

Driven through tests/window_probe (one window on the GTK backend with the hosts it is
given) against a local HTTP server, and once through the real program.

Exit 0 when every check passed, 1 otherwise, 77 when the tools or the programs are missing.
"""

import hashlib
import http.server
import itertools
import json
import os
import re
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guilib  # noqa: E402

PROBE_ID = "com.quorvel.desktop.window-probe"
PROGRAM_ID = "com.quorvel.desktop"
# The names of window "main"'s lists in the store begin so ("main" in hex).
BASE = "top-frame-6d61696e"
LIST = re.compile("ContentRuleList-" + BASE + "-[0-9a-f]{64}")
NOTE = BASE + ".kept"
UNGUARDED = "cannot hold back top-frame loads"
TAGS = itertools.count(1)


class Server:
    """Answers every GET with a small page and writes down the address asked for."""

    def __init__(self):
        requests = self.requests = []
        lock = self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with lock:
                    requests.append(f"http://{self.headers.get('Host')}{self.path}")
                body = b"<!doctype html><title>page</title><p>page</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def probe_path():
    return os.path.join(os.environ.get("QV_BINARY_DIR", "build"), "tests", "window_probe")


def rules_dir(session, identifier):
    return os.path.join(session.home, ".cache", identifier, "webview", "rules")


def listing(folder):
    """Every file of the store's folder: name -> (inode, modification time, SHA-256)."""
    files = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        status = os.stat(path)
        files[name] = (status.st_ino, status.st_mtime_ns, digest)
    return files


def kept_list(files):
    """The name of the one kept list when the folder holds just it and its note, else None."""
    lists = [name for name in files if LIST.fullmatch(name)]
    return lists[0] if len(lists) == 1 and sorted(files) == sorted(lists + [NOTE]) else None


def note_for(folder, name):
    """The note that vouches for the list file `name` as it is: its name in the store and
    the file's SHA-256."""
    with open(os.path.join(folder, name), "rb") as f:
        return f"{name[len('ContentRuleList-'):]} {hashlib.sha256(f.read()).hexdigest()}".encode()


def settled(folder, wanted=None, timeout=30):
    """The folder's files once it holds one list (`wanted`, when given) and the note that
    vouches for it; the last listing when that does not come."""
    state = {}

    def ready():
        state["files"] = listing(folder)
        name = kept_list(state["files"])
        if not name or (wanted and name != wanted):
            return False
        with open(os.path.join(folder, NOTE), "rb") as f:
            return f.read() == note_for(folder, name)

    try:
        guilib.wait_until("the store's folder to settle", ready, timeout=timeout)
    except AssertionError:
        pass
    return state["files"]


class Start:
    """One start of a program in the session, with its inspector."""

    def __init__(self, session, binary, args, env, log, page_prefix):
        self.session, self.log_name = session, log
        port = guilib.free_port()
        env = dict(env, WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{port}")
        self.process = session.start(binary, env, log, args=args)
        self.page = None
        try:
            self.page = guilib.Inspector(port, page_prefix, timeout=60)
            guilib.wait_until("the start page", lambda: self.page.value("document.readyState") == "complete",
                              timeout=30)
        except Exception:
            self.stop()
            raise

    def log(self):
        return self.session.read_log(self.log_name)

    def navigations(self):
        return [line[len("navigation "):] for line in self.log().splitlines() if line.startswith("navigation ")]

    def stop(self):
        if self.page:
            self.page.close()
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=15)


def check_guard(checks, start, server, name):
    """The engine's guard holds: a foreign frame loads in place, a foreign top-frame load
    is held back before any request and only it reaches the filter; the page stays."""
    page = start.page
    foreign = f"http://localhost:{server.port}"
    tag = next(TAGS)
    frame = f"{foreign}/frame?{tag}"
    top = f"{foreign}/top?{tag}"
    shown = page.value("location.href")
    loaded = page.evaluate("new Promise((resolve, reject) => { const f = document.createElement('iframe');"
                           f" f.onload = () => resolve(true); f.src = {json.dumps(frame)}; document.body.append(f);"
                           " setTimeout(() => reject(new Error('no frame load')), 20000); })")
    checks.expect(f"{name}: a frame of another host loads in place", loaded.get("ok") and frame in server.seen(),
                  f"{loaded!r}; requests {server.seen()!r}")

    page.value(f"(window.qvStay = true, location.href = {json.dumps(top)}, true)")
    reached = True
    try:
        guilib.wait_until("the filter to get the top-frame load", lambda: top in start.navigations(), timeout=20)
    except AssertionError:
        reached = False
    checks.expect(f"{name}: the foreign top-frame load reaches the navigation filter", reached, start.log()[-2000:])
    checks.expect(f"{name}: it is held back before any request", top not in server.seen(), f"{server.seen()!r}")
    checks.equal(f"{name}: the filter is asked about nothing else", start.navigations(), [top])
    checks.equal(f"{name}: the window stays on its page", page.value("window.qvStay === true && location.href"), shown)
    checks.expect(f"{name}: no fallback to the filter alone, no critical warning",
                  UNGUARDED not in start.log() and "CRITICAL" not in start.log(), start.log()[-2000:])


def damaged_copies(good):
    """(what, bytes) of a kept list damaged in the ways a disk or a crash can leave it."""
    middle = len(good) // 2
    return [
        ("a list of other bytes", bytes(b ^ 0x5A for b in good)),
        ("a list cut in half", good[:middle]),
        ("an empty list", b""),
        # The header and sizes still hold: the engine would load it.
        ("a list whose compiled rules are damaged", good[:-64] + bytes(b ^ 0xFF for b in good[-64:])),
    ]


class Probe:
    """Starts of the window probe in one session, on the server's start page."""

    HOSTS = ["http://127.0.0.1"]
    CHANGED_HOSTS = HOSTS + ["http://example.invalid"]

    def __init__(self, session, server):
        self.session, self.server = session, server
        self.folder = rules_dir(session, PROBE_ID)
        self.page = f"http://127.0.0.1:{server.port}/start"

    def start(self, name, hosts):
        return Start(self.session, probe_path(), [self.page, *hosts], self.session.base_env(), name + ".log",
                     self.page)


def rules_checks(checks, probe):
    """First and later starts, then changed rules; -> the list of the changed rules."""
    folder, server, hosts, changed_hosts = probe.folder, probe.server, probe.HOSTS, probe.CHANGED_HOSTS
    start = probe.start
    run = start("first", hosts)
    try:
        check_guard(checks, run, server, "first start")
        first = settled(folder)
        checks.expect("a first start keeps one compiled list and its note", kept_list(first), f"files {sorted(first)}")
    finally:
        run.stop()

    run = start("later", hosts)
    try:
        check_guard(checks, run, server, "later start")
        checks.equal("a later start loads the kept list: the folder stays as it was", settled(folder), first)
    finally:
        run.stop()

    # A list of the same window from an older naming, left by an earlier version.
    first_list = kept_list(first)
    with open(os.path.join(folder, first_list), "rb") as f:
        first_bytes = f.read()
    with open(os.path.join(folder, "ContentRuleList-" + BASE), "wb") as f:
        f.write(first_bytes)
    run = start("changed", changed_hosts)
    try:
        check_guard(checks, run, server, "changed rules")
        changed = settled(folder)
        changed_list = kept_list(changed)
        checks.expect("changed rules are compiled anew under a name of their own; the earlier lists are removed",
                      changed_list and changed_list != first_list, f"files {sorted(changed)}")
    finally:
        run.stop()
    return changed_list


def damage_checks(checks, probe, changed_list):
    """Damaged or refused kept files: compiled anew, the guard in force."""
    folder, server = probe.folder, probe.server
    path = os.path.join(folder, changed_list)
    with open(path, "rb") as f:
        good = f.read()
    note_path = os.path.join(folder, NOTE)
    with open(note_path, "rb") as f:
        note = f.read()
    cases = [(what, {path: damaged}) for what, damaged in damaged_copies(good)]
    cases.append(("a note whose digest is not the list's",
                  {note_path: note[:-1] + (b"0" if note[-1:] != b"0" else b"1")}))
    # Vouched for by its note (None: made for the list as written just before it), but not
    # what the engine takes: from an older version of it (its file format begins with the
    # format's version), which it compiles anew itself; or damaged before it was noted.
    older = (int.from_bytes(good[:4], "little") - 1).to_bytes(4, "little") + good[4:]
    cases.append(("a list from another engine version", {path: older, note_path: None}))
    cases.append(("a damaged list that its note vouches for", {path: damaged_copies(good)[0][1], note_path: None}))
    for number, (what, files) in enumerate(cases):
        for target, damaged in files.items():
            if damaged is None:
                damaged = note_for(folder, changed_list)
            with open(target, "wb") as f:
                f.write(damaged)
        before = listing(folder)
        run = probe.start(f"damaged-{number}", probe.CHANGED_HOSTS)
        try:
            check_guard(checks, run, server, what)
            after = settled(folder, changed_list)
            with open(path, "rb") as f:
                now = f.read()
            checks.expect(f"{what}: compiled anew, the same list as before the damage",
                          now == good and after.get(changed_list, (None,))[0] != before[changed_list][0],
                          f"files {sorted(after)}")
            with open(note_path, "rb") as f:
                checks.equal(f"{what}: the note names the list again", f.read(), note)
        finally:
            run.stop()


def program_checks(checks, session, binary):
    """The real program's window keeps its list the same way."""
    env = dict(session.base_env(), QUORVEL_OFFLINE="1")
    folder = rules_dir(session, PROGRAM_ID)
    page = "qvapp://localhost/"
    run = Start(session, binary, [], env, "program-first.log", page)
    try:
        first = settled(folder)
        checks.expect("the program's first start keeps one compiled list and its note", kept_list(first),
                      f"files {sorted(first)}")
    finally:
        run.stop()
    run = Start(session, binary, [], env, "program-later.log", page)
    try:
        checks.equal("the program's later start loads its kept list", settled(folder), first)
        checks.expect("the program's window is guarded by the engine", UNGUARDED not in run.log(), run.log()[-2000:])
    finally:
        run.stop()


def main():
    binary = guilib.require_environment()
    if not os.access(probe_path(), os.X_OK):
        guilib.skip(f"no window probe at {probe_path()}")
    checks = guilib.Checks()
    server = Server()
    try:
        with guilib.Session("rules") as session:
            try:
                probe = Probe(session, server)
                changed_list = rules_checks(checks, probe)
                if changed_list:
                    damage_checks(checks, probe, changed_list)
                program_checks(checks, session, binary)
            except Exception as error:
                checks.expect("the test ran to its end", False, f"{type(error).__name__}: {error}")
    finally:
        server.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
