"""A headless Wayland compositor with activation (sway) for the GUI tests, queried over its
IPC, and a launcher's part of activation: asking the compositor for a token over the
Wayland wire protocol.

Python standard library only, plus the Debian programs named in NEEDED_PROGRAMS.
"""

import glob
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile

import guilib

NEEDED_PROGRAMS = ("sway", "swaymsg", "foot")
# sway will not run as root; a root test runs it as this user.
COMPOSITOR_UID = 65534

CONFIG = """xwayland disable
# A window that asks with a valid token takes the focus.
focus_on_window_activation focus
"""


class Sway:
    """sway on its headless backend, with its own runtime folder; stopped by process id."""

    def __init__(self, session):
        self.session = session
        self.root = tempfile.mkdtemp(prefix="qv-sway-")
        os.chmod(self.root, 0o755)
        self.runtime_dir = os.path.join(self.root, "run")
        os.mkdir(self.runtime_dir, 0o700)
        config = os.path.join(self.root, "config")
        with open(config, "w") as f:
            f.write(CONFIG)
        os.chmod(config, 0o644)
        command = ["sway", "-d", "-c", config]
        if os.geteuid() == 0:
            os.chown(self.runtime_dir, COMPOSITOR_UID, COMPOSITOR_UID)
            command = ["setpriv", f"--reuid={COMPOSITOR_UID}", f"--regid={COMPOSITOR_UID}", "--clear-groups", *command]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.root, "XDG_RUNTIME_DIR": self.runtime_dir,
               "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.log = session.log_path("sway.log")
        self.process = subprocess.Popen(command, env=env, stdout=open(self.log, "wb"), stderr=subprocess.STDOUT)
        session.processes.append(self.process)
        self.display = guilib.wait_until("the compositor's socket", self._socket, timeout=30)
        self.ipc = guilib.wait_until("the compositor's IPC socket",
                                     lambda: glob.glob(os.path.join(self.runtime_dir, "sway-ipc.*.sock")), timeout=30)[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        if os.environ.get("QV_KEEP_TEMP") != "1":
            shutil.rmtree(self.root, ignore_errors=True)
        return False

    def _socket(self):
        if self.process.poll() is not None:
            raise AssertionError("sway ended: " + open(self.log, errors="replace").read()[-2000:])
        for path in glob.glob(os.path.join(self.runtime_dir, "wayland-*")):
            if not path.endswith(".lock"):
                return path
        return None

    def client_env(self, env):
        """`env` for a Wayland client of this compositor (GTK on its Wayland backend)."""
        env = {k: v for k, v in env.items() if k != "DISPLAY"}
        env.update({"WAYLAND_DISPLAY": self.display, "GDK_BACKEND": "wayland"})
        return env

    def command(self, *args):
        result = subprocess.run(["swaymsg", "-s", self.ipc, *args], capture_output=True, text=True, timeout=20)
        if result.returncode != 0:
            raise RuntimeError(f"swaymsg {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def views(self):
        """{pid: view} for every mapped window."""
        found = {}

        def walk(node):
            if node.get("pid") and node.get("type") in ("con", "floating_con"):
                found[node["pid"]] = node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(json.loads(self.command("-t", "get_tree", "-r")))
        return found

    def focused_pid(self):
        return next((pid for pid, view in self.views().items() if view.get("focused")), None)

    def activation_token(self):
        return activation_token(self.display)


def activation_token(display_path, timeout=20.0):
    """A token from the compositor's xdg_activation_v1, as a launcher asks for one for the
    program it starts (without an input serial: this compositor has no input devices)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(display_path)
        wire = _Wire(s)
        registry, sync = 2, 3
        wire.send(1, 1, struct.pack("=I", registry))  # wl_display.get_registry
        wire.send(1, 0, struct.pack("=I", sync))  # wl_display.sync
        activation = None
        while True:
            obj, opcode, body = wire.receive()
            if obj == registry and opcode == 0:  # wl_registry.global
                name = struct.unpack_from("=I", body)[0]
                interface, _ = _string(body, 4)
                if interface == "xdg_activation_v1":
                    activation = name
            elif obj == sync:
                break
        if activation is None:
            raise AssertionError("the compositor offers no xdg_activation_v1")
        manager, token = 4, 5
        wire.send(registry, 0, struct.pack("=I", activation) + _put_string("xdg_activation_v1")
                  + struct.pack("=II", 1, manager))  # wl_registry.bind
        wire.send(manager, 1, struct.pack("=I", token))  # get_activation_token
        wire.send(token, 3)  # xdg_activation_token_v1.commit
        while True:
            obj, opcode, body = wire.receive()
            if obj == token and opcode == 0:  # done
                return _string(body, 0)[0]


class _Wire:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("=II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    def receive(self):
        while True:
            if len(self.buffer) >= 8:
                obj, word = struct.unpack_from("=II", self.buffer)
                size = word >> 16
                if len(self.buffer) >= size:
                    body, self.buffer = self.buffer[8:size], self.buffer[size:]
                    if obj == 1 and word & 0xFFFF == 0:
                        raise AssertionError(f"the compositor reported a protocol error: {body!r}")
                    return obj, word & 0xFFFF, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the compositor closed the connection")
            self.buffer += chunk


def _put_string(text):
    data = text.encode() + b"\0"
    return struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)


def _string(body, at):
    size = struct.unpack_from("=I", body, at)[0]
    return body[at + 4:at + 4 + size - 1].decode(), at + 4 + size + (-size % 4)
