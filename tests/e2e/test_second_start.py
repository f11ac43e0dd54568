#!/usr/bin/env python3
"""Second start: starting the program again (with arguments, from another folder) ends
that second process with code 0 and brings the first window forward, on the page it
showed, with the keyboard focus taken from the program the user was in; also when the
window had been closed (hidden to the tray), and also from another runtime folder (another
login session, a sandbox) on the same data folder."""

import os

import harness
import instance


def start_again(world, label, env=None):
    second = world.start_app(offline=True, label=label, args=["https://example.org/from-args", "/etc/passwd"],
                             cwd="/", env=env)
    code = second.wait_exit(timeout=20)
    world.check(code == 0, "%s: the second start ends with exit code 0 (got %s)" % (label, code))
    world.check("다온비 연결 확인" not in second.log(), "%s: the second start never reached the setup step" % label)


def other_program_takes_focus(world, other):
    world.xdotool("windowfocus", "--sync", other.id)
    world.require(other.is_focused(), "another program has the keyboard focus")


def check_forward(world, first, window, page, label):
    world.wait_for(window.is_viewable, 10, "%s: the first window to be shown" % label)
    world.wait_for(window.is_focused, 10, "%s: the first window to take the keyboard focus" % label)
    shown = world.windows()
    world.check(shown == [window], "%s: exactly the first window is shown: %s" % (label, shown))
    world.check(first.running(), "%s: the first program still runs" % label)
    world.check(first.page_url() == page, "%s: the window still shows %s (arguments ignored)" % (label, page))
    world.check(world.opened() == [], "%s: nothing was handed to the browser: %s" % (label, world.opened()))


def unreachable_holder(world):
    """A process that holds the data folder while nobody listens where it says: a start
    cannot hand over and must not run beside it, so it ends with the start-up failure."""
    with instance.FolderHolder(world.data_dir, "/nonexistent/%s.sock" % harness.IDENTIFIER):
        blocked = world.start_app(offline=True, label="blocked")
        code = blocked.wait_exit(timeout=30)
    world.check(code not in (0, None), "a start that cannot reach the holder fails (code %s)" % code)
    world.check("다온비 앱을 시작하지 못했습니다: " in blocked.log() and "/nonexistent/" in blocked.log(),
                "it says why on standard error: %r" % blocked.log()[-300:])
    world.check("다온비 연결 확인" not in blocked.log(), "it never reached the setup step")
    world.check(world.windows() == [], "it showed no window")


def scenario(world):
    unreachable_holder(world)
    first = world.start_app(offline=True, label="first")
    window = first.wait_window()
    page = first.wait_page_url(harness.BUNDLE_PAGE)
    world.start(["xmessage", "-name", "other-program", "-title", "other-program", "-geometry", "+300+300",
                 "another program"])
    other = world.wait_for(lambda: world.windows("^other-program$"), 10, "the other program's window")[0]

    other_program_takes_focus(world, other)
    start_again(world, "shown")
    check_forward(world, first, window, page, "shown")

    window.close()
    world.wait_for(lambda: not window.is_viewable(), 10, "the closed window to be hidden")
    world.check(first.running(), "closing the window leaves the program running (in the tray)")
    world.check(not first.windows(), "no window of the program is shown after closing")
    other_program_takes_focus(world, other)
    start_again(world, "hidden")
    check_forward(world, first, window, page, "hidden")

    # Same data folder, another runtime folder: the start still goes to the first program.
    runtime = os.path.join(world.tmp, "other-run")
    os.makedirs(runtime, mode=0o700)
    other_program_takes_focus(world, other)
    start_again(world, "other runtime folder", env={"XDG_RUNTIME_DIR": runtime})
    check_forward(world, first, window, page, "other runtime folder")
    made = sorted(name for name in os.listdir(runtime) if name.startswith(harness.IDENTIFIER))
    world.check(made == [], "the other runtime folder got no single-instance files: %s" % made)


harness.run(scenario)
