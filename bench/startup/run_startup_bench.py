#!/usr/bin/env python3
"""Start-up time of the real program in offline mode beside a bare WebKitGTK window.

Measures, per run, the time from just before the process is started to the end of the
load event of qvapp://localhost/index.html, for
  - the real program (src/quorvel) with QUORVEL_OFFLINE=1, serving its embedded bundle;
  - bench/startup_minimal_window, which serves the same front-end folder from disk through
    its own qvapp scheme in a 1280x860 window and does nothing else;
each in two kinds of start:
  - first: fresh HOME/XDG folders, as after installing;
  - later: the folders an earlier start of the same program left (the engine's caches,
    the compiled top-frame rules), as at every start after that.
Each run makes one first and one later start of each program, the program that goes
first turned every run. Every run gets its own Xvfb display and D-Bus session; first
starts get new folders, later starts reuse their program's kept ones.

The load is read from outside through WebKit's remote inspector
(WEBKIT_INSPECTOR_HTTP_SERVER, set for both programs alike): once the page target shows
up, the driver waits in the page for the load event and takes performance.timing's
loadEventEnd (wall-clock milliseconds), so the polling delay does not count.

Not run by ctest; it measures and asserts nothing. Run it from the source tree on a build
made with the benchmarks on (the default), for example:

    scripts/build build/rel -DCMAKE_BUILD_TYPE=Release -DQV_UNIT_TESTS=OFF
    python3 bench/startup/run_startup_bench.py build/rel --runs 12

Needs Xvfb and dbus-daemon (the GUI tests' helpers in tests/gui/guilib.py are reused).
Prints each run, then per kind of start the median and spread of each program, the ratio
of the medians (goals: first start at most 1.05, later start at most 1.03) and the spread
of the ratio within each run's pair of starts.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import arguments, guilib, programs  # noqa: E402

PAGE = "qvapp://localhost/index.html"

# Resolves with loadEventEnd once the load event (and its handlers) are over.
LOAD_END = ("new Promise((resolve) => { const t = performance.timing;"
            " const done = () => resolve(t.loadEventEnd);"
            " if (document.readyState === 'complete' && t.loadEventEnd > 0) done();"
            " else addEventListener('load', () => setTimeout(done, 0), {once: true}); })")


# Ratio of the medians real / minimal that each kind of start should stay within.
GOALS = {"first": 1.05, "later": 1.03}


def one_run(kind, command, timeout, home=None):
    """Seconds from process start to the page's load end, for one session: in fresh
    folders, or with `home` in the folders that earlier sessions left there."""
    with guilib.Session(f"startup-{kind}", home=home) as session:
        port = guilib.free_port()
        env = session.base_env()
        env["QUORVEL_OFFLINE"] = "1"
        env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{port}"
        started = time.time()
        process = session.start(command[0], env, f"{kind}.log", args=command[1:])
        page = None
        try:
            page = guilib.Inspector(port, PAGE, timeout=timeout)
            load_end_ms = page.value(LOAD_END)
            seen = time.time()
            href = page.value("location.href")
        except Exception as error:
            log = session.read_log(f"{kind}.log")
            raise RuntimeError(f"{kind}: no page load ({error}); exit {process.poll()}\n{log[-3000:]}") from None
        finally:
            if page is not None:
                page.close()
        if href != PAGE:
            raise RuntimeError(f"{kind}: the window shows {href!r}, not {PAGE}")
        return load_end_ms / 1000.0 - started, seen - started


def describe(name, values):
    values = sorted(values)
    quartiles = statistics.quantiles(values, n=4, method="inclusive") if len(values) >= 2 else [values[0]] * 3
    return (f"{name:8s} median {statistics.median(values) * 1000:7.1f} ms   min {values[0] * 1000:7.1f}"
            f"   max {values[-1] * 1000:7.1f}   IQR {quartiles[0] * 1000:7.1f}-{quartiles[2] * 1000:7.1f}"
            f"   stdev {statistics.pstdev(values) * 1000:6.1f}")


def main():
    options = arguments(__doc__, 12, "runs of each program and kind of start (at least 10 recommended)",
                        "front-end folder for the minimal window")
    real, minimal = programs(options.build)
    commands = {"minimal": [minimal, os.path.abspath(options.dist)], "quorvel": [real]}
    kept = tempfile.mkdtemp(prefix="qv-startup-kept-")
    try:
        homes = {kind: os.path.join(kept, kind) for kind in commands}
        # One unmeasured start of each warms the system's file cache alike and leaves the
        # folders of the later starts.
        for kind, command in commands.items():
            one_run(kind, command, options.timeout, homes[kind])

        results = {(start, kind): [] for start in GOALS for kind in commands}
        for index in range(options.runs):
            # The program that goes first changes every run.
            order = list(commands) if index % 2 == 0 else list(reversed(commands))
            for start in GOALS:
                for kind in order:
                    home = homes[kind] if start == "later" else None
                    load, seen = one_run(kind, commands[kind], options.timeout, home)
                    results[(start, kind)].append(load)
                    print(f"run {index + 1:2d} {start:5s} {kind:8s} load end {load * 1000:7.1f} ms"
                          f"   (seen from outside at {seen * 1000:7.1f} ms)", flush=True)
    finally:
        shutil.rmtree(kept, ignore_errors=True)

    for start, goal in GOALS.items():
        print(f"\n{start} start ({'fresh folders' if start == 'first' else 'kept folders'}):")
        for kind in commands:
            print(describe(kind, results[(start, kind)]))
        real_runs, minimal_runs = results[(start, "quorvel")], results[(start, "minimal")]
        ratio = statistics.median(real_runs) / statistics.median(minimal_runs)
        # The ratio within each run's pair of starts, made side by side: its spread.
        pairs = sorted(r / m for r, m in zip(real_runs, minimal_runs))
        quartiles = statistics.quantiles(pairs, n=4, method="inclusive") if len(pairs) >= 2 else pairs * 3
        print(f"ratio of medians quorvel / minimal, {start} start: {ratio:.3f} (goal: at most {goal:.2f});"
              f" per run: median {statistics.median(pairs):.3f}, IQR {quartiles[0]:.3f}-{quartiles[2]:.3f}")


if __name__ == "__main__":
    main()
