#!/usr/bin/env python3
"""One program per data folder, whatever sits in it: with a folder, a link to a file or to
nothing, or a file that cannot be opened at instance.lock, with instance.lock removed
while the program runs, and on a file system without flock, a start from another runtime
folder (another session) hands over to the running program and never runs beside it.
Where nothing can be put at instance.lock, one program runs all the same and a start of
its own session still reaches it. Where no lock of any kind can be had, the start ends
and says why."""

import os
import shutil
import subprocess

import desktop
import harness
import instance


def no_flock():
    return {"LD_PRELOAD": os.environ["QV_NO_LOCKS"]}


def fresh_data_folder(world):
    if os.path.lexists(world.data_dir):
        if shutil.which("chattr"):
            subprocess.run(["chattr", "-R", "-i", world.data_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(world.data_dir)
    os.makedirs(world.data_dir)
    return os.path.join(world.data_dir, instance.RECORD)


def start_first(world, label, env):
    first = world.start_app(offline=True, label=label + "-first", env=env)
    window = first.wait_window()
    first.wait_page_url(harness.BUNDLE_PAGE)
    # Closed to the tray: a start that reaches it shows it again.
    desktop.tray_icon(world, harness.TITLE)
    window.close()
    world.wait_for(lambda: not window.is_viewable(), 10, "%s: the closed window to be hidden" % label)
    return first, window


def eventually(world, probe, timeout):
    try:
        return world.wait_for(probe, timeout, "")
    except harness.Timeout:
        return False


def start_again(world, label, name, env, runtime=None):
    """A later start, from another runtime folder when given; -> (App, its exit code, or
    None when it kept running: a second program beside the first, stopped here)."""
    env = dict(env)
    if runtime:
        env["XDG_RUNTIME_DIR"] = runtime
    later = world.start_app(offline=True, label="%s-%s" % (label, name), env=env)
    try:
        return later, later.wait_exit(timeout=40)
    except harness.Timeout:
        world.check(world.windows() == [], "%s: %s shows no window of its own: %s" % (label, name, world.windows()))
        later.stop()
        return later, None


def check_handed_over(world, label, first, window, code, what):
    world.check(code == 0, "%s: %s ends with code 0 (got %s)" % (label, what, code))
    world.check(eventually(world, window.is_viewable, 10), "%s: %s shows the first window" % (label, what))
    world.check(first.running(), "%s: the first program still runs" % label)
    world.check(world.windows() == [window], "%s: one program window: %s" % (label, world.windows()))


def check_refused(world, label, first, later, code, what):
    world.check(code not in (0, None), "%s: %s fails (code %s)" % (label, what, code))
    world.check("다온비 앱을 시작하지 못했습니다: " in later.log() and world.data_dir in later.log(),
                "%s: %s says why, naming the data folder: %r" % (label, what, later.log()[-400:]))
    world.check(first.running() and world.windows() == [], "%s: no second program window" % label)


def records_the_first(world, record):
    """True when `record` is a plain file that names the socket of the first program,
    which listens in the scenario's own runtime folder."""
    if os.path.islink(record) or not os.path.isfile(record):
        return False
    with open(record) as handle:
        line = handle.read()
    return line == os.path.join(world.env["XDG_RUNTIME_DIR"], harness.IDENTIFIER + ".sock") + "\n"


def scenario(world):
    outside = os.path.join(world.tmp, "outside")
    os.makedirs(outside)
    victim = os.path.join(outside, "a file of the user's")

    def folder(record):
        os.mkdir(record)

    def link_to_file(record):
        with open(victim, "w") as out:
            out.write("not ours")
        os.symlink(victim, record)

    def dangling_link(record):
        os.symlink(os.path.join(outside, "nothing here"), record)

    def unopenable(record):
        with open(record, "w") as out:
            out.write("/nonexistent/stale.sock\n")
        os.chmod(record, 0)

    def folder_locked(record):
        world.check("FLOCK" in instance.locks_on(world.data_dir),
                    "the data folder itself is locked: %s" % instance.locks_on(world.data_dir))

    def record_locked_by_fcntl(record):
        world.check(instance.locks_on(record) == {"OFDLCK"} and instance.locks_on(world.data_dir) == set(),
                    "without flock the record file carries an fcntl lock: %s, the folder %s"
                    % (instance.locks_on(record), instance.locks_on(world.data_dir)))

    def removed(record):
        os.unlink(record)
        world.check(eventually(world, lambda: records_the_first(world, record), 10),
                    "the running program puts its record back")

    # label, what is at instance.lock before the first start, what is checked and done
    # while it runs, the environment of every start
    cases = [
        ("folder", [folder], [], {}),
        ("link-to-a-file", [link_to_file], [], {}),
        ("dangling-link", [dangling_link], [], {}),
        ("mode-000", [unopenable], [], {}),
        ("removed-while-running", [], [folder_locked, removed], {}),
        ("no-flock", [], [record_locked_by_fcntl], no_flock()),
        ("no-flock-removed-while-running", [], [removed, record_locked_by_fcntl], no_flock()),
    ]
    for label, before, meanwhile, env in cases:
        record = fresh_data_folder(world)
        for step in before:
            step(record)
        first, window = start_first(world, label, env)
        for step in meanwhile:
            step(record)
        later, code = start_again(world, label, "other-session", env, instance.runtime_folder(world, label))
        check_handed_over(world, label, first, window, code, "a start from another session")
        world.check(records_the_first(world, record), "%s: instance.lock is a file naming the first's socket" % label)
        first.stop()
    with open(victim) as handle:
        world.check(handle.read() == "not ours", "the file the link led to is untouched")
    world.check(os.listdir(outside) == [os.path.basename(victim)], "the dangling link made nothing outside")

    # Nothing can be put at instance.lock: one program all the same, reached from its own
    # session; a start of another session cannot find it and ends rather than run beside it.
    def full_folder(record):
        os.mkdir(record)
        with open(os.path.join(record, "kept"), "w") as out:
            out.write("kept")
        return True

    def immutable(record):
        with open(record, "w") as out:
            out.write("/nonexistent/stale.sock\n")
        return shutil.which("chattr") is not None and \
            subprocess.run(["chattr", "+i", record], stderr=subprocess.DEVNULL).returncode == 0

    for label, before in (("folder-with-files", full_folder), ("immutable", immutable)):
        record = fresh_data_folder(world)
        try:
            if not before(record):
                print("     (%s: this file system or user cannot make a file immutable)" % label)
                continue
            first, window = start_first(world, label, {})
            later, code = start_again(world, label, "other-session", {}, instance.runtime_folder(world, label))
            check_refused(world, label, first, later, code, "a start from another session")
            later, code = start_again(world, label, "same-session", {})
            check_handed_over(world, label, first, window, code, "a start from the same session")
            first.stop()
            if os.path.isdir(record):
                world.check(os.listdir(record) == ["kept"], "%s: what the folder held stays" % label)
        finally:
            fresh_data_folder(world)  # no immutable file may outlive the scenario

    # No lock of any kind: the start ends, naming the folder, and shows nothing.
    alone = world.start_app(offline=True, label="no-locks", env=dict(no_flock(), QV_NO_FCNTL_LOCKS="1"))
    code = alone.wait_exit(timeout=30)
    world.check(code not in (0, None), "without any lock the start fails (code %s)" % code)
    world.check("다온비 앱을 시작하지 못했습니다: " in alone.log() and "no lock of any kind" in alone.log()
                and world.data_dir in alone.log(), "it says why, naming the data folder: %r" % alone.log()[-400:])
    world.check(world.windows() == [], "it showed no window")
    fresh_data_folder(world)


harness.run(scenario)
