#!/usr/bin/env python3
"""Round trips of save_local and load_local through the real engine, beside a floor.

Times, in the page with performance.now(), `hostBridge.invoke('save_local', {data})` and
then `hostBridge.invoke('load_local')` for store texts of 1 KiB, 1 MiB and 8 MiB (8 MiB
is the save limit itself), mostly ASCII or mostly Hangul, in
  - the real program (src/quorvel, QUORVEL_OFFLINE=1) on its offline page;
  - the floor: bench/startup_minimal_window --bridge on the same front-end folder, a bare
    WebKitGTK window whose ipc scheme takes the same POST body without decoding it, stores
    its `data` member's bytes as any crash-safe save must (temporary file, fsync, rename,
    fsync of the folder) and answers load_local with those bytes from memory. It stores
    the text in its JSON form, escapes and all: for these texts about a sixth more bytes
    than the host's local.json.
Both programs run at once, each on its own Xvfb display, D-Bus session and home; the calls
are interleaved (per run and case: one program's save and load, then the other's, the
order turned every run). Small texts are timed over several calls in a row. --compare runs
another build of the real program alike (say, the one before a change).

Beside the round trip it reads how long the program's main thread (the event loop) was on
the CPU during the calls, from /proc/<pid>/task/<pid>/schedstat. In the real program that
includes the store's own work (validating the text, the durable write of local.json, the
read); in the floor only its durable write.

Not run by ctest; it measures and asserts nothing (beyond each answer being the right one).
Run it from the source tree on a release build with the benchmarks on, for example:

    scripts/build build/rel -DCMAKE_BUILD_TYPE=Release -DQV_UNIT_TESTS=OFF
    python3 bench/bridge/run_bridge_bench.py build/rel --runs 15

Prints each run, then per case the medians, the main thread's busy time and the ratio of
the medians real / floor (goal at 8 MiB: at most 1.15, for saves and loads alike).
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import arguments, guilib, programs  # noqa: E402

PAGE = "qvapp://localhost/index.html"
KIB = 1024
MIB = 1024 * KIB
# (label, bytes, calls timed in a row)
SIZES = [("1 KiB", KIB, 20), ("1 MiB", MIB, 3), ("8 MiB", 8 * MIB, 1)]
SCRIPTS = ["ascii", "hangul"]
COMMANDS = ("save_local", "load_local")
GOAL = 1.15  # the most real / floor at 8 MiB, for both commands

# The page's side: makes store texts of an exact UTF-8 size and times calls.
HELPER = r"""(() => {
window.__qvBench = (() => {
  const docs = {};
  const encoder = new TextEncoder();
  const bytesOf = (text) => encoder.encode(text).length;
  function make(key, size, hangul) {
    const name = hangul ? '연봉 실수령액 (부양가족 2명)' : 'net pay (2 dependants)';
    const memo = hangul ? '부모님 댁 "전세" 갱신\n내년 3월, 월 350만 원' : 'parents\' "jeonse" renewal\nnext March, 3.5M won';
    const head = (seq) => '{"version":1,"seq":' + seq + ',"saved":[';
    const tail = '],"trash":[],"acts":[]';
    const items = [];
    let used = 0;
    for (let i = 1; ; i++) {
      const item = JSON.stringify({id: 'L' + i, calcId: 'salary', name: name, memo: memo, folder: hangul ? '가계부' : 'home',
        v: {pay: 35000000 + i, kids: 2, rate: 3.5, rows: [[hangul ? '기본급' : 'base', 3000000], ['meal', 200000]]},
        tags: hangul ? ['세금', '월급'] : ['tax', 'pay'], created: '2025-01-02', pinned: false, uploaded: false});
      const cost = bytesOf(item) + (items.length ? 1 : 0);
      if (bytesOf(head(i)) + used + cost + tail.length + 1 > size) break;
      items.push(item);
      used += cost;
    }
    let text = head(items.length) + items.join(',') + tail;
    text += ' '.repeat(size - 1 - bytesOf(text)) + '}';
    if (bytesOf(text) !== size) throw new Error('made ' + bytesOf(text) + ' bytes, not ' + size);
    JSON.parse(text);
    docs[key] = text;
    return size;
  }
  async function trip(command, key, calls) {
    const expected = docs[key];
    const args = command === 'save_local' ? {data: expected} : {};
    let last;
    const started = performance.now();
    for (let k = 0; k < calls; k++) last = await hostBridge.invoke(command, args);
    const ms = (performance.now() - started) / calls;
    const right = command === 'save_local' ? last === null : last === expected;
    if (!right) throw new Error(command + ' answered something else for ' + key);
    return ms;
  }
  return {make: make, trip: trip};
})();
return true;
})()"""

READY = ("new Promise((resolve) => { const done = () => setTimeout(() => resolve(typeof hostBridge), 500);"
         " if (document.readyState === 'complete') done(); else addEventListener('load', done, {once: true}); })")


def cpu_ns(pid):
    """Nanoseconds the process's main thread has been on the CPU."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0])


class Program:
    def __init__(self, kind, command, timeout):
        self.kind = kind
        self.session = guilib.Session(f"bridge-{kind}").__enter__()
        port = guilib.free_port()
        env = self.session.base_env()
        env["QUORVEL_OFFLINE"] = "1"
        env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{port}"
        self.process = self.session.start(command[0], env, f"{kind}.log", args=command[1:])
        try:
            self.page = guilib.Inspector(port, PAGE, timeout=timeout)
            if self.page.value(READY) != "object":
                raise RuntimeError("the page has no hostBridge")
            self.page.value(HELPER)
        except Exception as error:
            log = self.session.read_log(f"{kind}.log")
            self.close()
            raise RuntimeError(f"{kind}: no page ({error})\n{log[-3000:]}") from None

    def make(self, key, size, hangul):
        self.page.value(f"__qvBench.make({key!r}, {size}, {'true' if hangul else 'false'})")

    def trip(self, command, key, calls):
        """Milliseconds per call in the page, and the main thread's CPU milliseconds per call."""
        before = cpu_ns(self.process.pid)
        ms = self.page.value(f"__qvBench.trip({command!r}, {key!r}, {calls})")
        busy = (cpu_ns(self.process.pid) - before) / 1e6 / calls
        return ms, busy

    def close(self):
        if getattr(self, "page", None) is not None:
            self.page.close()
        self.session.__exit__(None, None, None)


def describe(values):
    values = sorted(values)
    quartiles = statistics.quantiles(values, n=4, method="inclusive") if len(values) >= 2 else [values[0]] * 3
    return f"median {statistics.median(values):8.2f}  IQR {quartiles[0]:8.2f}-{quartiles[2]:8.2f}"


def measure(running, cases, runs):
    """results[case][command][kind]: (ms, busy) of every counted run."""
    results = {key: {c: {k: [] for k in running} for c in COMMANDS} for key, *_ in cases}
    for run in range(runs + 1):  # run 0 warms up and is not counted
        kinds = list(running)
        shift = run % len(kinds)
        order = kinds[shift:] + kinds[:shift]
        for key, _, calls, _ in cases:
            line = []
            for kind in order:
                for command in COMMANDS:
                    ms, busy = running[kind].trip(command, key, calls)
                    if run > 0:
                        results[key][command][kind].append((ms, busy))
                    line.append(f"{kind} {command.split('_')[0]} {ms:7.2f} ms (busy {busy:7.2f})")
            if run > 0:
                print(f"run {run:2d} {key:13s} " + "   ".join(line), flush=True)
    return results


def report(results):
    print()
    print("milliseconds per call: round trip in the page, and the main thread's busy time")
    for key, per_command in results.items():
        for command, per_kind in per_command.items():
            medians = {kind: statistics.median(ms for ms, _ in values) for kind, values in per_kind.items()}
            for kind, values in per_kind.items():
                busy = statistics.median(b for _, b in values)
                print(f"{key:13s} {command:10s} {kind:8s} {describe([ms for ms, _ in values])}"
                      f"   busy median {busy:8.2f}")
            for kind in (k for k in medians if k != "floor"):
                ratio = medians[kind] / medians["floor"]
                print(f"{key:13s} {command:10s} ratio of medians {kind} / floor: {ratio:.3f}"
                      + (f"   (goal: at most {GOAL})" if key.startswith("8 MiB") else ""))


def main():
    options = arguments(__doc__, 15, "measured runs of every case", "front-end folder for the floor",
                        lambda parser: parser.add_argument(
                            "--compare", metavar="PROGRAM", help="another build of the real program, run alike"))
    real, floor = programs(options.build)
    commands = {"floor": [floor, os.path.abspath(options.dist), "--bridge"], "quorvel": [real]}
    if options.compare:
        commands["compare"] = [os.path.abspath(options.compare)]
    cases = [(f"{label} {script}", size, calls, script == "hangul") for label, size, calls in SIZES
             for script in SCRIPTS]
    running = {}
    try:
        for kind, command in commands.items():
            running[kind] = Program(kind, command, options.timeout)
        for key, size, _, hangul in cases:
            for program in running.values():
                program.make(key, size, hangul)
        report(measure(running, cases, options.runs))
    finally:
        for program in running.values():
            program.close()


if __name__ == "__main__":
    main()
