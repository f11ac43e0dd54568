#!/usr/bin/env python3
"""The host's own requests follow a redirect only within the site's https origin. The
probe (at start and behind site_online), the snapshot and the account call answered with
302 or 307 to a foreign https host, or to the site over plain http, fail on their own
failure paths: the start is offline and site_online false, the snapshot is not stored,
the account call is a warning. So does a redirect whose address carries user information,
even on the site itself. A 304 or 300 with a Location is no redirect but the answer.
Nothing reaches the other address, and local.json stays as it was."""

import os

import harness
from redirects import LOCAL, STOLEN, VARIANTS, leaked, sign_in


def probes(world):
    """The start-up probe, then site_online in the bundle page, for every variant."""
    service = world.service
    status, location, _ = VARIANTS[0]
    service.answer("/healthz", status=status, location=location)
    app = world.start_app(label="probe")
    app.wait_window()
    world.check("다온비 연결 확인: 오프라인" in app.wait_log("다온비 연결 확인"), "a redirected probe starts offline")
    app.wait_page_url(harness.BUNDLE_PAGE)
    for status, location, _ in VARIANTS:
        service.answer("/healthz", status=status, location=location)
        world.check(app.evaluate("hostBridge.invoke('site_online')") is False,
                    "site_online is false for %d to %s" % (status, location))
    # Within the origin a redirect is still followed.
    service.answer("/healthz", status=302, location="/healthz-moved")
    service.answer("/healthz-moved", body="ok")
    world.check(app.evaluate("hostBridge.invoke('site_online')") is True, "a redirect within the site is followed")
    app.stop()
    service.answer("/healthz", body="ok")


def answers_that_are_no_redirects(world):
    """A 304 or a 300 with a Location is the answer itself: the snapshot logs its status,
    the account call fails with it, and nothing asks for the Location."""
    service = world.service
    service.answer("/api/public/bootstrap", status=304, location=STOLEN)
    service.answer("/api/me", status=300, location=STOLEN)
    app = world.start_app(label="not-followed")
    app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    line = app.wait_log("기준값 스냅샷", timeout=20)
    world.check(line.endswith("기준값 스냅샷 응답 304 Not Modified"), "a 304 with a Location: the snapshot: %r" % line)
    sign_in(world, app)
    line = app.wait_log("계정 확인 실패", timeout=40)
    world.check(line.endswith("계정 확인 실패: /api/me 300 Multiple Choices"),
                "a 300 with a Location: the account call: %r" % line)
    app.stop()


def snapshot_and_account(world, number, variant):
    """One online start whose snapshot and first account call are both redirected."""
    status, location, refusal = variant
    service = world.service
    service.answer("/api/public/bootstrap", status=status, location=location)
    service.answer("/api/me", status=status, location=location)
    app = world.start_app(label="redirected-%d" % number)
    app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    line = app.wait_log("기준값 스냅샷", timeout=20)
    world.check(line.endswith("기준값 스냅샷을 받지 못함: " + refusal), "%d to %s: the snapshot: %r" % (status, location, line))
    # The session the account call would carry, before its first poll (20 s after the start).
    sign_in(world, app)
    line = app.wait_log("계정 확인 실패", timeout=40)
    world.check(line.endswith("계정 확인 실패: " + refusal), "%d to %s: the account call: %r" % (status, location, line))
    world.check(not world.windows("^이 PC 셈 옮기기$"), "no import is offered")
    app.stop()


def scenario(world):
    service = world.service
    os.makedirs(world.data_dir, exist_ok=True)
    with open(os.path.join(world.data_dir, "local.json"), "wb") as out:
        out.write(LOCAL)

    probes(world)
    answers_that_are_no_redirects(world)
    for number, variant in enumerate(VARIANTS):
        snapshot_and_account(world, number, variant)

    world.check(world.data_file("bootstrap.json") is None, "no redirected snapshot was stored")
    world.check(world.data_file("local.json") == LOCAL, "local.json is as it was")
    world.check(not leaked(service), "nothing reached another address: %s" % leaked(service))
    world.check(not service.requests(STOLEN), "nothing asked for the redirect's target")


harness.run(scenario)
