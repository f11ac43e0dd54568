#!/usr/bin/env python3
"""Nothing reaches the disk without the user's consent. A file that a page of the site
offers in the window's top frame opens a save dialog, with the name the answer suggests
(cleaned of any path) in the desktop's download folder: cancelled, nothing is written;
accepted, the whole file lands where the user chose; an existing file is replaced only
after the dialog's own question, and only by a whole file. A file that a foreign frame
offers, by its answer or by a link's download attribute, and one the built-in page offers,
open no dialog and write nothing. The window keeps its page throughout. Every check
compares the whole of HOME."""

import hashlib
import json
import os
import threading
import time

import harness
from service import Answer, page

SITE = "https://www.quorvel.com"
DIALOG = "^다른 이름으로 저장$"
DOWNLOADS = "받은 파일"  # the desktop's download folder, under HOME
SUGGESTED = "../../escape.txt"  # what the answer suggests
SAVED_AS = "escape.txt"
FILES = SITE + "/files"
FRAMED = SITE + "/framed-files"

# A script that offers a file it made itself, through a link's download attribute.
OFFER_BLOB = ("(function () { var a = document.createElement('a');"
              " a.href = URL.createObjectURL(new Blob(['made by the page'], {type: 'text/plain'}));"
              " a.download = 'made.txt'; a.click(); return true; })()")


def content(number, size=3 * 1024 * 1024):
    """A file body of `size` bytes that differs per `number`, too big for one read."""
    seed = hashlib.sha256(b"body %d" % number).digest()
    return (seed * (size // len(seed) + 1))[:size]


def home_listing(world):
    """Every folder and file under HOME: {relative path: None for a folder, else the
    file's size and SHA-256}."""
    found = {}
    for root, folders, files in os.walk(world.home):
        for name in folders:
            found[os.path.relpath(os.path.join(root, name), world.home)] = None
        for name in files:
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as handle:
                    data = handle.read()
            except OSError as error:
                data = repr(error).encode()
            found[os.path.relpath(path, world.home)] = (len(data), hashlib.sha256(data).hexdigest())
    return found


def changes(before, after):
    """What differs between two listings: (path, before, after) in path order."""
    return [(path, before.get(path, "absent"), after.get(path, "absent"))
            for path in sorted(set(before) | set(after)) if before.get(path, "absent") != after.get(path, "absent")]


def mark(app, tag):
    app.evaluate("window.qvStay = %s" % json.dumps(tag))


def marked(app, tag):
    return app.evaluate("window.qvStay === undefined ? null : window.qvStay") == tag


def save_dialog(world, app, timeout=20):
    """The program's save dialog once it shows, or None."""
    try:
        return world.wait_for(lambda: (app.windows(DIALOG) or [None])[0], timeout, "the save dialog")
    except harness.Timeout:
        return None


def close(world, app, dialog, key):
    """Answers the save dialog with `key` as the keyboard sends it, and waits until it has gone."""
    dialog.key(key)
    world.wait_for(lambda: dialog not in app.windows(DIALOG), 15, "the save dialog to close")


def program_windows(app):
    """The program's mapped top-level windows, whatever their title."""
    return app.windows("")


def offer(world, app, window, number, hold=None):
    """Clicks the page's link to a file (body `content(number)`; with `hold`, a transfer
    that breaks off after its first megabyte once `hold` is set); -> the save dialog that
    opens (the scenario stops without one)."""
    def answer(request):
        return Answer(body=content(number), content_type="application/octet-stream",
                      headers=[("Content-Disposition", 'attachment; filename="%s"' % SUGGESTED)],
                      cut_after=None if hold is None else 1024 * 1024, hold=hold)
    world.service.answer("/statement", handler=answer)
    window.click_element(app, "#statement")
    dialog = save_dialog(world, app)
    world.require(dialog is not None, "the top page's file %d opens the save dialog" % number)
    return dialog


def wait_file(world, path, data, timeout=30):
    def complete():
        try:
            with open(path, "rb") as handle:
                return handle.read() == data
        except OSError:
            return False
    try:
        world.wait_for(complete, timeout, "%s to be complete" % path)
        return True
    except harness.Timeout:
        return False


def cancel_writes_nothing(world, app, dialog, before, what, label):
    """Cancels the save dialog: nothing in HOME changes since `before`, and the window keeps
    the page marked `label`."""
    close(world, app, dialog, "Escape")
    time.sleep(1)
    world.check(changes(before, home_listing(world)) == [], "%s wrote nothing: %s"
                % (what, changes(before, home_listing(world))))
    world.check(marked(app, label) and app.page_url() == FILES, "the window keeps its page after %s" % what)


def top_frame(world, app, window):
    saved = os.path.join(DOWNLOADS, SAVED_AS)
    target = os.path.join(world.home, saved)
    recent = os.path.join(".local", "share", "recently-used.xbel")  # GTK's list of the user's recent files
    app.load(FILES)
    settled = home_listing(world)

    # Cancelled: nothing is written, not even a part.
    mark(app, "cancel")
    cancel_writes_nothing(world, app, offer(world, app, window, 1), settled, "the cancelled download", "cancel")

    # Accepted as proposed: the suggested name without its path, in the download folder,
    # the whole file and nothing else (a part left over from the cancel included).
    mark(app, "accept")
    close(world, app, offer(world, app, window, 2), "Return")
    world.check(wait_file(world, target, content(2)),
                "the accepted file lands complete as %s/%s" % (DOWNLOADS, SAVED_AS))
    accepted = home_listing(world)
    world.check([path for path, _, _ in changes(settled, accepted) if path != recent] == [saved],
                "the accepted download wrote that file and nothing else: %s" % changes(settled, accepted))
    world.check(marked(app, "accept") and app.page_url() == FILES, "the window keeps its page after the download")

    # Offered again under the same name: the dialog's own question comes first. Refused,
    # and the dialog cancelled: the file stays as it was.
    dialog = offer(world, app, window, 3)
    question = replace_question(world, app, dialog)
    question.key("Escape")
    world.wait_for(lambda: question not in program_windows(app), 15, "the question to close")
    close(world, app, dialog, "Escape")
    time.sleep(1)
    world.check(changes(accepted, home_listing(world)) == [], "a refused replacement wrote nothing: %s"
                % changes(accepted, home_listing(world)))

    # Confirmed: the file is replaced, whole.
    dialog = offer(world, app, window, 4)
    replace_question(world, app, dialog).key("Return")
    world.wait_for(lambda: dialog not in app.windows(DIALOG), 15, "the save dialog to close")
    world.check(wait_file(world, target, content(4)), "a confirmed replacement holds the new file, whole")
    replaced = home_listing(world)
    world.check([path for path, _, _ in changes(accepted, replaced) if path != recent] == [saved],
                "the replacement changed that file and nothing else: %s" % changes(accepted, replaced))

    # Confirmed, but the transfer breaks off: the file stays as it was, and no part is left.
    hold = threading.Event()
    dialog = offer(world, app, window, 5, hold=hold)
    replace_question(world, app, dialog).key("Return")
    world.wait_for(lambda: dialog not in app.windows(DIALOG), 15, "the save dialog to close")
    hold.set()
    app.wait_log("download of %s/statement failed" % SITE, timeout=30)

    def left():
        return [change for change in changes(replaced, home_listing(world)) if change[0] != recent]
    try:
        world.wait_for(lambda: not left(), 10, "what the broken-off download wrote to go")
    except harness.Timeout:
        pass
    world.check(left() == [], "a broken-off replacement leaves the file as it was and nothing else: %s" % left())
    replaced = home_listing(world)

    # A file the page makes itself is the page's own too.
    mark(app, "blob")
    app.evaluate(OFFER_BLOB)
    dialog = save_dialog(world, app)
    world.require(dialog is not None, "a file the top page makes itself opens the save dialog")
    cancel_writes_nothing(world, app, dialog, replaced, "the cancelled page-made file", "blob")

    # A file the window cannot show, though not named an attachment, is offered as a
    # browser offers it, rather than dropped without a word.
    mark(app, "unshown")
    world.service.answer("/archive.zip", body=content(6), content_type="application/zip")
    app.navigate(SITE + "/archive.zip")
    dialog = save_dialog(world, app)
    world.require(dialog is not None, "a file the window cannot show opens the save dialog")
    cancel_writes_nothing(world, app, dialog, replaced, "the cancelled file", "unshown")


def replace_question(world, app, dialog):
    """Accepts the proposed name in the save dialog; the file exists, so GTK asks whether
    to replace it. -> the question's window (the scenario stops without one)."""
    known = program_windows(app)
    dialog.key("Return")
    try:
        found = world.wait_for(lambda: [w for w in program_windows(app) if w not in known], 15,
                               "the question whether to replace the file")
    except harness.Timeout:
        found = []
    world.require(len(found) == 1, "an existing file brings one question whether to replace it: %s" % found)
    return found[0]


def frames(world, app):
    """Foreign frames inside a site page offer files, by their answer and by a link with a
    download attribute (made without any click): no dialog, nothing written."""
    service = world.service
    service.answer("/frame-file", body=content(5), content_type="application/octet-stream",
                   headers=[("Content-Disposition", 'attachment; filename="site-dropped.bin"')])
    service.page("/frame-blob", page("frame blob", "", OFFER_BLOB + "; fetch('/report', {method: 'POST',"
                 " body: JSON.stringify({probe: 'blob', page: location.href})});"))
    service.page(FRAMED[len(SITE):], page("framed files", '<iframe src="https://example.org/frame-file"></iframe>'
                                          '<iframe src="https://example.org/frame-blob"></iframe>'))
    before = home_listing(world)
    since = time.monotonic()
    app.load(FRAMED)
    mark(app, "framed")
    world.check(service.wait_request(lambda r: r.host == "example.org" and r.path == "/frame-file", 15, since=since)
                is not None, "the foreign frame's file was asked for")
    world.check(service.wait_report(lambda r: r.get("probe") == "blob", 15) is not None,
                "the foreign frame offered a file it made")
    world.check(save_dialog(world, app, 5) is None, "no save dialog opens for a frame's file")
    world.check(changes(before, home_listing(world)) == [], "the frames' files wrote nothing: %s"
                % changes(before, home_listing(world)))
    world.check(marked(app, "framed") and app.page_url() == FRAMED, "the window keeps the framing page")


def bundle_page(world):
    """The built-in page offers a file it makes: no dialog, nothing written."""
    app = world.start_app(offline=True, label="offline")
    app.wait_window()
    app.wait_page_url(harness.BUNDLE_PAGE)
    app.wait_log("다온비 연결 확인")
    world.wait_for(lambda: app.evaluate("document.readyState === 'complete'"), 20, "the built-in page")
    before = home_listing(world)
    mark(app, "bundle")
    app.evaluate(OFFER_BLOB)
    world.check(save_dialog(world, app, 5) is None, "no save dialog opens for the built-in page's file")
    world.check(changes(before, home_listing(world)) == [], "the built-in page's file wrote nothing: %s"
                % changes(before, home_listing(world)))
    world.check(marked(app, "bundle") and app.page_url() == harness.BUNDLE_PAGE, "the window keeps the built-in page")
    app.stop()


def desktop_home(world):
    """HOME as a desktop's user has it: a download folder named as xdg-user-dirs writes it,
    GTK's settings folder. The graphics and media libraries keep their caches outside HOME,
    so that HOME holds only what the program and its dialogs write."""
    os.makedirs(os.path.join(world.home, DOWNLOADS))
    with open(os.path.join(world.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w", encoding="utf-8") as out:
        out.write('XDG_DOWNLOAD_DIR="$HOME/%s"\n' % DOWNLOADS)
    os.makedirs(os.path.join(world.env["XDG_CONFIG_HOME"], "gtk-3.0"))
    world.env["MESA_SHADER_CACHE_DISABLE"] = "true"
    world.env["GST_REGISTRY"] = os.path.join(world.tmp, "gstreamer-registry.bin")


def scenario(world):
    service = world.service
    desktop_home(world)
    service.page(FILES[len(SITE):], page("files", '<a class="big" id="statement" href="/statement">statement</a>'))

    app = world.start_app()
    window = app.wait_window()
    app.wait_page_url(harness.SITE_URL)
    world.wait_for(lambda: world.data_file("bootstrap.json"), 20, "the start's snapshot")

    top_frame(world, app, window)
    frames(world, app)
    app.stop()
    bundle_page(world)


harness.run(scenario)
