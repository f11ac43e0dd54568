#!/usr/bin/env python3
"""Moving PC-saved calculations, when the import answers 302 or 307 to a foreign https
host, to the site over plain http or to the site with user information in the address:
the batch goes nowhere else, the move stops with the refusal in its result box, and
local.json keeps every calculation.

Each case is one start: the account thread's first poll comes 20 s after it."""

import json
import os

import desktop
import harness
import service as service_module
from redirects import LOCAL, STOLEN, USER, VARIANTS, leaked, sign_in

TITLE = "이 PC 셈 옮기기"


def me(request):
    cookies = (request.headers.get("cookie") or "").split("; ")
    user = {"id": USER, "nick": "하나", "noti": []} if "sid=" + service_module.session_of(USER) in cookies else None
    return service_module.Answer(body=json.dumps({"csrf": "csrf-u1", "user": user}).encode(),
                                 content_type="application/json")


def wait_box(world, other_than=None, timeout=40):
    def found():
        return next((b for b in world.windows("^" + TITLE + "$") if b != other_than), None)
    return world.wait_for(found, timeout, "the box titled " + TITLE)


def press_return(world, box):
    """A real key press (XTest) on the box: Return takes its default button."""
    world.xdotool("windowfocus", "--sync", box.id, check=False)
    world.xdotool("key", "Return")
    world.wait_for(lambda: box not in world.windows("^" + TITLE + "$"), 10, "the box to close")


def refused_import(world, number, variant):
    status, location, refusal = variant
    service = world.service
    service.answer("/api/me/calcs/import", status=status, location=location)
    since = len(service.requests("/api/me/calcs/import"))
    app = world.start_app(label="import-%d" % number, env={"NO_AT_BRIDGE": ""})
    app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    sign_in(world, app)

    question = wait_box(world)
    press_return(world, question)
    result = wait_box(world, other_than=question)
    text = desktop.box_text(world).splitlines()
    world.check("셈 0개를 옮기고 멈췄습니다: " + refusal in text, "%d to %s: the result: %s" % (status, location, text))
    press_return(world, result)
    sent = service.requests("/api/me/calcs/import")[since:]
    world.check([r.host for r in sent] == ["www.quorvel.com"], "%d to %s: one batch, to the site only: %s"
                % (status, location, [r.host for r in sent]))
    world.check(world.data_file("local.json") == LOCAL, "%d to %s: local.json is as it was" % (status, location))
    app.stop()


def scenario(world):
    world.require(desktop.have_atspi(), "the accessibility bindings that scripts/setup installs")
    world.service.answer("/api/me", handler=me)
    os.makedirs(world.data_dir, exist_ok=True)
    with open(os.path.join(world.data_dir, "local.json"), "wb") as out:
        out.write(LOCAL)

    for number, variant in enumerate(VARIANTS):
        refused_import(world, number, variant)

    world.check(not leaked(world.service), "nothing reached another address: %s" % leaked(world.service))
    world.check(not world.service.requests(STOLEN), "nothing asked for a redirect's target")


harness.run(scenario)
