"""End-to-end harness: the unmodified program against the stand-in service, in a private
network, mount and process namespace, seen from outside as a user and the service see it.

A scenario file is a plain script:

    import harness

    def scenario(world):
        world.service.answer("/healthz", status=500)
        app = world.start_app()
        window = app.wait_window()
        world.check(app.page_url() == harness.BUNDLE_PAGE, "the window shows the bundle page")

    harness.run(scenario)

`run` re-executes the script inside `unshare --net --mount --pid`, as root or, for a normal
user, as root of a user namespace of its own (`--user --map-root-user`); exit code 77,
skipped, where that cannot be done (ctest counts that as a failure on CI). It builds the `World` there and calls the scenario
with it. A scenario fails through `world.check(...)` (records and goes on), `world.require(...)`
(records and stops) or any exception; waits time out with `Timeout`. The exit code is 0
when nothing failed, 1 otherwise. A screenshot of the whole screen is kept in
$QV_BINARY_DIR/artifacts/<scenario>.png and each run's standard error next to it.

Inside, the scenario has its own loopback network (with a veth address, so that name
look-ups with AI_ADDRCONFIG work), an /etc/hosts that sends the site's hosts, the sign-in
hosts and a few foreign hosts (service.ALL_HOSTS) to 127.0.0.1, a system certificate
folder that also trusts a CA made for this run (the service's certificate names all those
hosts), Xvfb, a D-Bus session bus, dunst, trayer, and a default program for http, https
and mailto addresses that only writes down what it was given (world.opened()). Helper
programs started with world.start(argv) get world.env (DISPLAY, the bus, the profile).

What the `World` offers (see the classes below):
  world.service         the stand-in service (service.Service): answers and request log
  world.start_app(...)  starts the program with a fresh profile (-> App)
  world.opened()        the addresses the program asked the desktop to open (browser, mail)
  world.notifications   the notifications the program asked for (Notifications)
  world.windows(...)    top-level windows by title; world.xdotool(...), world.screenshot()
  world.data_dir        the program's application-data folder; world.data_files(),
                        world.data_file(name), world.watch_data() (reads and writes seen)
  world.wait_for(...)   polls until a value comes, or raises Timeout
App (one start of the program): wait_window(), windows(), log(), wait_log(), log_time(),
  evaluate() (script in the page, through WebKit's remote inspector), navigate(), load(),
  page_url(), wait_page_url(), running(), wait_exit(), stop().
Window: geometry(), minimum_size(), is_viewable(), is_focused(), click(), key(), close(),
  click_element().
The stand-in service's own interface is described in service.py.

Environment (from ctest): QV_BINARY (the program), QV_SOURCE_DIR, QV_BINARY_DIR.
QV_E2E_KEEP=1 keeps the scenario's temporary folder.
"""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service as service_module  # noqa: E402
from basics import Failure, Skip, Timeout, run_tool, wait_for  # noqa: E402,F401
from desktop import FileWatch, Notifications, Window  # noqa: E402,F401
from inspector import Inspector, PageError  # noqa: E402,F401

SKIP = 77
TITLE = "다온비"
IDENTIFIER = "com.quorvel.desktop"
SITE_URL = "https://www.quorvel.com/"
BUNDLE_PAGE = "qvapp://localhost/index.html"

TOOLS = ("unshare", "ip", "mount", "openssl", "Xvfb", "dbus-daemon", "dbus-monitor", "dunst", "dunstctl",
         "trayer", "xdotool", "xwininfo", "xprop", "xmessage", "import")
_INSIDE = "QV_E2E_INSIDE_NAMESPACE"
_NAMESPACES = ["--net", "--mount", "--pid", "--fork", "--mount-proc"]


# ---- entry --------------------------------------------------------------------------------


def run(scenario, name=None):
    """Runs `scenario(world)` inside the namespaces and exits with 0, 1 or 77."""
    name = name or os.path.splitext(os.path.basename(sys.argv[0]))[0].removeprefix("test_")
    if os.environ.get(_INSIDE) != "1":
        sys.exit(_enter_namespace())
    sys.exit(_run_inside(scenario, name))


def _skip(reason):
    print("SKIP: " + reason, flush=True)
    return SKIP


def _unshare():
    """The unshare command line; a normal user gets the namespaces inside a user namespace
    where it is root (which may make network devices and mounts there)."""
    as_user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    return ["unshare", *as_user, *_NAMESPACES]


def _enter_namespace():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        return _skip("missing tools: " + ", ".join(missing))
    binary = os.environ.get("QV_BINARY")
    if not binary:
        return _skip("QV_BINARY is not set (ctest sets it to the built program)")
    if not os.access(binary, os.X_OK):
        print("FAIL QV_BINARY does not name a program: " + binary, flush=True)
        return 1
    unshare = _unshare()
    trial = subprocess.run(unshare + ["true"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if trial.returncode != 0:
        return _skip("unshare refused: " + trial.stderr.decode(errors="replace").strip())
    env = dict(os.environ)
    env[_INSIDE] = "1"
    sys.stdout.flush()
    # --kill-child: when ctest ends unshare (time-out), the namespace's first process gets
    # SIGKILL, and with it every process of the namespace.
    os.execvpe("unshare", unshare + ["--kill-child", sys.executable, os.path.abspath(sys.argv[0])], env)
    return 1  # not reached


def _run_inside(scenario, name):
    def stop(signum, frame):
        raise SystemExit(128 + signum)

    # The namespace's first process ignores signals it has no handler for.
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    world = World(name)
    code = 0
    try:
        world.setup()
        scenario(world)
    except Skip as why:
        code = _skip(str(why))
    except Failure as failure:
        if str(failure) not in world.failures:  # require() has recorded it already
            world.failures.append(str(failure))
            print("FAIL " + str(failure), flush=True)
    except BaseException as error:  # noqa: BLE001 - every way out ends the same: cleanly
        world.failures.append(repr(error))
        traceback.print_exc()
    finally:
        world.teardown()
    if code == SKIP:
        return SKIP
    if world.failures:
        print("\n%d failed:\n  %s" % (len(world.failures), "\n  ".join(world.failures)), flush=True)
        return 1
    print("passed", flush=True)
    return 0


# ---- small helpers --------------------------------------------------------------------------


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# ---- the world ------------------------------------------------------------------------------


class World:
    """Everything a scenario runs in; made by `run`."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.procs = []
        self.apps = []
        self.tmp = None
        self.service = None
        self.notifications = None
        self.artifacts = os.path.join(os.environ.get("QV_BINARY_DIR") or tempfile.gettempdir(), "artifacts")

    # checks

    def check(self, condition, what):
        """Records `what` as failed unless `condition`; the scenario goes on."""
        print(("ok   " if condition else "FAIL ") + what, flush=True)
        if not condition:
            self.failures.append(what)
        return bool(condition)

    def require(self, condition, what):
        """As check, but stops the scenario when `condition` is false."""
        if not self.check(condition, what):
            raise Failure(what)

    wait_for = staticmethod(wait_for)

    # set-up

    def setup(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-e2e-" + self.name + "-")
        self.home = self._dir("home")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "USER": "root",
            "LANG": "C.UTF-8",
            "XDG_DATA_HOME": self._dir("home/.local/share"),
            "XDG_CONFIG_HOME": self._dir("home/.config"),
            "XDG_STATE_HOME": self._dir("home/.local/state"),
            "XDG_CACHE_HOME": self._dir("home/.cache"),
            "XDG_RUNTIME_DIR": self._dir("run"),
            "GDK_BACKEND": "x11",
            # No accessibility bus runs here; without this GTK waits on it at start.
            # Scenarios that read the screen through accessibility override it.
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
        }
        # A sanitizer build of the program keeps the options it was run with.
        self.env.update({k: v for k, v in os.environ.items() if k.split("_")[0] in ("ASAN", "UBSAN", "LSAN")})
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self._network()
        cert, key = self._certificates()
        self._hosts()
        self.service = service_module.Service(cert, key).start()
        self._display()
        self._session_bus()
        self.notifications = Notifications(self)
        self.start(["dunst"])
        self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                    "--heighttype", "pixel", "--height", "32", "--SetDockType", "true"])
        wait_for(lambda: self.windows("^panel$", visible_only=False), 15, "the tray panel (trayer)")
        wait_for(lambda: run_tool(["dunstctl", "count"], env=self.env).returncode == 0, 15, "the notification daemon")
        self._url_recorder()

    def _dir(self, relative):
        path = os.path.join(self.tmp, relative)
        os.makedirs(path, exist_ok=True)
        return path

    def _sh(self, *argv, missing=Failure):
        """Runs a set-up command; its failure raises `missing` (Skip where the failure
        says this machine cannot host the scenario)."""
        done = run_tool(list(argv))
        if done.returncode != 0:
            raise missing("%s failed: %s" % (" ".join(argv), done.stderr.decode(errors="replace").strip()))
        return done.stdout.decode()

    def _network(self):
        self._sh("ip", "link", "set", "lo", "up", missing=Skip)
        # GLib's resolver asks getaddrinfo with AI_ADDRCONFIG, which finds no address while
        # loopback is the only interface: a veth pair with a 127/8 address other than
        # 127.0.0.1 counts as configured (the dummy link type is not available everywhere).
        self._sh("ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1", missing=Skip)
        self._sh("ip", "addr", "add", "127.0.0.2/32", "dev", "qv0", missing=Skip)
        self._sh("ip", "link", "set", "qv0", "up", missing=Skip)
        self._sh("ip", "link", "set", "qv1", "up", missing=Skip)

    def _certificates(self):
        folder = self._dir("tls")
        ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
        key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._sh("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_cert, "-days", "2",
                 "-subj", "/CN=quorvel e2e test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self._sh("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=www.quorvel.com")
        extensions = os.path.join(folder, "server.ext")
        with open(extensions, "w") as out:
            out.write("subjectAltName=" + ",".join("DNS:" + h for h in service_module.ALL_HOSTS) + "\n")
            out.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n")
            out.write("extendedKeyUsage=serverAuth\n")
        self._sh("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                 "-out", cert, "-days", "2", "-extfile", extensions)

        # A copy of the system's certificate folder that also trusts the test CA, mounted
        # over the original: libcurl reads the bundle file, GnuTLS (WebKit) the same file
        # or the hashed folder.
        system = "/etc/ssl/certs"
        copy = self._dir("certs")
        for entry in os.listdir(system):
            source = os.path.join(system, entry)
            if os.path.islink(source):
                os.symlink(os.readlink(source), os.path.join(copy, entry))
            elif os.path.isfile(source):
                shutil.copy2(source, os.path.join(copy, entry))
        with open(ca_cert) as handle:
            ca_text = handle.read()
        bundle = os.path.join(copy, "ca-certificates.crt")
        if os.path.islink(bundle):
            os.unlink(bundle)
        original = os.path.join(system, "ca-certificates.crt")
        with open(bundle, "w") as out:
            if os.path.exists(original):
                with open(original) as handle:
                    text = handle.read()
                out.write(text if text.endswith("\n") or not text else text + "\n")
            out.write(ca_text)
        shutil.copy(ca_cert, os.path.join(copy, "quorvel-e2e-ca.pem"))
        digest = self._sh("openssl", "x509", "-hash", "-noout", "-in", ca_cert).strip()
        os.symlink("quorvel-e2e-ca.pem", os.path.join(copy, digest + ".0"))
        self._sh("mount", "--bind", copy, system, missing=Skip)
        self.ca_cert = ca_cert
        return cert, key

    def _hosts(self):
        hosts = os.path.join(self.tmp, "hosts")
        with open(hosts, "w") as out:
            out.write("127.0.0.1 localhost\n::1 localhost ip6-localhost\n")
            for host in service_module.ALL_HOSTS:
                out.write("127.0.0.1 " + host + "\n")
        self._sh("mount", "--bind", hosts, "/etc/hosts", missing=Skip)

    def _display(self):
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                    "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)  # ends with b"" if Xvfb dies first
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def _session_bus(self):
        # Not --fork: a bus that stays our child is stopped with the rest.
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise Failure("the D-Bus session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _url_recorder(self):
        """The desktop's default program for http, https and mailto addresses: it only
        writes the address it was given to a file, one per line."""
        self.opened_file = os.path.join(self.tmp, "opened.txt")
        script = os.path.join(self.tmp, "record-open")
        with open(script, "w") as out:
            out.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_file)
        os.chmod(script, 0o755)
        applications = self._dir("home/.local/share/applications")
        with open(os.path.join(applications, "qv-e2e-recorder.desktop"), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Address recorder\nExec=%s %%u\nNoDisplay=true\n"
                      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n" % script)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as out:
            out.write("[Default Applications]\n")
            for scheme in ("http", "https", "mailto"):
                out.write("x-scheme-handler/%s=qv-e2e-recorder.desktop\n" % scheme)

    # processes

    def start(self, argv, env=None, **kwargs):
        """Starts a helper process of the scenario; it is stopped at the end."""
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=env or self.env, **kwargs)
        self.procs.append(proc)
        return proc

    def start_app(self, offline=False, env=None, label=None, args=(), cwd=None):
        """Starts the program as built, in this world's profile (HOME, XDG folders), with
        QUORVEL_OFFLINE=1 when `offline`, plus `env`, the command-line `args` and the
        working folder `cwd` (HOME unless given). Each start gets its own log file and
        inspector port. -> App"""
        label = label or "run%d" % (len(self.apps) + 1)
        app_env = dict(self.env)
        app_env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:%d" % _free_port()
        if offline:
            app_env["QUORVEL_OFFLINE"] = "1"
        app_env.update(env or {})
        app = App(self, label, app_env, list(args), cwd or self.home)
        self.apps.append(app)
        return app

    def xdotool(self, *args, check=True):
        done = run_tool(["xdotool", *args], env=self.env)
        if check and done.returncode != 0:
            raise Failure("xdotool %s: %s" % (" ".join(args), done.stderr.decode(errors="replace").strip()))
        return done.stdout.decode()

    def windows(self, name="^" + TITLE + "$", visible_only=True, pid=None):
        """The top-level windows (children of the root window: not the tray icon, which
        lives inside the tray) whose title matches the regular expression `name`, mapped
        ones only unless `visible_only` is false, of process `pid` when given."""
        argv = ["search"] + (["--onlyvisible"] if visible_only else []) + (["--all", "--pid", str(pid)] if pid else [])
        argv += ["--name", name]
        found = [int(w) for w in self.xdotool(*argv, check=False).split()]
        tree = run_tool(["xwininfo", "-root", "-children"], env=self.env).stdout.decode()
        top = {int(m, 16) for m in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M)}
        return [Window(self, w) for w in found if w in top]

    def screenshot(self, label=None):
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, self.name + ("-" + label if label else "") + ".png")
        if "DISPLAY" in self.env:
            run_tool(["import", "-window", "root", path], env=self.env, timeout=30)
        return path

    # what the program did

    def opened(self):
        """The addresses the program handed to the desktop's default programs, in order."""
        try:
            with open(self.opened_file, encoding="utf-8") as handle:
                return [line.rstrip("\n") for line in handle]
        except FileNotFoundError:
            return []

    def data_files(self):
        """{name: bytes} of the files in the application-data folder (empty if none)."""
        found = {}
        if os.path.isdir(self.data_dir):
            for name in sorted(os.listdir(self.data_dir)):
                path = os.path.join(self.data_dir, name)
                if os.path.isfile(path):
                    with open(path, "rb") as handle:
                        found[name] = handle.read()
        return found

    def watch_data(self):
        """A FileWatch on the application-data folder (made if missing)."""
        return FileWatch(self.data_dir)

    def data_file(self, name):
        """The bytes of one file of the application-data folder, or None."""
        return self.data_files().get(name)

    # tear-down

    def teardown(self):
        """Keeps the screenshot and the logs, then ends every process and undoes the
        set-up; each step runs even when one before it failed."""
        steps = [self.screenshot]
        for app in self.apps:
            steps += [app.stop, app.keep_log]
        if self.failures:
            steps += [self._print_logs]
        steps += [lambda proc=proc: stop_process(proc) for proc in reversed(self.procs)]
        if self.service:
            steps.append(self.service.stop)
        steps.append(_kill_rest_of_namespace)
        steps += [lambda mount=mount: run_tool(["umount", mount]) for mount in ("/etc/hosts", "/etc/ssl/certs")]
        for step in steps:
            try:
                step()
            except Exception:  # noqa: BLE001 - the rest of the clean-up still has to run
                traceback.print_exc()
        if self.tmp and os.environ.get("QV_E2E_KEEP") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)
        elif self.tmp:
            print("kept " + self.tmp, flush=True)

    def _print_logs(self):
        for app in self.apps:
            lines = app.log().splitlines()
            print("---- %s: last %d of %d log lines" % (app.label, min(40, len(lines)), len(lines)))
            print("\n".join(lines[-40:]), flush=True)


def stop_process(proc, group=False):
    """Ends a process (its whole process group with `group`): SIGTERM, then SIGKILL
    after 5 s."""
    if proc.poll() is not None:
        return
    try:
        if group:
            os.killpg(proc.pid, signal.SIGTERM)
        else:
            proc.terminate()
        proc.wait(5)
    except (subprocess.TimeoutExpired, ProcessLookupError):
        pass
    if proc.poll() is None:
        try:
            if group:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
        except ProcessLookupError:
            pass
        proc.wait()


_stop = stop_process


def _kill_rest_of_namespace():
    """Ends whatever is left: inside our own process namespace every other process is
    one this scenario started, directly or not."""
    if os.getpid() != 1:
        return
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        others = [int(e) for e in os.listdir("/proc") if e.isdigit() and e != "1"]
        if not others:
            return
        for pid in others:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
        time.sleep(0.05)


# ---- the program ----------------------------------------------------------------------------


class App:
    """One start of the program. Its standard error goes to `log_path`."""

    def __init__(self, world, label, env, args, cwd):
        self.world = world
        self.label = label
        self.env = env
        self.inspector = Inspector(env["WEBKIT_INSPECTOR_HTTP_SERVER"])
        self.log_path = os.path.join(world.tmp, label + ".stderr")
        self._log = open(self.log_path, "wb")
        self.started = time.monotonic()
        # A session of its own: stopping the program ends its web processes with it.
        self.proc = subprocess.Popen([os.environ["QV_BINARY"], *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=self._log, start_new_session=True)

    # the process

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        """The exit code, or raises Timeout."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout("timed out after %.0f s waiting for %s to end" % (timeout, self.label)) from None

    def stop(self):
        """Ends the program and every process of its group (its web processes)."""
        self.inspector.close()
        stop_process(self.proc, group=True)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # what is left of the group
        except (ProcessLookupError, PermissionError):
            pass

    def log(self):
        """The program's standard error so far, as text."""
        self._log.flush()
        with open(self.log_path, "rb") as handle:
            return handle.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=15):
        """Waits until the log holds `text`; -> the line holding it."""
        def line():
            return next((l for l in self.log().splitlines() if text in l), None)
        return wait_for(line, timeout, "the log line %r" % text)

    def log_time(self, text, timeout=15):
        """When the program wrote the first log line holding `text`, as time.time() (read
        from the line's own time stamp, local time to the millisecond)."""
        line = self.wait_log(text, timeout)
        match = re.match(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\]", line)
        if not match:
            raise Failure("the log line has no time stamp: %r" % line)
        return datetime.datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()

    def keep_log(self):
        try:
            os.makedirs(self.world.artifacts, exist_ok=True)
            shutil.copy(self.log_path, os.path.join(self.world.artifacts, "%s-%s.log" % (self.world.name, self.label)))
        except OSError:
            pass

    # the window

    def windows(self, name="^" + TITLE + "$"):
        """The mapped top-level windows of this process titled like `name` (a regular
        expression; "." for any title)."""
        return self.world.windows(name, pid=self.proc.pid)

    def wait_window(self, timeout=20):
        """The program's visible main window, once it is mapped. -> Window"""
        def found():
            if not self.running():
                raise Failure("%s ended with code %s before its window showed:\n%s"
                              % (self.label, self.proc.returncode, self.log()[-3000:]))
            shown = self.windows()
            return shown[0] if shown else None
        return wait_for(found, timeout, "the window of " + self.label)

    # the page

    def evaluate(self, expression, timeout=15):
        """Evaluates a script expression (not statements) in the page of the window and
        gives its value as JSON gives it; a promise is waited for. A thrown error or a
        rejection raises PageError with the value. If the page is replaced meanwhile, the
        expression runs again on the new page: keep expressions with effects quick (see
        navigate)."""
        return self.inspector.evaluate(expression, timeout)

    def navigate(self, url):
        """Makes the page itself go to `url` (location.href from the page's own script, as
        a link or a script of the site would). Sent once; does not wait for the load."""
        self.inspector.evaluate("setTimeout(function () { location.href = %s; }, 0), null" % json.dumps(url),
                                once=True)

    def load(self, url, timeout=20):
        """Navigates the page to `url` (as navigate does) and waits until a new document at
        that address has finished loading; -> url."""
        self.evaluate("window.qvLeftBehind = true")
        self.navigate(url)

        def loaded():
            return self.page_url() == url and self.evaluate(
                "window.qvLeftBehind !== true && document.readyState === 'complete'")
        wait_for(loaded, timeout, "%s to load" % url)
        return url

    def page_url(self):
        """The address the web view shows now (None before it has a page)."""
        targets = self.inspector.targets()
        return targets[0]["url"] if targets else None

    def wait_page_url(self, accept, timeout=20):
        """Waits until the page's address is `accept` (text) or `accept(url)` is true; -> url."""
        test = accept if callable(accept) else (lambda url: url == accept)
        last = []

        def found():
            url = self.page_url()
            last[:] = [url]
            return url if url and test(url) else None
        try:
            return wait_for(found, timeout, "the page address")
        except Timeout:
            raise Timeout("timed out after %.0f s waiting for the page address; it is %r" % (timeout, last[0])) \
                from None








