#!/usr/bin/env python3
"""A notification service that hangs costs at most the notification: with the service
stopped (SIGSTOP), the first close still hides the window at once, and the page and the
tray go on answering; once the service goes on, the tray hint reaches it."""

import os
import signal
import time

import desktop
import harness

HINT_TITLE = "다온비는 트레이에서 계속 실행됩니다"


def hidden_within(world, app, window, seconds):
    """How long the window took to hide after now, or None past `seconds`."""
    began = time.monotonic()
    try:
        world.wait_for(lambda: app.running() and window not in app.windows(), seconds, "the window to hide")
    except harness.Timeout:
        return None
    return time.monotonic() - began


def while_stopped(world, app, window, icon):
    window.close()
    took = hidden_within(world, app, window, 3)
    world.check(took is not None, "the first close hides the window at once (%s s)" % (took and "%.2f" % took))
    world.check(app.evaluate("1 + 1", timeout=3) == 2, "the page answers meanwhile")

    desktop.click_icon(icon)
    try:
        back = app.wait_window(3)
    except harness.Timeout:
        back = None
    world.check(back == window, "a click on the tray icon shows the window again")

    window.close()
    world.check(hidden_within(world, app, window, 3) is not None, "the next close hides it at once too")


def scenario(world):
    app = world.start_app()
    window = app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    icon = desktop.tray_icon(world, harness.TITLE)

    dunst = next(proc for proc in world.procs if proc.args[0] == "dunst")
    os.kill(dunst.pid, signal.SIGSTOP)
    try:
        while_stopped(world, app, window, icon)
    finally:
        os.kill(dunst.pid, signal.SIGCONT)
    try:
        world.notifications.wait(lambda n: n["summary"] == HINT_TITLE, 15)
        sent = True
    except harness.Timeout:
        sent = False
    world.check(sent, "once the service goes on, the tray hint is sent")
    world.check(app.running(), "the program runs on")


harness.run(scenario)
