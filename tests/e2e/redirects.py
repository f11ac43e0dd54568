"""What the redirect scenarios share: the redirects the host must refuse, a local.json that
must stay as it is, and the sign-in on the stand-in website."""

import json

import harness
import service as service_module

USER = "u1"
STOLEN = "/stolen"
# (status, where to, the refusal the program reports)
VARIANTS = [
    (302, "https://example.org" + STOLEN, "redirect to another site refused: https://example.org"),
    (307, "https://example.org" + STOLEN, "redirect to another site refused: https://example.org"),
    (302, "http://www.quorvel.com" + STOLEN, "redirect to an unencrypted address refused: http://www.quorvel.com"),
    (307, "http://www.quorvel.com" + STOLEN, "redirect to an unencrypted address refused: http://www.quorvel.com"),
    # The site itself, but with user information that libcurl would send as Authorization.
    (302, "https://evil.example\\@www.quorvel.com" + STOLEN,
     "redirect with credentials refused: https://www.quorvel.com"),
]
LOCAL = json.dumps({"version": 1, "seq": 1, "saved": [{"id": "L1", "calcId": "salary", "name": "월급", "v": {}}],
                    "trash": [], "acts": []}, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def leaked(service):
    """What reached anything but the site over https."""
    return [r.scheme + "://" + r.host + r.target for r in service.requests()
            if r.scheme != "https" or r.host in service_module.FOREIGN_HOSTS]


def sign_in(world, app):
    """Signs in on the stand-in website (its answer sets the session cookie) and goes back
    to the site's root, where the account thread polls."""
    app.navigate(harness.SITE_URL + "login?user=" + USER)
    world.wait_for(lambda: app.evaluate("!!document.getElementById('signedIn')"), 15, "the signed-in page")
    app.navigate(harness.SITE_URL)
    app.wait_page_url(harness.SITE_URL)
