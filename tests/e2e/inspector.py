"""Script in the program's page from outside: WebKit's remote inspector in HTTP-server
mode (WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port> in the program's environment), spoken
to over a WebSocket with a small client of the standard library's."""

import base64
import html
import json
import os
import re
import socket
import struct
import time
import urllib.request

from basics import Failure, Timeout, wait_for


class PageError(Failure):
    """The page's script threw, or its promise rejected; `value` is what it gave."""

    def __init__(self, value):
        super().__init__("the page's script failed: %r" % (value,))
        self.value = value


class Inspector:
    """WebKit's remote inspector in HTTP-server mode (WEBKIT_INSPECTOR_HTTP_SERVER): GET /
    lists the inspectable pages as HTML, each with a WebSocket path /socket/<connection>/
    <target>/WebPage. On that socket the page's own targets are announced
    (Target.targetCreated) and spoken to with Target.sendMessageToTarget, whose answers
    come back as Target.dispatchMessageFromTarget."""

    _ROW = re.compile(r'<div class="targetname">(.*?)</div><div class="targeturl">(.*?)</div>.*?'
                      r"(/socket/\d+/\d+/WebPage)", re.S)

    def __init__(self, address):
        host, _, port = address.rpartition(":")
        self.host, self.port = host, int(port)
        self._ids = 0
        self._ws = None
        self._page = None

    def targets(self):
        """[{title, url, socket}] of the inspectable pages; empty while there are none (or
        the server is not up yet)."""
        try:
            with urllib.request.urlopen("http://%s:%d/" % (self.host, self.port), timeout=5) as answer:
                text = answer.read().decode("utf-8", "replace")
        except OSError:
            return []
        return [{"title": html.unescape(t), "url": html.unescape(u), "socket": s}
                for t, u, s in self._ROW.findall(text)]

    def evaluate(self, expression, timeout=15, once=False):
        """See App.evaluate. With `once` the expression's value is taken as it is (no
        promise is waited for) and it is never sent twice."""
        deadline = time.monotonic() + timeout
        if not once:
            expression = (
                "(function () { try { return Promise.resolve((" + expression + ")).then("
                "function (v) { return JSON.stringify({ok: true, value: v === undefined ? null : v}); },"
                "function (e) { return JSON.stringify({ok: false, error: e instanceof Error ? String(e) : e}); });"
                "} catch (e) { return Promise.resolve(JSON.stringify({ok: false, error: String(e)})); } })()")
        while True:
            sent = False
            try:
                ws = self._connected(deadline)
                page = self._current_page(ws, deadline)
                sent = True
                first = self._send(ws, page, "Runtime.evaluate", {"expression": expression, "returnByValue": once},
                                   deadline)
                if first.get("wasThrown"):
                    raise PageError(first.get("result", {}).get("description"))
                if once:
                    return first["result"].get("value")
                settled = self._send(ws, page, "Runtime.awaitPromise",
                                     {"promiseObjectId": first["result"].get("objectId"), "returnByValue": True},
                                     deadline)
                break
            except _Gone:
                # The connection closed, or the page was replaced (a navigation): the next
                # try finds the new page.
                self.close()
                if sent and once:
                    raise Failure("the page went away while evaluating %r" % expression[:80]) from None
                if time.monotonic() >= deadline:
                    raise Timeout("timed out evaluating in the page (it kept going away)") from None
                time.sleep(0.2)
        outcome = json.loads(settled["result"]["value"])
        if not outcome["ok"]:
            raise PageError(outcome["error"])
        return outcome["value"]

    def frame_urls(self, timeout=15):
        """The addresses of the frames inside the page (not the page's own), depth first, as
        the engine has them now ("" for a frame that shows nothing yet)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                ws = self._connected(deadline)
                tree = self._send(ws, self._current_page(ws, deadline), "Page.getResourceTree", {}, deadline)
                break
            except _Gone:
                self.close()
                if time.monotonic() >= deadline:
                    raise Timeout("timed out reading the page's frames (it kept going away)") from None
                time.sleep(0.2)
        urls = []

        def walk(node):
            for child in node.get("childFrames", []):
                urls.append(child.get("frame", {}).get("url", ""))
                walk(child)
        walk(tree["frameTree"])
        return urls

    def close(self):
        if self._ws:
            self._ws.close()
        self._ws = None
        self._page = None

    def _connected(self, deadline):
        if self._ws is None:
            targets = wait_for(self.targets, max(0.0, deadline - time.monotonic()), "an inspectable page")
            self._ws = _WebSocket(self.host, self.port, targets[0]["socket"], deadline)
            self._page = None
        return self._ws

    def _current_page(self, ws, deadline):
        while self._page is None:
            self._note(ws.receive(deadline))
        return self._page

    def _note(self, message):
        """Follows the page targets the inspector announces."""
        method = message.get("method")
        params = message.get("params", {})
        if method == "Target.targetCreated":
            info = params.get("targetInfo", {})
            if info.get("type") == "page" and not info.get("isProvisional"):
                self._page = info["targetId"]
        elif method == "Target.didCommitProvisionalTarget":
            self._page = params.get("newTargetId")
        elif method == "Target.targetDestroyed" and params.get("targetId") == self._page:
            self._page = None

    def _send(self, ws, target, method, params, deadline):
        self._ids += 1
        inner_id = self._ids
        ws.send(json.dumps({"id": 100000 + inner_id, "method": "Target.sendMessageToTarget",
                            "params": {"targetId": target, "message": json.dumps(
                                {"id": inner_id, "method": method, "params": params})}}))
        while True:
            message = ws.receive(deadline)
            if message.get("method") == "Target.dispatchMessageFromTarget":
                inner = json.loads(message["params"]["message"])
                if inner.get("id") == inner_id:
                    if "error" in inner:
                        text = inner["error"].get("message", "")
                        if "injected script" in text or "context" in text.lower():
                            raise _Gone()  # the document it ran in is gone
                        raise Failure("inspector: %s failed: %s" % (method, text))
                    return inner["result"]
                continue
            if message.get("id") == 100000 + inner_id and "error" in message:
                raise _Gone()
            self._note(message)
            if self._page != target:
                raise _Gone()


class _Gone(Exception):
    """The inspector connection or the page target ended."""


class _WebSocket:
    """The client side of RFC 6455, as much as the inspector needs: text frames, masked."""

    def __init__(self, host, port, path, deadline):
        try:
            self.sock = socket.create_connection((host, port), timeout=max(1.0, deadline - time.monotonic()))
        except OSError:
            raise _Gone() from None
        key = base64.b64encode(os.urandom(16)).decode()
        try:
            self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                               % (path, host, port, key)).encode())
        except OSError:
            raise _Gone() from None
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill(deadline)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise _Gone()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Timeout("timed out waiting for the inspector")
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise Timeout("timed out waiting for the inspector") from None
        except OSError:
            raise _Gone() from None
        if not chunk:
            raise _Gone()
        self.buffer += chunk

    def _take(self, count, deadline):
        while len(self.buffer) < count:
            self._fill(deadline)
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def send(self, text):
        data = text.encode("utf-8")
        head = bytearray([0x81])
        if len(data) < 126:
            head.append(0x80 | len(data))
        elif len(data) < 65536:
            head.append(0x80 | 126)
            head += struct.pack(">H", len(data))
        else:
            head.append(0x80 | 127)
            head += struct.pack(">Q", len(data))
        mask = os.urandom(4)
        try:
            self.sock.sendall(bytes(head) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        except OSError:
            raise _Gone() from None

    def receive(self, deadline):
        """The next text message as JSON (fragments joined, control frames skipped)."""
        parts = []
        while True:
            first, second = self._take(2, deadline)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._take(2, deadline))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._take(8, deadline))[0]
            mask = self._take(4, deadline) if second & 0x80 else None
            payload = self._take(length, deadline)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 0x8:
                raise _Gone()
            if opcode in (0x9, 0xA):
                continue
            parts.append(payload)
            if first & 0x80:
                return json.loads(b"".join(parts).decode("utf-8"))
