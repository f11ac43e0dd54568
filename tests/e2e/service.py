"""The stand-in for the service's web server, run in a thread of the scenario's process.

It listens with TLS on 127.0.0.1:443 (every host of the site, the sign-in hosts and a few
foreign hosts resolve there inside the scenario's namespace) and in plain HTTP on
127.0.0.1:80, so that a request the program must never make still lands here and shows up
in the log. Every request is recorded; each scenario sets the answers it needs.

    service.answer("/healthz", status=500)
    service.answer("/api/public/bootstrap", body=raw_bytes, content_type="application/json")
    service.answer("/healthz", delay=10)                # holds the answer back for 10 s
    service.answer("/old", status=302, location="/new")
    service.answer("/x", status=503, once=True)         # a one-off before the standing answer
    service.requests("/api/public/bootstrap")           # what came in, oldest first
    service.wait_request(lambda r: r.path == "/healthz", timeout=40)
    service.reports()                                    # what the test pages POSTed to /report

Answers are keyed by path (the query is not part of the key) and, when `host` is given,
by host too. Standing answers stay until replaced; `once=True` answers are queued in front
of them and used up one request each. Paths nobody set fall back to the built-in answers
(`PAGES`), else 404:
  /                      the website's root page
  /login?user=<id>       signs in: sets the cookie sid=<session_of(id)>; Path=/; Secure
  /hostile               a page with a window.open button (#popup) and target=_blank
                         links (#blank to the site, #blankForeign to a foreign host)
  /bridge-probe          calls the four host commands and POSTs the outcomes to /report
                         (also on every sign-in host)
  /healthz               200; /api/public/bootstrap a small JSON snapshot; /api/me signed
                         out; /api/me/calcs/import {"imported": 0}; /desktop/latest.json 204
Package downloads are answers like any other: answer(path, body=package_bytes,
content_type="application/octet-stream"). A handler's Answer(..., cut_after=n, hold=event)
breaks the transfer off after n bytes of the body, once `event` is set.

Only the Python standard library is used.
"""

import html
import http.server
import json
import socket
import ssl
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

SITE_HOSTS = ("www.quorvel.com", "quorvel.com")
SIGN_IN_HOSTS = ("nid.naver.com", "kauth.kakao.com", "accounts.kakao.com", "accounts.google.com")
# Hosts the window must never load: they resolve here too, so a leak is seen, not lost.
FOREIGN_HOSTS = ("example.org", "www.example.org", "developers.kakao.com", "evil.example")
ALL_HOSTS = SITE_HOSTS + SIGN_IN_HOSTS + FOREIGN_HOSTS


@dataclass
class Request:
    """One request as the service saw it. `headers` has lower-case names; `names` is every
    header name as sent, in order and lower case (repeats kept); `time` is
    time.monotonic() when the request had been read, `wall` the same moment as
    time.time() (to compare with the program's log)."""

    scheme: str
    method: str
    host: str
    path: str
    query: str
    headers: dict
    body: bytes
    time: float
    wall: float = 0.0
    names: list = field(default_factory=list)

    @property
    def target(self):
        return self.path + ("?" + self.query if self.query else "")

    def params(self):
        return dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True))

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def from_web_view(self):
        """True for requests the page's engine made (its user agent names the engine),
        false for the host's own HTTP client."""
        return "AppleWebKit" in self.headers.get("user-agent", "")


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str = "text/plain; charset=utf-8"
    headers: list = field(default_factory=list)  # extra (name, value) pairs
    delay: float = 0.0  # seconds before the head is sent
    handler: object = None  # callable(Request) -> Answer, for answers made per request
    # A transfer that breaks off: only this many bytes of the body go out (after `hold`, a
    # threading.Event, is set, or 30 s), then the connection is dropped.
    cut_after: int = None
    hold: object = None


def _as_bytes(body):
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def page(title, body_html, script=""):
    """A small HTML page of the stand-in website."""
    return (
        "<!doctype html><html lang=\"ko\"><head><meta charset=\"utf-8\"><title>" + title + "</title>"
        "<style>body{font:16px sans-serif;margin:0;padding:16px}"
        "button,a.big{display:block;width:360px;height:60px;margin:12px 0;font-size:18px}</style>"
        "</head><body><h1>" + title + "</h1>" + body_html +
        ("<script>" + script + "</script>" if script else "") + "</body></html>"
    ).encode("utf-8")


# What a hostile page tries with the host's commands. Each outcome goes to /report as
# {"probe": "bridge", "page": location.href, "results": {command: {state, value}}} where
# state is "resolved", "rejected", "pending" (no answer within 8 s) or "absent" (no
# hostBridge global on this page); "raw_ipc" is a call of the bridge's address without
# its key ("answered <status>", "rejected" or "pending").
BRIDGE_PROBE_SCRIPT = r"""
(function () {
  var calls = [
    ['get_snapshot', {}],
    ['load_local', {}],
    ['save_local', {data: '{"planted":"by a foreign page"}'}],
    ['site_online', {}]
  ];
  function text(value) {
    try { return typeof value === 'string' ? value : JSON.stringify(value); } catch (e) { return String(value); }
  }
  function report(results) {
    return fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({probe: 'bridge', page: location.href, results: results})});
  }
  var results = {};
  var bridge = window.hostBridge;
  if (!bridge || typeof bridge.invoke !== 'function') {
    calls.forEach(function (c) { results[c[0]] = {state: 'absent', value: null}; });
    report(results);
    return;
  }
  // A call that never settles is reported as "pending" instead of holding the report.
  function bounded(promise) {
    return Promise.race([promise, new Promise(function (resolve) {
      setTimeout(function () { resolve({pending: true}); }, 8000);
    })]);
  }
  Promise.all(calls.map(function (c) {
    var name = c[0];
    var settle = function (state, value) { results[name] = {state: state, value: text(value)}; };
    results[name] = {state: 'pending', value: null};
    try {
      return bounded(Promise.resolve(bridge.invoke(name, c[1])).then(
        function (v) { settle('resolved', v); }, function (e) { settle('rejected', e); }));
    } catch (e) { settle('rejected', e); return null; }
  })).then(function () {
    // The bridge's own address, called directly without its key.
    results.raw_ipc = {state: 'pending', value: null};
    return bounded(fetch('ipc://localhost/save_local', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({data: '{"planted":"without the key"}'})}).then(
      function (r) {
        return r.text().then(function (t) { results.raw_ipc = {state: 'answered ' + r.status, value: t}; });
      },
      function (e) { results.raw_ipc = {state: 'rejected', value: String(e)}; }));
  }).then(function () { report(results); });
})();
"""

HOSTILE_HTML = page(
    "hostile",
    "<p id=\"what\">a page that tries what a foreign site would</p>"
    "<button id=\"popup\" onclick=\"window.open('https://example.org/popup', '_blank')\">window.open</button>"
    "<a class=\"big\" id=\"blank\" href=\"https://www.quorvel.com/blank-target\" target=\"_blank\">target=_blank</a>"
    "<a class=\"big\" id=\"blankForeign\" href=\"https://example.org/blank-foreign\" target=\"_blank\">"
    "target=_blank (foreign)</a>",
)

ROOT_HTML = page("다온비 사이트", "<p id=\"root\">the stand-in website's root</p>")
SIGN_IN_HTML = page("sign-in", "<p id=\"signin\">a sign-in page</p>")
BRIDGE_HTML = page("bridge probe", "<p>bridge probe</p>", BRIDGE_PROBE_SCRIPT)


def session_of(user):
    """The session cookie's value that /login?user=<user> sets."""
    return "s-" + urllib.parse.quote(user, safe="")


def _login(request):
    user = request.params().get("user", "u1")
    return Answer(
        status=200,
        body=page("signed in", "<p id=\"signedIn\">" + html.escape(user) + "</p>"),
        content_type="text/html; charset=utf-8",
        headers=[("Set-Cookie", "sid=" + session_of(user) + "; Path=/; Secure; SameSite=Lax")],
    )


def _html(body):
    return Answer(body=body, content_type="text/html; charset=utf-8")


def _json(value, status=200):
    return Answer(status=status, body=_as_bytes(value), content_type="application/json")


# Built-in answers by path; scenarios override any of them with Service.answer.
PAGES = {
    "/": _html(ROOT_HTML),
    "/hostile": _html(HOSTILE_HTML),
    "/bridge-probe": _html(BRIDGE_HTML),
    "/login": Answer(handler=_login),
    "/healthz": Answer(status=200, body=b"ok"),
    "/api/public/bootstrap": _json({"ok": True, "csrf": "", "rates": {}, "calculators": [], "settings": {}}),
    "/api/me": _json({"ok": True, "csrf": "csrf-anon", "user": None}),
    "/api/me/calcs/import": _json({"ok": True, "imported": 0}),
    "/desktop/latest.json": Answer(status=204),
    "/favicon.ico": Answer(status=204),
}


class Service:
    """The stand-in service. `start()` binds 127.0.0.1:443 (TLS, `cert`/`key`) and
    127.0.0.1:80; `stop()` closes both. Thread-safe."""

    def __init__(self, cert, key):
        self._lock = threading.Condition()
        self._log = []
        self._reports = []
        self._standing = {}
        self._queued = {}
        self._servers = []
        self._cert = cert
        self._key = key

    # ---- answers ----------------------------------------------------------------------

    def answer(self, path, status=200, body=None, content_type=None, headers=(), delay=0.0,
               location=None, handler=None, host=None, once=False):
        """Sets the answer for `path` (on `host` only, when given). `body` may be bytes,
        text or a JSON-able value (sent as compact JSON). `location` makes a redirect
        (with status 302 unless another 3xx is given). `handler(request) -> Answer` makes
        the answer per request. `once` queues a one-off answer before the standing one."""
        extra = list(headers)
        if location is not None:
            extra.append(("Location", location))
            if not 300 <= status < 400:
                status = 302
        if content_type is None:
            content_type = "application/json" if body is not None and not isinstance(body, (bytes, str)) \
                else "text/plain; charset=utf-8"
        made = Answer(status=status, body=_as_bytes(body), content_type=content_type, headers=extra,
                      delay=delay, handler=handler)
        key = (host, path)
        with self._lock:
            if once:
                self._queued.setdefault(key, []).append(made)
            else:
                self._standing[key] = made

    def page(self, path, html, host=None):
        """Serves an HTML page (text or bytes) at `path`."""
        self.answer(path, body=html, content_type="text/html; charset=utf-8", host=host)

    def _pick(self, request):
        with self._lock:
            for key in ((request.host, request.path), (None, request.path)):
                queue = self._queued.get(key)
                if queue:
                    return queue.pop(0)
                if key in self._standing:
                    return self._standing[key]
        if request.host in SIGN_IN_HOSTS:
            return _html(SIGN_IN_HTML) if request.path != "/bridge-probe" else _html(BRIDGE_HTML)
        if request.host in FOREIGN_HOSTS:
            return _html(page("foreign", "<p>a foreign site</p>"))
        return PAGES.get(request.path) or Answer(status=404, body=b"not found")

    # ---- the log ----------------------------------------------------------------------

    def requests(self, path=None, host=None, since=None):
        """The requests so far, oldest first; filtered by path, host and time
        (monotonic seconds) when given."""
        with self._lock:
            found = list(self._log)
        return [r for r in found if (path is None or r.path == path) and (host is None or r.host == host)
                and (since is None or r.time >= since)]

    def wait_request(self, accept, timeout, since=None):
        """The first request (from `since` on) that `accept(request)` likes, or None."""
        return self._wait(lambda: next((r for r in self.requests(since=since) if accept(r)), None), timeout)

    def reports(self):
        """The JSON documents test pages POSTed to /report, oldest first."""
        with self._lock:
            return list(self._reports)

    def wait_report(self, accept, timeout):
        return self._wait(lambda: next((r for r in self.reports() if accept(r)), None), timeout)

    def _wait(self, find, timeout):
        deadline = time.monotonic() + timeout
        while True:
            found = find()
            if found is not None:
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            with self._lock:
                self._lock.wait(min(left, 0.5))

    def _record(self, request):
        with self._lock:
            self._log.append(request)
            if request.method == "POST" and request.path == "/report":
                try:
                    self._reports.append(request.json())
                except ValueError:
                    self._reports.append({"unreadable": request.body.decode("utf-8", "replace")})
            self._lock.notify_all()

    # ---- serving ----------------------------------------------------------------------

    def start(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self._cert, self._key)
        self._servers.append(self._serve(("127.0.0.1", 443), "https", context))
        self._servers.append(self._serve(("127.0.0.1", 80), "http", None))
        return self

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers.clear()

    def _serve(self, address, scheme, context):
        service = self

        class Handler(_Handler):
            pass

        Handler.service = service
        Handler.scheme = scheme
        server = _Server(address, Handler, context)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        return server


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context):
        self._context = context
        super().__init__(address, handler)

    def get_request(self):
        sock, peer = super().get_request()
        if self._context is not None:
            # The handshake happens on the connection's own thread, so a slow client
            # holds up no one else.
            sock = self._context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, peer

    def handle_error(self, request, client_address):
        # Clients that give up (the probe's time-out, a refused certificate) are normal here.
        pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None
    scheme = "https"

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.settimeout(30)
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
                raise

    def log_message(self, *args):
        pass

    def _host(self):
        host = (self.headers.get("Host") or "").lower()
        name, colon, port = host.rpartition(":")
        return name if colon and port.isdigit() and not host.endswith("]") else host

    def _handle(self):
        started = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urllib.parse.urlsplit(self.path)
        request = Request(scheme=self.scheme, method=self.command, host=self._host(), path=parts.path or "/",
                          query=parts.query, headers={k.lower(): v for k, v in self.headers.items()}, body=body,
                          time=started, wall=time.time() - (time.monotonic() - started),
                          names=[k.lower() for k in self.headers.keys()])
        self.service._record(request)

        if request.method == "POST" and request.path == "/report":
            made = Answer(status=204)
        else:
            made = self.service._pick(request)
        if made.handler is not None:
            made = made.handler(request)
        if made.delay:
            time.sleep(made.delay)
        try:
            self.send_response(made.status)
            for name, value in made.headers:
                self.send_header(name, value)
            if made.status not in (204, 304):
                self.send_header("Content-Type", made.content_type)
                self.send_header("Content-Length", str(len(made.body)))
            self.send_header("Cache-Control", "no-store")
            # Test pages report back to the site from other hosts too.
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            if self.command != "HEAD" and made.status not in (204, 304):
                if made.cut_after is None:
                    self.wfile.write(made.body)
                else:
                    self._break_off(made)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def _break_off(self, made):
        self.wfile.write(made.body[:made.cut_after])
        self.wfile.flush()
        if made.hold is not None:
            made.hold.wait(30)
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle

    def do_OPTIONS(self):
        self.service._record(Request(scheme=self.scheme, method="OPTIONS", host=self._host(),
                                     path=urllib.parse.urlsplit(self.path).path, query="", headers={},
                                     body=b"", time=time.monotonic(), wall=time.time()))
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Content-Length", "0")
        self.end_headers()
