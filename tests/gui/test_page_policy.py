#!/usr/bin/env python3
"""The bundle page under its own Content-Security-Policy in the real program: a fresh load
of index.html from the bundle origin runs every script and style sheet of the page and
breaks no directive, nor do the palette and the "내 셈" screen that the scripts build later.
Violations are read two ways: the inspector's console, which reports each blocked load or
inline script as a security error from the first byte of the document on, and a
securitypolicyviolation listener for what happens after the load. A deliberate inline
script at the end proves that both ways do see a violation.

Exit 0 when every check passed, 1 otherwise, 77 when the tools or the program are missing.
"""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guilib  # noqa: E402
from guilib import Checks  # noqa: E402

PAGE = "qvapp://localhost/index.html"
SOURCE = os.environ.get("QV_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Names the page's scripts and the host's bridge script put in the global scope.
GLOBALS = ("API", "invoke", "openPalette", "closePalette", "hostBridge", "go", "ROUTES")


class ConsoleInspector(guilib.Inspector):
    """An inspector connection that also keeps the page's console messages."""

    def __init__(self, *args, **kwargs):
        self.console = []
        self.parsed = []
        super().__init__(*args, **kwargs)

    def _receive(self):
        message = super()._receive()
        if message.get("method") == "Target.dispatchMessageFromTarget":
            inner = json.loads(message["params"]["message"])
            if inner.get("method") == "Console.messageAdded":
                self.console.append(inner["params"]["message"])
            elif inner.get("method") == "Debugger.scriptParsed":
                self.parsed.append(inner["params"].get("url", ""))
        return message

    def violations(self):
        """Console messages of the policy seen so far; a round trip first flushes those in flight."""
        time.sleep(0.3)
        self.value("1")
        return [m.get("text", "") for m in self.console
                if m.get("source") == "security" or "Content Security Policy" in m.get("text", "")]


def page_scripts():
    with open(os.path.join(SOURCE, "dist", "index.html"), encoding="utf-8") as f:
        return re.findall(r'<script\b[^>]*\bsrc="([^"]+)"', f.read())


def check_load(checks, page):
    """Reloads the page with the console on, so the whole new document is watched."""
    page._call("Console.enable", {})
    # The debugger announces every script the engine compiles: a blocked one never is.
    page._call("Debugger.enable", {})
    page.value("(window.__qvOldDocument = true)")
    page.parsed.clear()
    page._call("Page.reload", {})
    guilib.wait_until("the reloaded page", lambda: page.value(
        "typeof window.__qvOldDocument === 'undefined' && document.readyState === 'complete'"), timeout=30)
    checks.equal("the page is the bundle's index.html", page.value("location.href"), PAGE)

    kinds = page.value("[" + ", ".join(f"typeof {name}" for name in GLOBALS) + "]")
    missing = [name for name, kind in zip(GLOBALS, kinds) if kind == "undefined"]
    checks.equal("every script defined its globals", missing, [])

    expected = ["qvapp://localhost" + src for src in page_scripts()]
    scripts = page.value("[...document.scripts].map(s => s.src || '(inline)')")
    checks.equal("the page holds the scripts of dist/index.html, none inline", scripts, expected)
    page._call("Debugger.disable", {})
    ran = [url for url in expected if url in page.parsed]
    checks.equal("every script of the page was compiled and run", ran, expected)
    checks.expect("the boot script drew the first screen", page.value("document.getElementById('app').children.length") > 0)

    sheets = page.value("[...document.querySelectorAll('link[rel=stylesheet]')].map(l => {"
                        " try { return [l.getAttribute('href'), l.sheet ? l.sheet.cssRules.length : -1]; }"
                        " catch (e) { return [l.getAttribute('href'), -2]; } })")
    checks.expect("the page links its style sheets", len(sheets) >= 3, f"got {sheets!r}")
    checks.equal("every style sheet applied with rules", [s for s in sheets if s[1] <= 0], [])
    fonts = page.value("document.fonts.ready.then(set => [...set].filter(f => f.status === 'error').map(f => f.family))")
    checks.equal("no font failed to load", fonts, [])
    checks.equal("loading the page broke no directive", page.violations(), [])


def check_screens(checks, page):
    page.value("(window.__qvSeen = [], addEventListener('securitypolicyviolation',"
               " e => window.__qvSeen.push(e.violatedDirective + ' ' + e.blockedURI)), true)")
    before = len(page.violations())

    page.value("(openPalette(), true)")
    opened = guilib.wait_until("the palette", lambda: page.value(
        "(() => { const p = document.getElementById('palette');"
        " return p && p.classList.contains('on') && document.querySelectorAll('#palList li').length; })()"), timeout=10)
    checks.expect("the palette opens with entries", opened > 0)
    page.value("(closePalette(), true)")

    page.value("(document.querySelector('nav [data-go=\"/me\"]').click(), true)")
    title = guilib.wait_until("the 내 셈 screen", lambda: page.value(
        "location.pathname === '/me' && (document.querySelector('#app h1') || {}).textContent"), timeout=10)
    checks.expect("the 내 셈 screen is shown", title.startswith("내 셈"), f"got {title!r}")

    checks.equal("the palette and 내 셈 broke no directive (console)", page.violations()[before:], [])
    checks.equal("the palette and 내 셈 broke no directive (events)", page.value("window.__qvSeen"), [])


def check_detection(checks, page):
    """The policy's allowances hold and a real violation is seen by both channels."""
    allowed = page.value("(() => { const d = document.createElement('div');"
                         " d.setAttribute('style', 'color: rgb(1, 2, 3)');"
                         " d.setAttribute('onclick', 'window.__qvAttr = 1');"
                         " document.body.append(d); d.click(); const c = getComputedStyle(d).color; d.remove();"
                         " return [c, window.__qvAttr === 1]; })()")
    checks.equal("inline style and event-handler attributes are allowed", allowed, ["rgb(1, 2, 3)", True])
    before = len(page.violations())
    checks.equal("allowed attributes report nothing", page.value("window.__qvSeen"), [])

    page.value("(() => { const s = document.createElement('script'); s.textContent = 'window.__qvInline = 1';"
               " document.head.append(s); return true; })()")
    checks.equal("an inline script element is blocked", page.value("typeof window.__qvInline"), "undefined")
    seen = guilib.wait_until("the violation event", lambda: page.value("window.__qvSeen"), timeout=5)
    checks.expect("the listener sees the blocked script", any(s.startswith("script-src") for s in seen), f"got {seen!r}")
    checks.expect("the console reports the blocked script", len(page.violations()) > before)


def main():
    binary = guilib.require_environment()
    checks = Checks()
    with guilib.Session("policy") as session:
        port = guilib.free_port()
        env = session.base_env()
        env["QUORVEL_OFFLINE"] = "1"
        env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{port}"
        session.start(binary, env, "program.log")
        page = None
        try:
            page = ConsoleInspector(port, PAGE)
            guilib.wait_until("the first load", lambda: page.value("document.readyState") == "complete", timeout=30)
            check_load(checks, page)
            check_screens(checks, page)
            check_detection(checks, page)
        except Exception as error:
            checks.expect("the test ran to its end", False, f"{type(error).__name__}: {error}")
        finally:
            if page is not None:
                page.close()
            if checks.failed:
                print("---- the program's output ----")
                print(session.read_log("program.log")[-6000:])
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
