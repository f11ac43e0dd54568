#!/usr/bin/env python3
"""The site's own page goes to one of the site's addresses, and that address redirects
elsewhere: to a foreign host, and to the site over plain http. A redirect is decided as a
navigation to its target would be: the target goes to the desktop's default program, once,
and the window stays on the page it showed, without an error page; by a link's click and
by a script's location.href alike. Nothing of the program reaches the targets. A page of
the site that fails on its own still shows the engine's error page."""

import json
import time

import harness
from service import page

SITE = "https://www.quorvel.com"
LINKS = SITE + "/redirecting-links"
# (the site's redirecting path, where it sends the window)
REDIRECTS = (("/to-evil", "https://evil.example/landed"), ("/to-plain", "http://www.quorvel.com/plain"))
# One of the site's hosts on a port where nothing listens.
UNREACHABLE = "https://www.quorvel.com:8443/unreachable"


def link_id(path):
    return path.strip("/")


def mark(app, tag):
    """Tags the document shown now; `marked(app, tag)` tells whether that very document
    still shows (an error page or any other load replaces it)."""
    app.evaluate("window.qvStay = %s" % json.dumps(tag))


def marked(app, tag):
    return app.evaluate("window.qvStay === undefined ? null : window.qvStay") == tag


def opened_since(world, app, count, sentinel):
    """Sends the window to the refused `sentinel`; once the default program has it,
    whatever was opened before it came from the step before. -> the addresses opened
    since the first `count`, or None when the sentinel did not come."""
    app.navigate(sentinel)
    try:
        world.wait_for(lambda: sentinel in world.opened()[count:], 15, "%s to be opened" % sentinel)
    except harness.Timeout:
        return None
    return world.opened()[count:]


def redirects(world, app, window):
    service = world.service
    expected = []
    step = 0
    for how in ("click", "script"):
        for path, target in REDIRECTS:
            step += 1
            what = "%s to %s by %s" % (path, target, how)
            tag = "step-%d" % step
            mark(app, tag)
            count = len(world.opened())
            since = time.monotonic()
            if how == "click":
                window.click_element(app, "#" + link_id(path))
            else:
                app.navigate(SITE + path)
            world.check(service.wait_request(lambda r: r.path == path, 15, since=since) is not None,
                        "%s: the site's redirecting address was asked for" % what)
            sentinel = "https://example.org/after-%d" % step
            new = opened_since(world, app, count, sentinel)
            world.check(new == [target, sentinel], "%s: the target goes to the default program once (opened: %s)"
                        % (what, new))
            expected += [target, sentinel]
            world.check(app.page_url() == LINKS and marked(app, tag),
                        "%s: the window stays on the page it showed (it shows %s)" % (what, app.page_url()))
    world.check(world.opened() == expected, "the whole list of opened addresses: %s" % world.opened())


def own_failure(world, app):
    """A page of the site that cannot be reached (nothing listens on its port) fails on its
    own: the engine's error page takes the window's place, and no program is given anything."""
    mark(app, "before-unreachable")
    count = len(world.opened())
    app.navigate(UNREACHABLE)
    try:
        world.wait_for(lambda: not marked(app, "before-unreachable"), 20, "the error page")
        replaced = True
    except harness.Timeout:
        replaced = False
    world.check(replaced, "an unreachable page of the site shows the error page (the window shows %s)" % app.page_url())
    new = opened_since(world, app, count, "https://example.org/after-unreachable")
    world.check(new == ["https://example.org/after-unreachable"], "the unreachable page reached no program: %s" % new)


def scenario(world):
    service = world.service
    for path, target in REDIRECTS:
        service.answer(path, location=target)
    links = "".join('<a class="big" id="%s" href="%s">%s</a>' % (link_id(path), path, path) for path, _ in REDIRECTS)
    service.page(LINKS[len(SITE):], page("redirecting links", links))

    app = world.start_app()
    window = app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    app.load(LINKS)

    redirects(world, app, window)
    own_failure(world, app)

    evil = [r.host + r.target for r in service.requests(host="evil.example")]
    world.check(evil == [], "the foreign host received nothing: %s" % evil)
    plain = [r.host + r.target for r in service.requests() if r.scheme != "https"]
    world.check(plain == [], "nothing went over plain http: %s" % plain)
    asked = [r.path for r in service.requests() if r.path in dict(REDIRECTS)]
    world.check(asked == [path for _ in range(2) for path, _ in REDIRECTS],
                "each redirecting address was asked for once a try: %s" % asked)


harness.run(scenario)
