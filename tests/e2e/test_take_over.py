#!/usr/bin/env python3
"""A start that waits for the running program takes over once that one ends: when the
holder of the data folder ends while the start is still looking for its socket, and when
the running program, stopped while the start waits for its answer, is killed. Either way
the waiting start becomes the one program on the data folder, and a start after it hands
over to it."""

import os
import signal

import harness
import instance


def becomes_the_program(world, label, app):
    window = app.wait_window(30)
    world.check(app.running(), "%s: the waiting start runs as the program" % label)
    world.check(world.windows() == [window], "%s: one program window: %s" % (label, world.windows()))
    later = world.start_app(offline=True, label=label + "-later",
                            env={"XDG_RUNTIME_DIR": instance.runtime_folder(world, label)})
    code = later.wait_exit(timeout=30)
    world.check(code == 0, "%s: a later start hands over to it (code %s)" % (label, code))
    world.check(world.windows() == [window], "%s: still one program window" % label)
    app.stop()


def holder_ends_while_the_start_looks(world):
    label = "holder-ends"
    with instance.FolderHolder(world.data_dir, "/nonexistent/%s.sock" % harness.IDENTIFIER) as holder:
        with world.watch_data() as watch:
            waiting = world.start_app(offline=True, label=label)
            # It reads the record again and again while nothing listens there.
            world.wait_for(lambda: [e for e in watch.events() if e == (instance.RECORD, "read")], 20,
                           "the start to read the holder's record")
        world.check(waiting.running() and world.windows() == [], "%s: the start waits, showing nothing" % label)
        holder.release()
    becomes_the_program(world, label, waiting)


def holder_stopped_then_killed(world):
    label = "holder-killed"
    first = world.start_app(offline=True, label=label + "-first")
    first.wait_window()
    first.wait_page_url(harness.BUNDLE_PAGE)
    with open(os.path.join(world.data_dir, instance.RECORD)) as handle:
        socket_path = handle.read().strip()
    os.kill(first.proc.pid, signal.SIGSTOP)
    waiting = world.start_app(offline=True, label=label + "-waiting",
                              env={"XDG_RUNTIME_DIR": instance.runtime_folder(world, label + "-waiting")})
    # Connected and waiting for the stopped program's answer.
    world.wait_for(lambda: instance.pending_connections(socket_path) > 0, 20, "the start to wait at " + socket_path)
    world.check(waiting.running(), "%s: the start waits for the stopped program" % label)
    os.killpg(first.proc.pid, signal.SIGKILL)
    first.proc.wait(10)
    world.wait_for(lambda: not first.windows(), 15, "the killed program's window to go")
    becomes_the_program(world, label, waiting)


def scenario(world):
    holder_ends_while_the_start_looks(world)
    holder_stopped_then_killed(world)


harness.run(scenario)
