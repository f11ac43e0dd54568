#!/usr/bin/env python3
"""The resident program: closing the window hides it to the tray (with a one-time hint),
the tray icon and its menu bring it back and switch its page, Ctrl+Shift+Space opens quick
find from anywhere, the menu checks for updates and ends the program."""

import html
import os
import time

import desktop
import harness

HINT_TITLE = "다온비는 트레이에서 계속 실행됩니다"
HINT_BODY = ("Ctrl+Shift+Space 로 언제든 빠른 찾기를 열 수 있습니다. "
             "끝내려면 트레이 아이콘 메뉴에서 '다온비 종료'를 누르세요.")
BUNDLE_ROOT = "qvapp://localhost/"
UPDATE_TITLE = "다온비 업데이트"
UP_TO_DATE = "지금 쓰는 0.1.5 이(가) 최신 버전입니다."

PALETTE_OPEN = ("(function () { var p = document.getElementById('palette');"
                " return !!(p && p.classList.contains('on')); })()")
# Puts a counter in place of the page's openPalette: the palette then stays closed, so
# every run of the quick-find script reaches it and is counted.
COUNT_OPENS = ("(function () { window.qvOpens = 0; window.qvRealOpen = window.qvRealOpen || openPalette;"
               " openPalette = function () { window.qvOpens++; }; return true; })()")
RESTORE_OPEN = "(function () { openPalette = window.qvRealOpen; return true; })()"

def hints(world):
    """The tray hints the program asked for so far."""
    return [n for n in world.notifications.all() if n["summary"] == HINT_TITLE]


def wait_hints(world, count, what):
    def enough():
        found = hints(world)
        return found if len(found) >= count else None
    return world.wait_for(enough, 15, what)


def hidden(app, main):
    return app.running() and main not in app.windows()


def close_to_tray(world, app, window):
    window.close()
    world.wait_for(lambda: hidden(app, window), 10, "the window to hide")


def scenario(world):
    service = world.service

    if not desktop.have_atspi():
        raise harness.Skip("needs %s with the Atspi bindings to read the message box" % desktop.SYSTEM_PYTHON)

    # ---- closing hides, once with the hint ------------------------------------------------
    # The accessibility bridge on: the update box's text is read through it.
    app = world.start_app(label="first", env={"NO_AT_BRIDGE": ""})
    window = app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    icon = desktop.tray_icon(world, harness.TITLE)

    close_to_tray(world, app, window)
    world.check(app.running(), "closing the window leaves the program running")
    world.check(desktop.tray_icon(world, harness.TITLE) == icon, "the tray icon stays after the window closed")
    hint = wait_hints(world, 1, "the tray hint")[0]
    # A service that reads markup gets the body escaped; what it shows is the text itself.
    world.check(html.unescape(hint["body"]) == HINT_BODY, "the tray hint's body: %r" % hint["body"])
    world.check(world.data_file("once-tray-hint") == b"1", "the hint's marker holds \"1\"")

    # ---- the tray icon brings the same window back ----------------------------------------
    desktop.click_icon(icon, 1)
    back = app.wait_window(10)
    world.check(back == window, "a left click shows the same window again, not a new one")
    world.wait_for(back.is_focused, 10, "the shown window to have the keyboard focus")
    world.check(app.page_url() == harness.SITE_URL, "the page stayed as it was while hidden")
    time.sleep(0.5)
    world.check(not desktop.tray_popups(app, window), "a left click does not open the menu")

    close_to_tray(world, app, window)
    time.sleep(1.5)
    world.check(len(hints(world)) == 1, "the second close only hides: %d hints" % len(hints(world)))

    # ---- the menu's items ---------------------------------------------------------------
    desktop.choose_tray_item(world, app, window, icon, "다온비 열기")
    world.check(app.wait_window(10) == window, "the open item shows the window")
    desktop.choose_tray_item(world, app, window, icon, "오프라인 계산기")
    world.check(app.wait_page_url(BUNDLE_ROOT) == BUNDLE_ROOT, "the offline item opens the bundle root")
    world.wait_for(lambda: app.evaluate("typeof openPalette === 'function'"), 15, "the bundle page's quick find")
    desktop.choose_tray_item(world, app, window, icon, "빠른 찾기 (Ctrl+Shift+Space)")
    world.check(world.wait_for(lambda: app.evaluate(PALETTE_OPEN), 10, "the palette opened from the menu"),
                "the quick-find item opens the page's palette")
    app.evaluate("closePalette()")
    desktop.choose_tray_item(world, app, window, icon, "온라인으로 열기")
    world.check(app.wait_page_url(harness.SITE_URL) == harness.SITE_URL, "the online item opens the website")
    desktop.choose_tray_item(world, app, window, icon, "오프라인 계산기")
    app.wait_page_url(BUNDLE_ROOT)
    world.wait_for(lambda: app.evaluate("typeof openPalette === 'function'"), 15, "the bundle page again")

    # ---- the global shortcut, from another program's window ----------------------------------
    other = world.start(["xmessage", "-name", "other-program", "-title", "other-program", "another program"])
    foreign = world.wait_for(lambda: world.windows("^other-program$"), 10, "another program's window")[0]
    close_to_tray(world, app, window)
    world.xdotool("windowfocus", "--sync", foreign.id, check=False)

    for keys in ("ctrl+space", "shift+space"):
        world.xdotool("key", "--clearmodifiers", keys)
        time.sleep(1.5)
        world.check(hidden(app, window), "%s does nothing: the window stays hidden" % keys)

    world.xdotool("key", "ctrl+shift+space")
    shown = app.wait_window(10)
    world.check(shown == window, "the shortcut shows the hidden window")
    world.check(world.wait_for(lambda: app.evaluate(PALETTE_OPEN), 10, "the palette opened by the shortcut"),
                "the shortcut opens the palette")
    try:
        world.wait_for(shown.is_focused, 10, "the window to take the focus from the other program")
    except harness.Timeout:
        world.check(False, "the window takes the focus from the other program (the focus is on %s, the other "
                           "program's window is %s)" % (world.xdotool("getwindowfocus", "-f", check=False).strip(),
                                                        foreign.id))
    time.sleep(0.5)
    world.screenshot("shortcut-palette")
    other.terminate()

    # Holding the keys: first make sure this display repeats a held key at all.
    app.evaluate("closePalette()")
    world.xdotool("windowfocus", "--sync", window.id, check=False)
    app.evaluate("(function () { var q = document.getElementById('hq'); q.value = ''; q.focus(); return true; })()")
    world.xdotool("keydown", "a")
    time.sleep(1.5)
    world.xdotool("keyup", "a")
    typed = app.evaluate("document.getElementById('hq').value")
    world.require(len(typed) > 2, "the display repeats a held key (%r), so a repeating shortcut would show" % typed)
    app.evaluate("(function () { var q = document.getElementById('hq'); q.value = ''; q.blur(); return true; })()")
    app.evaluate(COUNT_OPENS)
    world.xdotool("keydown", "ctrl+shift+space")
    time.sleep(2.5)
    world.xdotool("keyup", "space", "shift", "ctrl")
    time.sleep(1)
    opens = app.evaluate("window.qvOpens")
    world.check(opens == 1, "holding the keys runs quick find once: %r times" % opens)
    app.evaluate(RESTORE_OPEN)

    # ---- a manual update check with nothing newer -------------------------------------------
    since = time.monotonic()
    desktop.choose_tray_item(world, app, window, icon, "업데이트 확인")
    box = world.wait_for(lambda: world.windows("^" + UPDATE_TITLE + "$"), 20, "the box titled " + UPDATE_TITLE)[0]
    asked = service.requests("/desktop/latest.json", since=since)
    world.check(len(asked) == 1 and not asked[0].from_web_view(), "the check asked the manifest once: %d" % len(asked))
    world.check(app.wait_log("최신 버전입니다") is not None, "the check is logged as up to date")
    text = desktop.box_text(world)
    world.check(text.splitlines() == [UP_TO_DATE], "the box says %r: %r" % (UP_TO_DATE, text))
    world.screenshot("update-up-to-date")
    world.xdotool("windowfocus", "--sync", box.id, check=False)
    box.key("Return")
    world.wait_for(lambda: not world.windows("^" + UPDATE_TITLE + "$"), 10, "the box to close")
    world.check(app.running(), "closing the box leaves the program running")

    # ---- quit -----------------------------------------------------------------------------
    desktop.choose_tray_item(world, app, window, icon, "다온비 종료")
    world.check(app.wait_exit(15) == 0, "the quit item ends the program with exit code 0")

    # ---- a restart keeps the hint's marker; deleting it brings the hint back -----------------
    again = world.start_app(label="second")
    window = again.wait_window()
    # Until the tray holds the new icon, closing only minimises.
    icon = desktop.tray_icon(world, harness.TITLE)
    close_to_tray(world, again, window)
    time.sleep(1.5)
    world.check(len(hints(world)) == 1, "after a restart closing shows no hint: %d hints" % len(hints(world)))
    os.remove(os.path.join(world.data_dir, "once-tray-hint"))
    desktop.click_icon(icon, 1)
    again.wait_window(10)
    close_to_tray(world, again, window)
    world.check(len(wait_hints(world, 2, "the hint again")) == 2, "deleting the marker brings the hint back once")
    desktop.choose_tray_item(world, again, window, icon, "다온비 종료")
    world.check(again.wait_exit(15) == 0, "quitting while hidden ends with code 0")

    # The tray icon and its menu go by without GTK or GDK complaining (a tray plug realized
    # twice shows as a Gdk-CRITICAL).
    for run in (app, again):
        found = [line for line in run.log().splitlines() if "-CRITICAL **" in line]
        world.check(not found, "the %s run logs no GLib criticals: %r" % (run.label, found))


harness.run(scenario)
