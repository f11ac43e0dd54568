"""What the benchmarks that run the real program beside the bare WebKitGTK window share:
their command line and the programs they run. The GUI tests' helpers (tests/gui/guilib.py)
give the sessions and the inspector."""

import argparse
import os
import shutil
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "gui"))
import guilib  # noqa: E402,F401


def arguments(doc, runs, runs_help, dist_help, more=None):
    """The options every such benchmark takes: the build folder, runs, front end, time-out;
    `more(parser)` adds a benchmark's own."""
    parser = argparse.ArgumentParser(description=doc.split("\n", 1)[0])
    parser.add_argument("build", help="the build folder (holds src/quorvel and bench/startup_minimal_window)")
    parser.add_argument("--runs", type=int, default=runs, help=runs_help)
    parser.add_argument("--dist", default=os.path.join(SOURCE, "dist"), help=dist_help)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for a page")
    if more:
        more(parser)
    return parser.parse_args()


def programs(build):
    """The real program and the bare window of a build folder; ends the run when either
    is not built, or the display and bus programs are missing."""
    real = os.path.join(build, "src", "quorvel")
    minimal = os.path.join(build, "bench", "startup_minimal_window")
    for program in (real, minimal):
        if not os.access(program, os.X_OK):
            sys.exit(f"not built: {program}")
    for program in ("Xvfb", "dbus-daemon"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is not installed")
    return os.path.abspath(real), os.path.abspath(minimal)
