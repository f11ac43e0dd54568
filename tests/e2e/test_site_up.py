#!/usr/bin/env python3
"""Site up: the window opens on the website (its download offers hidden), the baseline
snapshot is fetched once and kept byte for byte; a later forced-offline start hands
exactly those bytes to the bundle page through get_snapshot."""

import harness
from service import page

# The download offer is for browsers; the program hides the ones the document has once
# it is parsed (not those the page's scripts add later).
ROOT = page("다온비 사이트", '<p id="root">root</p><a class="desktopDl" id="dl" href="/download">앱 받기</a>',
            "window.addEventListener('load', function () { setTimeout(function () {"
            " var a = document.createElement('a'); a.className = 'desktopDl'; a.id = 'late'; a.textContent = 'later';"
            " document.body.appendChild(a); }, 300); });")
DISPLAY_OF = "(function (id) { var e = document.getElementById(id); return e ? getComputedStyle(e).display : null; })"

# Odd spacing, tabs, line ends, unsorted keys, escapes and Hangul: any re-rendering of
# the answer shows up as a difference.
SNAPSHOT = ('{ "rates" : {"z": 1.50, "a":[ 3 ,1,2 ]},\n\t"ok":true ,  "today":"2026-03-01",'
            '"calculators":[{"id":"salary","title":"\\uc6d4\\uae09 \\"실수령\\""}],'
            '"settings":{"domain":"https://www.quorvel.com"} , "csrf": "c1" }\r\n  ').encode("utf-8")


def host_snapshot_requests(service):
    return [r for r in service.requests("/api/public/bootstrap") if not r.from_web_view()]


def scenario(world):
    service = world.service
    service.answer("/api/public/bootstrap", body=SNAPSHOT, content_type="application/json; charset=utf-8")
    service.page("/", ROOT)

    online = world.start_app(label="online")
    online.wait_window()
    world.check(online.wait_page_url(harness.SITE_URL) == harness.SITE_URL,
                "the window opens on the site root " + harness.SITE_URL)
    world.check("다온비 연결 확인: 온라인" in online.wait_log("다온비 연결 확인"), "the start is logged as online")
    world.wait_for(lambda: online.evaluate("document.readyState") == "complete", 15, "the site's page to load")
    world.check(online.evaluate(DISPLAY_OF + "('dl')") == "none", "the site's download offer is hidden")
    world.wait_for(lambda: online.evaluate(DISPLAY_OF + "('late')"), 10, "the offer the page adds later")
    world.check(online.evaluate(DISPLAY_OF + "('late')") != "none", "an offer added after parsing stays visible")
    probe = service.requests("/healthz")
    world.check(probe and not probe[0].from_web_view(), "the start-up probe asked /healthz")
    world.check(probe and probe[0].names == ["host"], "the probe sends no header of its own: %s"
                % (probe[0].names if probe else None))

    stored = world.wait_for(lambda: world.data_file("bootstrap.json"), 20, "bootstrap.json")
    world.check(stored == SNAPSHOT, "bootstrap.json holds the answer's bytes exactly (%d of %d bytes)"
                % (len(stored), len(SNAPSHOT)))
    online.wait_log("기준값 스냅샷 저장")
    world.check(not any(name.endswith(".tmp") for name in world.data_files()), "no temporary file is left behind")
    # A second fetch would come right after the first; give it a few seconds to show.
    first = host_snapshot_requests(service)[0]
    again = service.wait_request(lambda r: r.path == "/api/public/bootstrap" and not r.from_web_view()
                                 and r is not first, timeout=5)
    world.check(again is None and len(host_snapshot_requests(service)) == 1,
                "the snapshot is fetched exactly once: %d" % len(host_snapshot_requests(service)))
    world.check(first.method == "GET" and first.host == "www.quorvel.com" and not first.body,
                "the snapshot request is a bare GET to the site's host")
    world.check(first.names == ["host"], "the snapshot request sends no header of its own: %s" % first.names)
    online.stop()

    before = len(service.requests())
    offline = world.start_app(offline=True, label="offline")
    offline.wait_window()
    offline.wait_page_url(harness.BUNDLE_PAGE)
    answer = offline.evaluate("hostBridge.invoke('get_snapshot')")
    shown = answer[:80] if isinstance(answer, str) else answer
    world.check(answer == SNAPSHOT.decode("utf-8"),
                "get_snapshot in the bundle page answers the stored text unchanged: %r" % (shown,))
    later = [r.target for r in service.requests()[before:] if r.path != "/healthz"]
    world.check(not later, "the offline start fetches no snapshot: %s" % later)
    world.check(world.data_file("bootstrap.json") == SNAPSHOT, "the offline run leaves bootstrap.json as it was")


harness.run(scenario)
