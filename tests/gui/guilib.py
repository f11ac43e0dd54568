"""Helpers for the GUI tests: a private X server and D-Bus session, the program under test
in a fresh home, X window queries through xdotool/xwininfo, screenshots, and page state
read through WebKit's remote inspector (its HTTP server speaks the inspector protocol over
a WebSocket; Target.sendMessageToTarget carries Runtime.evaluate / Runtime.awaitPromise).

Python standard library only, plus the Debian programs named in SKIP_UNLESS.
"""

import base64
import functools
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
NEEDED_PROGRAMS = ("Xvfb", "xdotool", "xwininfo", "import", "dbus-daemon")


class Checks:
    """Checks that record and go on; finish() gives the exit code."""

    def __init__(self):
        self.passed = 0
        self.failed = []

    def expect(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {name}")
        else:
            self.failed.append(name)
            print(f"FAIL {name}: {detail}")

    def equal(self, name, actual, expected):
        self.expect(name, actual == expected, f"got {actual!r}, expected {expected!r}")

    def finish(self):
        print(f"{self.passed} passed, {len(self.failed)} failed")
        return 1 if self.failed else 0


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def require_environment():
    """Skips the test (exit 77) when the tools or the program are missing."""
    for program in NEEDED_PROGRAMS:
        if shutil.which(program) is None:
            skip(f"{program} is not installed")
    binary = os.environ.get("QV_BINARY", "")
    if not binary or not os.access(binary, os.X_OK):
        skip("QV_BINARY does not name an executable")
    return binary


def wait_until(what, predicate, timeout=30.0, interval=0.2):
    """Polls `predicate` until it gives a true value, which is returned; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # the thing polled may not be there yet
            last_error = error
        time.sleep(interval)
    detail = f" (last error: {last_error})" if last_error else ""
    raise AssertionError(f"timed out waiting for {what}{detail}")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """An Xvfb display, a D-Bus session bus and a fresh home, torn down on exit.

    With `home`, the session uses that folder as its home instead and leaves it in place,
    so that a later session starts where this one ended (the folders of a later start).
    Everything it starts is stopped by its own process id.
    """

    def __init__(self, name, screen="1920x1080x24", home=None):
        self.name = name
        self.screen = screen
        self.processes = []
        self.root = tempfile.mkdtemp(prefix=f"qv-{name}-")
        self.home = home or os.path.join(self.root, "home")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.runtime_dir = os.path.join(self.root, "run")
        for folder in (self.home, self.data_home, self.runtime_dir):
            os.makedirs(folder, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)
        self.display = None
        self.bus = None
        self.artifacts = os.path.join(os.environ.get("QV_BINARY_DIR", self.root), "artifacts")
        os.makedirs(self.artifacts, exist_ok=True)

    def __enter__(self):
        try:
            self._start_x()
            self._start_bus()
        except Exception:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def log_path(self, name):
        return os.path.join(self.root, name)

    def _start_x(self):
        read_end, write_end = os.pipe()
        log = open(self.log_path("xvfb.log"), "wb")
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
        os.close(write_end)
        self.processes.append(xvfb)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start: " + open(self.log_path("xvfb.log")).read())
        self.display = ":" + number

    def _start_bus(self):
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=open(self.log_path("dbus.log"), "wb"), env=self.base_env())
        self.processes.append(bus)
        self.bus = bus.stdout.readline().decode().strip()
        if not self.bus:
            raise AssertionError("the D-Bus session did not start")

    def base_env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "LANG": "C.UTF-8",
            # Software rendering under Xvfb.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
        }
        # A sanitizer build of the program reports through these.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        if not bubblewrap_works():
            # WebKit's web processes run inside bubblewrap, which needs user namespaces;
            # some containers have none, for root and normal users alike. Test
            # environment only.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        return env

    def start(self, binary, env, log_name, args=()):
        out = open(self.log_path(log_name), "wb")
        process = subprocess.Popen([binary, *args], env=env, stdout=out, stderr=subprocess.STDOUT,
                                   cwd=self.home, start_new_session=True)
        self.processes.append(process)
        return process

    def read_log(self, log_name):
        try:
            with open(self.log_path(log_name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=5)
        self.processes.clear()
        if os.environ.get("QV_KEEP_TEMP") != "1":
            shutil.rmtree(self.root, ignore_errors=True)

    # ---- X queries ----

    def x(self, *command, check=True):
        result = subprocess.run(command, env=self.base_env(), capture_output=True, text=True, timeout=20)
        if check and result.returncode != 0:
            raise RuntimeError(f"{command[0]} failed: {result.stderr.strip()}")
        return result.stdout

    def windows_named(self, title):
        """X ids of the mapped windows whose name is exactly `title`."""
        out = self.x("xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$", check=False)
        return [int(line) for line in out.split()]

    def geometry(self, window):
        out = self.x("xwininfo", "-id", str(window))
        fields = {}
        for line in out.splitlines():
            if ":" in line:
                key, value = line.split(":", 1)
                fields[key.strip()] = value.strip()
        return {
            "width": int(fields["Width"]),
            "height": int(fields["Height"]),
            "map_state": fields.get("Map State", ""),
        }

    def focused_window(self):
        out = self.x("xdotool", "getwindowfocus", "-f", check=False).strip()
        return int(out) if out.isdigit() else None

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name)
        self.x("import", "-window", "root", path)
        return path


@functools.cache
def bubblewrap_works():
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        return True  # WebKit was built without it or finds its own; nothing to switch off
    # Roughly the namespaces WebKit asks for its web processes.
    result = subprocess.run([bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-user-try",
                             "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net", "true"],
                            capture_output=True, timeout=20)
    return result.returncode == 0


# ---- the remote inspector ------------------------------------------------------------------


class InspectorError(Exception):
    pass


class Inspector:
    """One page target of WebKit's remote inspector HTTP server."""

    def __init__(self, port, url_prefix, timeout=60.0):
        self.port = port
        self.next_id = 0
        self.buffer = b""
        path = wait_until("an inspectable page", lambda: self._target_path(url_prefix), timeout=timeout)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self._handshake(path)
        self.target = None
        deadline = time.monotonic() + 30
        while self.target is None and time.monotonic() < deadline:
            message = self._receive()
            if message.get("method") == "Target.targetCreated":
                self.target = message["params"]["targetInfo"]["targetId"]
        if self.target is None:
            raise InspectorError("the inspector announced no page target")

    def _target_path(self, url_prefix):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=5) as response:
            page = response.read().decode("utf-8", "replace")
        # Each target row shows its address, then a button opening /socket/<conn>/<target>/WebPage.
        rows = re.findall(r'class="targeturl">([^<]*)</div>.*?(/socket/\d+/\d+/WebPage)', page, re.S)
        for address, path in rows:
            if address.startswith(url_prefix):
                return path
        return None

    def _handshake(self, path):
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(request.encode())
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise InspectorError("the inspector closed the connection during the handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise InspectorError("the inspector refused the WebSocket: " + head.decode("latin-1"))

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise InspectorError("the inspector closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def _receive(self):
        message = b""
        while True:
            first, second = self._read(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._read(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if second & 0x80 else None
            payload = self._read(size)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 0x8:
                raise InspectorError("the inspector closed the WebSocket")
            if opcode in (0x9, 0xA):
                continue  # ping / pong
            message += payload
            if first & 0x80:
                return json.loads(message.decode("utf-8"))

    def _send(self, payload):
        data = json.dumps(payload).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _call(self, method, params):
        """Sends one command to the page target and gives its result."""
        self.next_id += 1
        inner_id = self.next_id
        inner = json.dumps({"id": inner_id, "method": method, "params": params})
        self._send({"id": inner_id, "method": "Target.sendMessageToTarget",
                    "params": {"targetId": self.target, "message": inner}})
        while True:
            message = self._receive()
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") != inner_id:
                continue
            if "error" in reply:
                raise InspectorError(f"{method}: {reply['error']}")
            return reply["result"]

    def evaluate(self, expression):
        """The value of a script expression in the page; a promise is waited for.

        Gives {"ok": True, "value": ...} or {"ok": False, "error": ...} where the error of a
        rejected promise is its reason (an Error as "Name: message").
        """
        wrapped = ("(async () => { try { return {ok: true, value: await (" + expression + ")}; }"
                   " catch (e) { return {ok: false, error: (e instanceof Error) ? e.name + ': ' + e.message : e}; } })()")
        result = self._call("Runtime.evaluate", {"expression": wrapped, "returnByValue": False, "emulateUserGesture": True})
        if result.get("wasThrown"):
            raise InspectorError("the expression threw: " + json.dumps(result["result"]))
        promise = result["result"]["objectId"]
        settled = self._call("Runtime.awaitPromise", {"promiseObjectId": promise, "returnByValue": True})
        if settled.get("wasThrown"):
            raise InspectorError("the wrapper threw: " + json.dumps(settled["result"]))
        return settled["result"].get("value")

    def value(self, expression):
        """The value of an expression that must not fail."""
        outcome = self.evaluate(expression)
        if not outcome.get("ok"):
            raise AssertionError(f"{expression} failed: {outcome.get('error')!r}")
        return outcome.get("value")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
