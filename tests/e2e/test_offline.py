#!/usr/bin/env python3
"""Forced offline start: the program asks the service nothing at start and opens the
bundle page; the page's status bar then asks whether the site is back, through the
host's probe of /healthz, every 30 seconds, and offers the way back once it is."""

import harness

# The status bar asks at load and then every 30 s; the gap is measured between two
# host requests, so loaded machines may stretch it a little.
POLL_GAP = (25.0, 40.0)


def link_shown(app):
    return app.evaluate("(function () { var l = document.getElementById('offLink');"
                        " return l ? !l.hidden : null; })()")


def scenario(world):
    service = world.service
    # Down at first, so the first answer to the page is false and a later true is the
    # host's probe answering, not a default.
    service.answer("/healthz", status=503, body="maintenance")

    app = world.start_app(offline=True)
    window = app.wait_window()
    world.check(app.wait_page_url(harness.BUNDLE_PAGE) == harness.BUNDLE_PAGE,
                "the window shows the bundle page " + harness.BUNDLE_PAGE)
    size = window.geometry()
    world.check((size.get("width"), size.get("height")) == (1280, 860),
                "the window opens with an inner size of 1280 x 860: %s" % size)
    world.check(window.minimum_size() == (400, 600), "the window keeps at least 400 x 600: %s"
                % (window.minimum_size(),))
    world.check("다온비 연결 확인: 오프라인" in app.wait_log("다온비 연결 확인"), "the start is logged as offline")
    # The mode is logged after the start-up probe would have run and before the window
    # exists; the page can only ask later.
    decided = app.log_time("다온비 연결 확인")
    early = [r.target for r in service.requests() if r.wall < decided]
    world.check(not early, "no request reached the service while the program started: %s" % early)

    first = service.wait_request(lambda r: r.path == "/healthz", timeout=30)
    world.require(first is not None, "the page's site check reaches /healthz after the page loaded")
    world.check(not first.from_web_view(), "the check comes from the host's probe, not from the page's engine")
    world.wait_for(lambda: link_shown(app) is False, 10, "the status bar with its link hidden (site down)")

    service.answer("/healthz", status=200, body="ok")
    second = service.wait_request(lambda r: r.path == "/healthz" and r.time > first.time + 1, timeout=POLL_GAP[1] + 5)
    world.require(second is not None, "a second /healthz follows")
    gap = second.time - first.time
    world.check(POLL_GAP[0] <= gap <= POLL_GAP[1], "the second check comes about 30 s after the first (%.1f s)" % gap)
    world.wait_for(lambda: link_shown(app) is True, 10, "the link back to the website once /healthz answers 200")

    unexpected = [(r.method, r.target) for r in service.requests() if (r.method, r.path) != ("GET", "/healthz")]
    world.check(not unexpected, "offline, the program asks nothing but /healthz (no snapshot, no update check, "
                                "no account): %s" % unexpected)
    world.check(world.data_file("bootstrap.json") is None, "an offline start stores no snapshot")


harness.run(scenario)
