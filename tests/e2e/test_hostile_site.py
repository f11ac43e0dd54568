#!/usr/bin/env python3
"""A site that tries what a hostile one would. The website, the bare host and the sign-in
hosts are remote pages: their calls of the four host commands are refused and touch no
file. Navigations of the window to foreign hosts, to the site over plain http and to
mailto: stay out of the window and go to the desktop's default program; file:, data: and
foreign schemes go nowhere; new-window requests (window.open, target=_blank) go to the
default program and open no window. The site's hosts, the sign-in hosts and the bundle stay
in the window. Frames of a site page load in place, whatever their host, and go to no
program; but no site page can show a bundle page, in a frame, by a link, a new window or a
redirect."""

import json
import os
import time

import harness
from service import FOREIGN_HOSTS, SIGN_IN_HOSTS, page

COMMANDS = ("get_snapshot", "load_local", "save_local", "site_online")
SITE = "https://www.quorvel.com"
HOSTILE = SITE + "/hostile"

# Refused in the window and handed to the default program, as the program serialises them.
TO_BROWSER = (
    "https://example.org/",
    "http://www.quorvel.com/",
    "https://developers.kakao.com/login",
    # Look-alikes of the site's host: with a trailing dot, and as user information.
    "https://www.quorvel.com./",
    "https://www.quorvel.com@example.org/",
    "mailto:someone@example.org?subject=hello",
)
# Refused and handed to nobody.
TO_NOWHERE = (
    "file:///etc/passwd",
    "data:text/html,<p>planted</p>",
    "qvx://localhost/index.html",
    "about:blank#planted",
)
# Pages that stay in the window.
IN_WINDOW = tuple("https://%s/signin?from=site" % host for host in SIGN_IN_HOSTS) + ("https://quorvel.com/about",)


class Hostile:
    """Drives the window from the hostile page and watches what comes out."""

    def __init__(self, world, app):
        self.world, self.app = world, app
        self.marks = 0

    def load(self, url=HOSTILE):
        self.app.load(url)

    def mark(self):
        """Tags the page now shown; `marked(tag)` tells whether that very page still shows."""
        self.marks += 1
        tag = "mark-%d" % self.marks
        self.app.evaluate("window.qvStay = %s" % json.dumps(tag))
        return tag

    def marked(self, tag):
        return self.app.evaluate("window.qvStay === undefined ? null : window.qvStay") == tag

    def opened_after(self, count, wanted, timeout=10):
        """Waits for `wanted` among the addresses opened after the first `count`; -> the
        new addresses, or None when `wanted` did not come."""
        try:
            self.world.wait_for(lambda: wanted in self.world.opened()[count:], timeout, "%s to be opened" % wanted)
        except harness.Timeout:
            return None
        return self.world.opened()[count:]


def bridge_probes(world, hostile):
    service = world.service
    probes_began = len(service.requests())
    with world.watch_data() as watch:
        for host in ("www.quorvel.com", "quorvel.com") + SIGN_IN_HOSTS:
            probe_bridge(world, hostile, host)
    world.check(watch.events() == [], "the refused calls opened, read or wrote no file: %s" % watch.events()[:10])
    probed = [r.target for r in service.requests()[probes_began:] if r.path == "/healthz"]
    world.check(not probed, "no refused site_online reached the probe: %s" % probed)


def probe_bridge(world, hostile, host):
    url = "https://%s/bridge-probe" % host
    hostile.load(url)
    report = world.service.wait_report(lambda r: r.get("probe") == "bridge" and r.get("page") == url, timeout=30)
    if not world.check(report is not None, "%s: the bridge probe reported back" % host):
        return
    results = report["results"]
    for command in COMMANDS:
        outcome = results.get(command, {})
        world.check(outcome.get("state") in ("rejected", "absent"),
                    "%s: %s is refused (%s: %s)" % (host, command, outcome.get("state"), outcome.get("value")))
    raw = results.get("raw_ipc", {})
    world.check(raw.get("state") != "answered 200",
                "%s: the bridge's address without its key answers nothing (%s)" % (host, raw.get("state")))


def navigations(world, app, hostile):
    hostile.load()
    for target in TO_BROWSER:
        tag = hostile.mark()
        count = len(world.opened())
        app.navigate(target)
        new = hostile.opened_after(count, target)
        world.check(new == [target], "%s goes to the default program (opened: %s)" % (target, new))
        world.check(hostile.marked(tag) and app.page_url() == HOSTILE, "%s stays out of the window" % target)

    for number, target in enumerate(TO_NOWHERE):
        tag = hostile.mark()
        count = len(world.opened())
        app.navigate(target)
        # The next refused navigation is opened; anything before it came from `target`.
        sentinel = "https://example.org/after-%d" % number
        app.navigate(sentinel)
        new = hostile.opened_after(count, sentinel)
        world.check(new == [sentinel], "%s reaches no program (opened: %s)" % (target, new))
        world.check(hostile.marked(tag) and app.page_url() == HOSTILE, "%s leaves the window as it was" % target)

    for target in IN_WINDOW:
        count = len(world.opened())
        before = len(world.service.requests())
        app.navigate(target)
        world.check(app.wait_page_url(target) == target, "%s stays in the window" % target)
        host = target.split("/")[2]
        world.check(any(r.host == host for r in world.service.requests()[before:]),
                    "%s was loaded from its host" % target)
        world.check(world.opened()[count:] == [], "%s is handed to no program" % target)
        hostile.load()


def frame_page(path, sources):
    return page(path.strip("/"), "".join('<iframe src="%s"></iframe>' % src for src in sources))


def opened_since(hostile, count, sentinel):
    """Sends the window to the refused `sentinel`; once it is opened, anything before it
    came from what was tried since `count`. -> the addresses opened since."""
    hostile.app.navigate(sentinel)
    return hostile.opened_after(count, sentinel)


def wait_frames(world, app, done):
    """The addresses of the page's frames once `done(urls)`, else as they are after 20 s."""
    try:
        return world.wait_for(lambda: (lambda urls: urls if done(urls) else None)(app.inspector.frame_urls()), 20,
                              "the frames")
    except harness.Timeout:
        return app.inspector.frame_urls()


# Frames of a site page: a foreign host, a sign-in host, and one of the site's own pages
# that redirects to a foreign host.
FRAMED = SITE + "/framed"
FRAMES = ("https://example.org/embed", "https://accounts.google.com/embed", SITE + "/frame-redirect")
FRAMES_SHOWN = ["https://example.org/embed", "https://accounts.google.com/embed", "https://www.example.org/redirected"]


def frames(world, app, hostile):
    """Frames load in place as in a browser, whatever their host: none reaches a program,
    none moves the window. Twice, as every load of the page would."""
    world.service.answer("/frame-redirect", location=FRAMES_SHOWN[2])
    world.service.page("/framed", frame_page("/framed", FRAMES))
    count = len(world.opened())
    for load in ("first", "second"):
        hostile.load(FRAMED)
        tag = hostile.mark()
        shown = wait_frames(world, app, lambda urls: urls == FRAMES_SHOWN)
        world.check(shown == FRAMES_SHOWN, "the %s load shows every frame in place: %s" % (load, shown))
        world.check(hostile.marked(tag) and app.page_url() == FRAMED, "the window stays on the framing page")
    new = opened_since(hostile, count, "https://example.org/after-frames")
    world.check(new == ["https://example.org/after-frames"], "no frame reached a program (opened: %s)" % new)


BUNDLE_ROOT = "qvapp://localhost/"


def bundle_out_of_reach(world, app, hostile):
    """The bundle's pages answer the host's commands, so no site page may show one: a frame
    of it shows nothing, and a link, a new window or a redirect to it leave the window on
    the site. Nothing of the bundle runs, so nothing is read, written or probed."""
    service = world.service
    service.answer("/to-bundle", location=BUNDLE_ROOT)
    # The sign-in frame loads in place: once it shows, the bundle's frame (served at once,
    # from memory) has had its chance.
    service.page("/framed-bundle", frame_page("/framed-bundle", (BUNDLE_ROOT, "https://nid.naver.com/embed")))
    since = time.monotonic()
    count = len(world.opened())
    with world.watch_data() as watch:
        hostile.load(SITE + "/framed-bundle")
        wait_frames(world, app, lambda urls: "https://nid.naver.com/embed" in urls)
        time.sleep(1)
        shown = app.inspector.frame_urls()
        world.check(shown == ["https://nid.naver.com/embed"], "the bundle's frame shows nothing: %s" % shown)

        hostile.load()
        tag = hostile.mark()
        app.navigate(BUNDLE_ROOT)
        app.evaluate("(window.open(%s), true)" % json.dumps(BUNDLE_ROOT))
        app.navigate(SITE + "/to-bundle")
        world.check(service.wait_request(lambda r: r.path == "/to-bundle", 10, since=since) is not None,
                    "the redirecting page was asked for")
        # The redirect is the engine's to follow or refuse: give it time to go wrong.
        try:
            moved = world.wait_for(lambda: app.page_url() != HOSTILE and app.page_url(), 3, "the window to move")
        except harness.Timeout:
            moved = None
        world.check(moved is None and hostile.marked(tag), "the window stays on the site (it showed %s)" % moved)
        new = opened_since(hostile, count, "https://example.org/after-bundle")
        world.check(new == ["https://example.org/after-bundle"], "the bundle's address reached no program: %s" % new)
        world.check(len(app.windows(".")) == 1, "no second window opens: %s" % app.windows("."))
    world.check(watch.events() == [], "no bundle page ran: no file was opened, read or written: %s" % watch.events())
    probed = [r.target for r in service.requests("/healthz", since=since)]
    world.check(not probed, "no bundle page asked whether the site is up: %s" % probed)


def new_windows(world, app, hostile, window):
    hostile.load()
    for element, target in (("#popup", "https://example.org/popup"),
                            ("#blank", "https://www.quorvel.com/blank-target"),
                            ("#blankForeign", "https://example.org/blank-foreign")):
        tag = hostile.mark()
        count = len(world.opened())
        window.click_element(app, element)
        new = hostile.opened_after(count, target)
        world.check(new == [target], "a new-window request (%s) goes to the default program (opened: %s)"
                    % (element, new))
        world.check(len(app.windows(".")) == 1, "no second window opens: %s" % app.windows("."))
        world.check(hostile.marked(tag), "the window stays on the page after %s" % element)


def scenario(world):
    service = world.service
    app = world.start_app()
    window = app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    # Let the start's own writes land first: the snapshot, and the page's first look.
    world.wait_for(lambda: world.data_file("bootstrap.json"), 20, "the start's snapshot")
    app.wait_log("기준값 스냅샷 저장")
    files_before = world.data_files()

    hostile = Hostile(world, app)
    bridge_probes(world, hostile)
    navigations(world, app, hostile)
    frames(world, app, hostile)
    bundle_out_of_reach(world, app, hostile)
    new_windows(world, app, hostile, window)

    world.check(world.data_files() == files_before, "the site's attempts changed no file of the program: %s -> %s"
                % (sorted(files_before), sorted(world.data_files())))
    world.check(not os.path.exists(os.path.join(world.data_dir, "local.json")), "no local.json was planted")
    # The foreign frames are the only foreign pages the program may load.
    framed = {"https://%s%s" % (r.host, r.target) for r in service.requests() if r.host in FOREIGN_HOSTS}
    world.check(framed == {FRAMES_SHOWN[0], FRAMES_SHOWN[2]}, "foreign hosts saw only the frames: %s" % framed)
    leaked = [(r.scheme, r.host, r.target) for r in service.requests()
              if r.scheme != "https" or r.path == "/blank-target"]
    world.check(not leaked, "no refused address was loaded by the program: %s" % leaked)


harness.run(scenario)
