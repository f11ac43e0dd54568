#!/usr/bin/env python3
"""A sign-in kept across starts: a lasting cookie the site set in one run is in the web
view's cookie store on disk, and the next start's very first request for the site's page
carries it (the store is in force before anything loads)."""

import os
import sqlite3

import harness
from service import page

COOKIE = "keep=k-7"
REMEMBER = page("remembered", '<p id="remembered">remembered</p>')


def stored_cookies(world):
    """name=value of every cookie in the web view's store on disk."""
    path = os.path.join(world.env["XDG_STATE_HOME"], harness.IDENTIFIER, "webview", "cookies.sqlite")
    if not os.path.exists(path):
        return []
    try:
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
            return sorted("%s=%s" % row for row in db.execute("SELECT name, value FROM moz_cookies"))
    except sqlite3.Error:
        return []  # still being made


def scenario(world):
    service = world.service
    service.answer("/remember", body=REMEMBER, content_type="text/html; charset=utf-8",
                   headers=[("Set-Cookie", COOKIE + "; Max-Age=86400; Path=/; Secure; SameSite=Lax")])

    first = world.start_app(label="first")
    first.wait_window()
    first.wait_page_url(harness.SITE_URL)
    first.navigate(harness.SITE_URL + "remember")
    first.wait_page_url(lambda url: url.endswith("/remember"))
    world.wait_for(lambda: stored_cookies(world) == [COOKIE], 20, "the lasting cookie in the store on disk")
    first.stop()

    before = len(service.requests())
    later = world.start_app(label="later")
    later.wait_window()
    later.wait_page_url(harness.SITE_URL)
    pages = [r for r in service.requests()[before:] if r.from_web_view() and r.path == "/"]
    world.check(bool(pages), "the later start asked for the site's page")
    world.check(pages and pages[0].headers.get("cookie") == COOKIE,
                "its very first request carries exactly the kept cookie: %r"
                % (pages[0].headers.get("cookie") if pages else None))


harness.run(scenario)
