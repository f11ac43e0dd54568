#!/usr/bin/env python3
"""Moving the calculations saved on this PC while the offline page is open in the window:
the user switches the window to the built-in page (the tray's offline item) while the
question is open, so that page holds the calculations in memory. Once they have been
moved, that page cannot write them back: a save it makes while the result box is open
leaves them gone, and the next poll offers nothing."""

import json
import os
import time

import desktop
import harness
import service as service_module

TITLE = "이 PC 셈 옮기기"
USER = "u1"
SITE_ORIGIN = "https://www.quorvel.com"


def saved_calc(number):
    return {"id": "L%d" % number, "calcId": "salary", "name": "월급 %d" % number, "folder": "", "v": {"pay": number},
            "memo": "", "created": "2024-05-01", "updated": "2024-05-01", "pinned": False, "inFlow": False,
            "alert": {"on": False, "days": 3}, "share": None, "hist": [], "tags": [], "uploaded": False}


def local_json(world):
    return json.loads(world.data_file("local.json") or b"null")


def wait_box(world, timeout, other_than=None):
    def found():
        boxes = [b for b in world.windows("^" + TITLE + "$") if b != other_than]
        return boxes[0] if boxes else None
    return world.wait_for(found, timeout, "the box titled " + TITLE)


def answer_box(world, box):
    """Return on the box as the keyboard sends it: its default, accepting button."""
    world.xdotool("windowfocus", "--sync", box.id, check=False)
    world.xdotool("key", "Return")
    world.wait_for(lambda: box not in world.windows("^" + TITLE + "$"), 10, "the box to close")


def account_calls(world, since):
    return [r for r in world.service.requests("/api/me", since=since) if not r.from_web_view()]


def next_poll(world, window, other, since, last_start):
    """The first account call after `since`: a window gaining the focus at least 30 s after
    the last poll began brings it forward."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        found = account_calls(world, since)
        if found:
            return found[0]
        if time.monotonic() >= last_start + 31:
            world.xdotool("windowfocus", "--sync", other.id, check=False)
            world.xdotool("windowfocus", "--sync", window.id, check=False)
            last_start = time.monotonic()
        time.sleep(0.2)
    raise harness.Timeout("timed out waiting for an account call")


def scenario(world):
    service = world.service

    def me(request):
        cookies = (request.headers.get("cookie") or "").split("; ")
        signed_in = "sid=" + service_module.session_of(USER) in cookies
        user = {"id": USER, "nick": "하나", "noti": []} if signed_in else None
        return service_module.Answer(body=json.dumps({"ok": True, "csrf": "c1", "user": user}).encode(),
                                     content_type="application/json")

    def take_import(request):
        count = len(request.json().get("saved", []))
        return service_module.Answer(body=json.dumps({"ok": True, "imported": count}).encode(),
                                     content_type="application/json")

    service.answer("/api/me", handler=me)
    service.answer("/api/me/calcs/import", handler=take_import)
    os.makedirs(world.data_dir, exist_ok=True)
    with open(os.path.join(world.data_dir, "local.json"), "w", encoding="utf-8") as out:
        json.dump({"version": 1, "seq": 2, "saved": [saved_calc(2), saved_calc(1)], "trash": [], "acts": []}, out,
                  ensure_ascii=False)
    other = world.start(["xmessage", "-name", "other-program", "-title", "other-program", "another program"])
    other_window = world.wait_for(lambda: world.windows("^other-program$"), 10, "another program's window")[0]

    app = world.start_app()
    window = app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    app.navigate(SITE_ORIGIN + "/login?user=" + USER)
    world.wait_for(lambda: app.evaluate("!!document.getElementById('signedIn')"), 20, "the signed-in page")

    # The question comes at the first poll; meanwhile the window goes to the offline page,
    # which loads both calculations.
    question = wait_box(world, 60)
    first_poll = account_calls(world, app.started)[0]
    # Site pages cannot lead to the built-in page; the tray's offline item can.
    icon = desktop.tray_icon(world, harness.TITLE)
    desktop.choose_tray_item(world, app, window, icon, "오프라인 계산기", besides=[question])
    app.wait_page_url(lambda url: url.startswith("qvapp://localhost/"))
    world.wait_for(lambda: app.evaluate("API.get('/api/me').then(r => r.user.saved.length)") == 2, 20,
                   "the offline page to hold both calculations")
    app.evaluate("window.qvBeforeTheMove = true")

    answer_box(world, question)
    result = wait_box(world, 30, other_than=question)
    batches = [len(r.json()["saved"]) for r in service.requests("/api/me/calcs/import")]
    world.check(batches == [2], "both went in one batch: %s" % batches)
    world.check(local_json(world)["saved"] == [], "local.json holds no saved calculation after the move")

    # While the result box is open, the offline page is a new one, and what it saves
    # (a new calculation, then its deletion) brings nothing back.
    fresh = True
    try:
        world.wait_for(lambda: app.evaluate("window.qvBeforeTheMove !== true && document.readyState === 'complete'"),
                       15, "the offline page to be reloaded before the result box closes")
    except harness.Timeout:
        fresh = False
    world.check(fresh, "the offline page was reloaded while the result box is open")
    saved = app.evaluate("API.post('/api/me/calcs', {name: '새 셈', calcId: 'bmi'})"
                         ".then(r => r.ok ? API.del('/api/me/calcs/' + r.item.id) : r).then(r => [r.ok, r.item.id])")
    world.check(saved[0] is True, "the page saved and deleted a calculation: %s" % saved)
    after = local_json(world)
    world.check(after["saved"] == [], "the moved calculations stay gone: %s" % [s.get("id") for s in after["saved"]])
    world.check([t["id"] for t in after["trash"]] == [saved[1]], "the trash holds only the page's own: %s"
                % [t.get("id") for t in after["trash"]])
    world.check(saved[1] not in ("L1", "L2"), "the new calculation has a number of its own: %s" % saved[1])
    world.screenshot("result")
    app.evaluate("window.qvBeforeTheMove = true")
    answer_box(world, result)
    # Closing the result box reloads the window's page once more.
    world.wait_for(lambda: app.evaluate("window.qvBeforeTheMove !== true && document.readyState === 'complete'"),
                   15, "the page's reload after the result box")

    # The next poll, back on the website: nothing left to offer.
    app.navigate(harness.SITE_URL)
    app.wait_page_url(harness.SITE_URL)
    since = time.monotonic()
    next_poll(world, window, other_window, since, first_poll.time)
    time.sleep(3)
    world.check(not world.windows("^" + TITLE + "$"), "the next poll offers nothing")
    world.check(len(service.requests("/api/me/calcs/import")) == 1, "nothing was sent a second time")
    other.terminate()


harness.run(scenario)
