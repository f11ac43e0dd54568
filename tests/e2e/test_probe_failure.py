#!/usr/bin/env python3
"""The site answers its health probe with 500, or holds the answer back for 10 s: either
way the program gives up on the site after at most about 3 s, opens the bundle page and
stores nothing."""

import time

import harness

HELD_FOR = 10.0
# The probe's own limit is 3 s; the rest is slack for starting the program on a busy
# machine. It stays well below HELD_FOR, so a probe without its limit shows here.
GIVE_UP_BY = 8.0


def start_and_measure(world, label):
    before = len(world.service.requests())
    started = time.monotonic()
    app = world.start_app(label=label)
    app.wait_window(timeout=HELD_FOR + 20)
    waited = time.monotonic() - started
    return app, waited, world.service.requests()[before:]


def check_offline_start(world, app, label):
    world.check(app.wait_page_url(harness.BUNDLE_PAGE) == harness.BUNDLE_PAGE,
                "%s: the window shows the bundle page" % label)
    world.check("다온비 연결 확인: 오프라인" in app.wait_log("다온비 연결 확인"), "%s: the start is logged as offline" % label)


def scenario(world):
    service = world.service

    service.answer("/healthz", status=500, body="internal error")
    app, waited, seen = start_and_measure(world, "status-500")
    world.check(waited <= GIVE_UP_BY,
                "500: the window shows %.1f s after the start (at most %.0f s)" % (waited, GIVE_UP_BY))
    world.check(seen and seen[0].path == "/healthz", "500: the start asked /healthz")
    check_offline_start(world, app, "500")
    app.stop()

    service.answer("/healthz", status=200, body="ok", delay=HELD_FOR)
    app, waited, seen = start_and_measure(world, "no-answer")
    world.check(waited <= GIVE_UP_BY, "no answer: the window shows %.1f s after the start, before the service "
                                      "answers at %.0f s" % (waited, HELD_FOR))
    world.check(seen and seen[0].path == "/healthz", "no answer: the start asked /healthz")
    check_offline_start(world, app, "no answer")

    snapshot_requests = [r.target for r in service.requests("/api/public/bootstrap")]
    world.check(not snapshot_requests, "no snapshot is fetched after a failed probe: %s" % snapshot_requests)
    world.check(world.data_file("bootstrap.json") is None, "no bootstrap.json is stored")
    updates = [r.target for r in service.requests("/desktop/latest.json")]
    world.check(not updates, "no automatic update check after a failed probe: %s" % updates)


harness.run(scenario)
