"""What every part of the end-to-end harness shares: its failures and its waits."""

import subprocess
import time


class Failure(Exception):
    """A scenario step that cannot go on."""


class Timeout(Failure):
    """A wait that ran out of time."""


class Skip(Exception):
    """The scenario cannot run here; the reason is printed and the exit code is 77."""


def wait_for(probe, timeout, what, interval=0.2):
    """Calls `probe()` until it gives something truthy and returns that; raises Timeout
    naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def run_tool(argv, env=None, timeout=30, check=False):
    """Runs a helper program to its end; its output is captured."""
    return subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          check=check)
