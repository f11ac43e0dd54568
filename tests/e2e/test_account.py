#!/usr/bin/env python3
"""The account link: after signing in on the stand-in website in the window, the account's
new notices arrive as notifications (one summary for four, nothing in quiet hours), and
the calculations saved on this PC are offered, sent in batches and removed from
local.json as far as the site took them; a refusal holds until the program restarts.

The account thread's first poll comes 20 s after start and then every 120 s; a window
gaining the focus at least 30 s after a poll began brings the next one forward, which is
how this scenario moves on."""

import html
import json
import os
import time

import desktop
import harness
import service as service_module

TITLE = "이 PC 셈 옮기기"
USER = "u1"
NICK = "하나"
CSRF = "csrf-u1"
SITE_ORIGIN = "https://www.quorvel.com"
SUMMARY_TITLE = "다온비 새 알림"
SUMMARY_BODY = "새 알림이 4개 있습니다. 알림함에서 확인하세요."
REFUSED = "서버가 요청을 받지 않았습니다"
MOVED_ALL = "셈 1개를 계정으로 옮겼습니다. 셈 보관함의 '가져온 셈' 폴더에서 볼 수 있습니다."
RECORD_KEYS = ["calc", "folder", "inputs", "memo", "name"]
ME_HEADERS = ["host", "cookie", "accept"]
IMPORT_HEADERS = ["host", "cookie", "origin", "x-csrf-token", "accept", "content-type", "content-length"]


# ---- what the offline page would have saved ----------------------------------------------


def saved_calc(number):
    """A saved calculation with its keys in the order the page's serialiser writes them."""
    return {"id": "L%d" % number, "calcId": "salary", "name": "월급 %d" % number,
            "folder": "월급" if number % 2 else "", "v": {"pay": 3000000 + number}, "memo": "",
            "created": "2024-05-01", "updated": "2024-05-01", "pinned": False, "inFlow": False,
            "alert": {"on": False, "days": 3}, "share": None, "hist": [], "tags": [], "uploaded": False}


def local_store(count):
    return {"version": 1, "seq": count, "saved": [saved_calc(n) for n in range(count, 0, -1)],
            "trash": [], "acts": [{"at": "2024-05-01", "type": "save", "text": "셈 저장", "go": "/me"}]}


def page_json(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def host_json(value):
    """Compact with sorted keys, as the host writes its files."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8")


def notice(number, read=False):
    return {"id": str(number), "type": "system", "title": "알림 %d" % number, "body": "내용 %d" % number,
            "at": "2024-05-01", "read": read, "go": "/me"}


# ---- the desktop --------------------------------------------------------------------------


def box_text(world):
    """The open box's labels and buttons."""
    return desktop.box_text(world, buttons=True)


def press_button(world, box, label):
    """Presses the box's button `label` as a click would (through the accessibility bus)."""
    world.require(desktop.press_box_button(world, label), "the box has a button %r" % label)
    world.wait_for(lambda: box not in world.windows("^" + TITLE + "$"), 10, "the box to close")


def notifications(world):
    """The program's notifications so far, after a moment for a call just made to reach
    the bus monitor."""
    time.sleep(0.5)
    return [{"summary": n["summary"], "body": html.unescape(n["body"] or "")} for n in world.notifications.all()]


def wait_box(world, timeout, other_than=None):
    def found():
        boxes = [b for b in world.windows("^" + TITLE + "$") if b != other_than]
        return boxes[0] if boxes else None
    return world.wait_for(found, timeout, "the box titled " + TITLE)


def press(world, box, key):
    """Answers the box with a key: Return takes the default button (the accepting one)."""
    box.key(key)
    world.wait_for(lambda: box not in world.windows("^" + TITLE + "$"), 10, "the box to close")


def sign_in(world, app):
    """Signs in on the stand-in website (its answer sets the session cookie), then goes
    back to the site's root."""
    app.navigate(SITE_ORIGIN + "/login?user=" + USER)
    app.wait_page_url(lambda url: "/login" in url)
    world.wait_for(lambda: app.evaluate("!!document.getElementById('signedIn')"), 15, "the signed-in page")
    app.navigate(harness.SITE_URL)
    app.wait_page_url(harness.SITE_URL)


class Polls:
    """Account calls as the service sees them, and the focus changes that bring the next
    poll forward."""

    def __init__(self, world, other):
        self.world = world
        self.other = other

    def calls(self, since):
        return [r for r in self.world.service.requests("/api/me", since=since) if not r.from_web_view()]

    def next(self, window, since, last_start, timeout=170):
        """The first account call after `since`. Each focus change comes at least 31 s after
        the last poll start we know of, so the program takes it as a reason to poll."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.calls(since)
            if found:
                return found[0]
            if time.monotonic() >= last_start + 31:
                self.world.xdotool("windowfocus", "--sync", self.other.id, check=False)
                time.sleep(0.3)
                self.world.xdotool("windowfocus", "--sync", window.id, check=False)
                last_start = time.monotonic()
            time.sleep(0.2)
        raise harness.Timeout("timed out waiting for an account call")


def quiet_now():
    """Quiet hours from the start of this hour for two hours (across midnight late at night)."""
    hour = time.localtime().tm_hour
    return {"on": True, "from": "%02d:00" % hour, "to": "%02d:00" % ((hour + 2) % 24)}


# ---- the scenario ------------------------------------------------------------------------------


def scenario(world):
    service = world.service
    # The boxes' texts are read through the accessibility bus; setup installs what that needs.
    world.require(desktop.have_atspi(), "%s has the Atspi bindings" % desktop.SYSTEM_PYTHON)

    account = {"noti": [notice(n) for n in (14, 13, 12, 11)] + [notice(10), notice(9, read=True)], "quiet": None}

    def me(request):
        cookies = (request.headers.get("cookie") or "").split("; ")
        if "sid=" + service_module.session_of(USER) not in cookies:
            body = {"ok": True, "csrf": "csrf-anon", "user": None}
        else:
            user = {"id": USER, "nick": NICK, "email": "u1@example.org", "noti": list(account["noti"])}
            if account["quiet"]:
                user["notify"] = {"quiet": account["quiet"]}
            body = {"ok": True, "csrf": CSRF, "user": user}
        return service_module.Answer(body=page_json(body).encode("utf-8"), content_type="application/json")

    imports = []

    def take_import(request):
        imports.append(request)
        if len(imports) == 2:
            return service_module.Answer(status=500)  # the second batch of the first run
        count = len(request.json().get("saved", []))
        return service_module.Answer(body=page_json({"ok": True, "imported": count}).encode(),
                                     content_type="application/json")

    service.answer("/api/me", handler=me)
    service.answer("/api/me/calcs/import", handler=take_import)

    os.makedirs(world.data_dir, exist_ok=True)
    store = local_store(201)
    with open(os.path.join(world.data_dir, "local.json"), "w", encoding="utf-8") as out:
        out.write(page_json(store))
    with open(os.path.join(world.data_dir, "noti-seen.json"), "w") as out:
        out.write('{"u1":10}')

    other = world.start(["xmessage", "-name", "other-program", "-title", "other-program", "another program"])
    other_window = world.wait_for(lambda: world.windows("^other-program$"), 10, "another program's window")[0]
    polls = Polls(world, other_window)
    at_bridge = {"NO_AT_BRIDGE": ""}

    # ---- signed in: four new notices as one summary, then the question ---------------------
    app = world.start_app(label="first", env=at_bridge)
    window = app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    sign_in(world, app)
    first = polls.next(window, app.started, app.started + 20)
    world.check(first.headers.get("cookie") == "sid=" + service_module.session_of(USER),
                "the account call carries the web view's session cookie")
    world.check(first.headers.get("accept") == "application/json", "the account call asks for JSON")
    world.check(first.names == ME_HEADERS, "the account call's headers, all of them: %s" % first.names)

    box = wait_box(world, 20)
    shown = notifications(world)
    world.check(shown == [{"summary": SUMMARY_TITLE, "body": SUMMARY_BODY}],
                "four new notices come as one summary: %s" % shown)
    world.check(world.data_file("noti-seen.json") == b'{"u1":14}', "the mark moves to the highest id: %r"
                % world.data_file("noti-seen.json"))
    text = box_text(world).splitlines()
    for line in ("로그인하기 전에 이 PC에 저장한 셈이 201개 있습니다.", NICK + " 계정의 셈 보관함으로 옮길까요?",
                 "옮긴 셈은 '가져온 셈' 폴더에 들어갑니다.", "button:옮기기", "button:나중에"):
        world.check(line in text, "the question shows %r: %s" % (line, text))
    world.check(not imports, "nothing is sent before the answer")
    world.screenshot("question")

    press(world, box, "Return")
    result = wait_box(world, 30, other_than=box)
    world.check([len(r.json()["saved"]) for r in imports] == [200, 1],
                "the calculations go in batches of 200 and 1: %s" % [len(r.json()["saved"]) for r in imports])
    if imports:
        request = imports[0]
        world.check(request.names == IMPORT_HEADERS, "the import's headers, all of them in order: %s" % request.names)
        world.check(request.headers.get("cookie") == "sid=" + service_module.session_of(USER), "with the cookie")
        world.check(request.headers.get("origin") == SITE_ORIGIN, "with the site origin")
        world.check(request.headers.get("x-csrf-token") == CSRF, "with the account call's CSRF token")
        world.check(request.headers.get("content-type") == "application/json; charset=utf-8", "sent as JSON")
        world.check(not request.from_web_view(), "sent by the host, not the page")
        records = json.loads(request.body, object_pairs_hook=lambda pairs: pairs)[0][1]
        world.check(all([key for key, _ in record] == RECORD_KEYS for record in records),
                    "every record lists calc, folder, inputs, memo, name")
        first_record = dict(records[0])
        world.check(first_record == {"calc": "salary", "folder": "월급", "inputs": [("pay", 3000201)], "memo": "",
                                     "name": "월급 201"}, "the first record: %s" % first_record)
    text = box_text(world).splitlines()
    world.check("셈 200개를 옮기고 멈췄습니다: " + REFUSED in text and "남은 셈은 다음에 다시 옮길 수 있습니다." in text,
                "the result tells the 200 moved and why it stopped: %s" % text)
    world.check(len([line for line in text if line.startswith("button:")]) == 1,
                "the result box has a single button: %s" % text)
    expected = dict(store)
    expected["saved"] = [saved_calc(1)]
    kept = world.data_file("local.json")
    world.check(kept == host_json(expected), "local.json keeps only the calculation that was not moved: %r"
                % (kept[:200] if kept else kept))
    world.screenshot("result")

    # What the next poll sees: quiet hours now, and two more notices.
    account["quiet"] = quiet_now()
    account["noti"] = [notice(16), notice(15)] + account["noti"]
    closed = time.monotonic()
    press(world, result, "Return")
    reload = service.wait_request(lambda r: r.path == "/" and r.from_web_view(), timeout=15, since=closed)
    world.check(reload is not None, "the site page reloads after the move")

    # ---- quiet hours: nothing shown; "later" on the question -----------------------------------
    second = polls.next(window, closed, first.time)
    box = wait_box(world, 20)
    text = box_text(world).splitlines()
    world.check("로그인하기 전에 이 PC에 저장한 셈이 1개 있습니다." in text, "asked again for the one left: %s" % text)
    shown = notifications(world)
    world.check(len(shown) == 1, "nothing is shown during the quiet hours: %s" % shown[1:])
    world.check(world.data_file("noti-seen.json") == b'{"u1":14}', "nor is the mark moved")
    refused = time.monotonic()
    press_button(world, box, "나중에")
    time.sleep(1)
    world.check(len(imports) == 2, "a refusal sends nothing")
    world.check(world.data_file("local.json") == kept, "a refusal leaves local.json as it was")

    # ---- after the quiet hours: the two waiting notices; no question this run ------------------
    account["quiet"] = None
    polls.next(window, refused, second.time)
    world.wait_for(lambda: len(notifications(world)) >= 3, 15, "the waiting notices")
    shown = notifications(world)
    world.check(shown[1:] == [{"summary": "알림 15", "body": "내용 15"}, {"summary": "알림 16", "body": "내용 16"}],
                "the two waiting notices, one each in id order: %s" % shown[1:])
    time.sleep(3)
    world.check(not world.windows("^" + TITLE + "$"), "after the refusal the question is not asked again")
    world.check(world.data_file("noti-seen.json") == b'{"u1":16}', "the mark moves to 16")

    # ---- a new start asks again; this time everything goes ----------------------------------------
    app.stop()
    again = world.start_app(label="second", env=at_bridge)
    window = again.wait_window()
    again.wait_page_url(harness.SITE_URL)
    sign_in(world, again)
    polls.next(window, again.started, again.started + 20)
    box = wait_box(world, 20)
    press(world, box, "Return")
    result = wait_box(world, 30, other_than=box)
    world.check(len(imports) == 3 and len(imports[2].json()["saved"]) == 1, "the one left goes in one batch")
    text = box_text(world).splitlines()
    world.check(MOVED_ALL in text, "the result says all moved: %s" % text)
    expected["saved"] = []
    world.check(world.data_file("local.json") == host_json(expected), "local.json's saved list is empty now")
    closed = time.monotonic()
    press(world, result, "Return")
    reload = service.wait_request(lambda r: r.path == "/" and r.from_web_view(), timeout=15, since=closed)
    world.check(reload is not None, "the site page reloads again")
    other.terminate()


harness.run(scenario)
