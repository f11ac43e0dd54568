#!/usr/bin/env python3
"""Self-update: a program built with a key made for this test finds 0.1.6 at the service
after an online start, asks, and on "설치" downloads the package (from a mirror on another
host), verifies its signature, puts it in place of its own executable and restarts as the
new version, a plain C program marked System V. A manifest that redirects to plain http,
a package that does not match its signature, a signed program cut short and a signed zip
that unpacks beyond its limit are refused: the executable stays as it was and nothing of
the package is left in the temporary folder.

The program under test is built in its own folder beside the others (the test key's
public half compiled in); the folder and its key are reused by later runs."""

import base64
import io
import json
import os
import shutil
import stat
import struct
import subprocess
import zipfile

import harness

BUILD_TIMEOUT = 480
STAND_IN_SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
int main(void) {
  const char *mark = getenv("QV_E2E_UPDATE_MARK");
  FILE *out = mark ? fopen(mark, "w") : NULL;
  if (out) { fputs("0.1.6\n", out); fclose(out); }
  fputs("update stand-in 0.1.6 ran\n", stderr);
  return 0;
}
"""
PACKAGE_PATH = "/desktop/quorvel-0.1.6-linux-x86_64"
MIRROR_HOST = "example.org"
MIRROR_PATH = "/mirror/quorvel-0.1.6-linux-x86_64"
UPDATER_HEADERS = ["host", "user-agent", "accept"]
EI_OSABI = 7
ELFOSABI_SYSV = 0
ENTRY_LIMIT = 256 << 20  # what the program unpacks of one zip entry at most


def _run(argv, timeout=BUILD_TIMEOUT, cwd=None):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, cwd=cwd)
    if done.returncode != 0:
        raise harness.Failure("%s failed:\n%s" % (" ".join(argv), done.stdout.decode(errors="replace")[-3000:]))
    return done.stdout.decode(errors="replace")


def key_setting(pub_file):
    """The updater's form of a public key: base64 of the key file, without padding."""
    with open(pub_file, "rb") as handle:
        return base64.b64encode(handle.read()).decode().rstrip("=")


def build_with_test_key():
    """-> (program, secret key file, public key file). Makes the key and configures the
    folder on the first run; every run brings the program up to date with the sources."""
    for tool in ("cmake", "ninja", "minisign", "cc"):
        if shutil.which(tool) is None:
            raise harness.Skip("missing tool for the update scenario: " + tool)
    source = os.environ["QV_SOURCE_DIR"]
    folder = os.path.join(os.environ["QV_BINARY_DIR"], "e2e-update-build")
    keys = os.path.join(folder, "update-key")
    pub, sec = os.path.join(keys, "test.pub"), os.path.join(keys, "test.key")
    if not (os.path.exists(pub) and os.path.exists(sec)):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(keys)
        _run(["minisign", "-G", "-W", "-p", pub, "-s", sec], timeout=60)
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        _run(["cmake", "-S", source, "-B", folder, "-G", "Ninja", "-DQUORVEL_UPDATER_PUBKEY=" + key_setting(pub),
              "-DQV_UNIT_TESTS=OFF", "-DQV_GUI_TESTS=OFF", "-DQV_BENCH=OFF"])
    _run(["cmake", "--build", folder, "--target", "quorvel", "--parallel", str(os.cpu_count() or 2)])
    return os.path.join(folder, "src", "quorvel"), sec, pub


def stand_in_program(world):
    """A tiny Linux program that records that version 0.1.6 ran. -> its bytes"""
    folder = os.path.join(world.tmp, "stand-in")
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(folder, "main.c")
    with open(source, "w") as out:
        out.write(STAND_IN_SOURCE)
    program = os.path.join(folder, "quorvel-0.1.6")
    _run(["cc", "-O1", "-o", program, source], timeout=120)
    return read(program)


def zip_declaring(entries, declared):
    """A zip archive of `entries` ((name, bytes) pairs) whose local and central headers
    all declare `declared` bytes unpacked, whatever the data holds."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    data = bytearray(buffer.getvalue())
    infos = zipfile.ZipFile(io.BytesIO(bytes(data))).infolist()
    for info in infos:
        struct.pack_into("<I", data, info.header_offset + 22, declared)
    end = data.rfind(b"PK\x05\x06")
    at = struct.unpack_from("<I", data, end + 16)[0]
    for _ in infos:
        struct.pack_into("<I", data, at + 24, declared)
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + name + extra + comment
    return bytes(data)


def sign(world, sec, data, trusted_comment):
    """The manifest's form of a signature: base64 of the .minisig text."""
    folder = os.path.join(world.tmp, "signing")
    os.makedirs(folder, exist_ok=True)
    package = os.path.join(folder, "package")
    with open(package, "wb") as out:
        out.write(data)
    _run(["minisign", "-S", "-s", sec, "-m", package, "-x", package + ".minisig", "-t", trusted_comment], timeout=60)
    with open(package + ".minisig", "rb") as handle:
        return base64.b64encode(handle.read()).decode()


def fresh_copy(world, program, label):
    """The program copied to a folder of its own: the update replaces this copy."""
    folder = os.path.join(world.tmp, label)
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, "quorvel")
    shutil.copy2(program, copy)
    return copy


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def answer_question(world, app, what):
    """Waits for the update question and clicks "설치" (the right-hand button)."""
    dialog = world.wait_for(lambda: (app.windows("^다온비 업데이트$") or [None])[0], 60,
                            "the update question (" + what + ")")
    world.screenshot("question-" + what)
    size = dialog.geometry()
    dialog.click(size["width"] * 0.75, size["height"] - 14)
    return dialog


def left_in(folder):
    """What of an update package is left in a temporary folder."""
    return sorted(name for name in os.listdir(folder) if name.startswith("quorvel-update-"))


def refused_install(world, program, label, package, signature, error):
    """One start that offers 0.1.6 as `package` and, on "설치", refuses it with `error`:
    the executable, its folder and the temporary folder stay as they were."""
    service = world.service
    service.answer("/desktop/latest.json", body=manifest(signature))
    service.answer(PACKAGE_PATH, body=package, content_type="application/octet-stream")
    copy = fresh_copy(world, program, label)
    original = read(copy)
    temp = os.path.join(world.tmp, label + "-tmp")
    os.makedirs(temp)
    mark = os.path.join(world.tmp, "ran-as")
    os.environ["QV_BINARY"] = copy
    app = world.start_app(label=label, env={"QV_E2E_UPDATE_MARK": mark, "TMPDIR": temp})
    app.wait_window()
    answer_question(world, app, label)
    line = app.wait_log("업데이트 확인 실패:", timeout=90)
    world.check(line.endswith("업데이트 확인 실패: " + error), "%s: the automatic check logs the refusal: %r" % (label, line))
    world.check(read(copy) == original, "%s: the executable is unchanged" % label)
    world.check(sorted(os.listdir(os.path.dirname(copy))) == ["quorvel"], "%s: nothing was left beside it" % label)
    world.check(not left_in(temp), "%s: nothing was left in the temporary folder: %s" % (label, left_in(temp)))
    world.check(app.running(), "%s: the program goes on running" % label)
    world.check(not os.path.exists(mark), "%s: the refused package never ran" % label)
    world.check(not app_windows_titled(app, "^다온비 업데이트$"), "%s: an automatic check shows no failure message" % label)
    app.stop()


def manifest(signature):
    return {
        "version": "v0.1.6",
        "notes": "e2e",
        "pub_date": "2026-01-01T00:00:00Z",
        "platforms": {"linux-x86_64": {"url": harness.SITE_URL.rstrip("/") + PACKAGE_PATH, "signature": signature}},
    }


def scenario(world):
    program, sec, pub = build_with_test_key()
    package = stand_in_program(world)
    world.require(package[EI_OSABI] == ELFOSABI_SYSV, "the stand-in is marked System V: %d" % package[EI_OSABI])
    print("the program itself is marked with OS ABI %d" % read(program)[EI_OSABI], flush=True)
    trusted = "timestamp:1767225600\tversion:0.1.6\tfile:quorvel"
    service = world.service
    mark = os.path.join(world.tmp, "ran-as")

    # ---- the manifest redirected to plain http: refused before anything goes there ----
    service.answer("/desktop/latest.json", status=302, location="http://www.quorvel.com/desktop/latest.json")
    copy = fresh_copy(world, program, "redirected")
    original = read(copy)
    os.environ["QV_BINARY"] = copy
    redirected = world.start_app(label="redirected", env={"QV_E2E_UPDATE_MARK": mark})
    redirected.wait_window()
    line = redirected.wait_log("업데이트 확인 실패:", timeout=60)
    world.check("업데이트 확인 실패: redirect to an unencrypted address refused: http://www.quorvel.com" in line,
                "the check reports the refused redirect: %r" % line)
    world.check(not [r.target for r in service.requests() if r.scheme == "http"],
                "nothing went over plain http: %s" % [r.target for r in service.requests() if r.scheme == "http"])
    world.check(not app_windows_titled(redirected, "^다온비 업데이트$"), "no question is asked")
    world.check(read(copy) == original, "the executable is unchanged after the refused redirect")
    redirected.stop()

    # ---- packages that are signed but not to be installed ----
    refused_install(world, program, "tampered", package + b"\0", sign(world, sec, package, trusted),
                    "The signature verification failed")
    # Marked as the program itself is, so that only what each case is about refuses it.
    same_mark = package[:EI_OSABI] + read(program)[EI_OSABI:EI_OSABI + 1] + package[EI_OSABI + 1:]
    cut = same_mark[:4096]
    refused_install(world, program, "cut", cut, sign(world, sec, cut, trusted), "invalid updater binary format")
    # The padding says it is small and is not: it is unpacked up to the limit, then all of it removed.
    padded = zip_declaring([("quorvel", same_mark), ("padding", bytes(ENTRY_LIMIT + (32 << 20)))], 10)
    refused_install(world, program, "oversized-zip", padded, sign(world, sec, padded, trusted),
                    "the update archive holds an entry of more than %d bytes: padding" % ENTRY_LIMIT)

    # ---- the genuine package, from a mirror: installed, and the program restarts as 0.1.6 ----
    service.answer("/desktop/latest.json", body=manifest(sign(world, sec, package, trusted)))
    service.answer(PACKAGE_PATH, status=302, location="https://" + MIRROR_HOST + MIRROR_PATH)
    service.answer(MIRROR_PATH, host=MIRROR_HOST, body=package, content_type="application/octet-stream")
    copy = fresh_copy(world, program, "genuine")
    os.environ["QV_BINARY"] = copy
    since = len(service.requests())
    genuine = world.start_app(label="genuine", env={"QV_E2E_UPDATE_MARK": mark})
    genuine.wait_window()
    world.check("다온비 연결 확인: 온라인" in genuine.wait_log("다온비 연결 확인"), "the start is online")
    answer_question(world, genuine, "genuine")
    code = genuine.wait_exit(90)
    world.check(code == 0, "the restarted program (the stand-in) ends with 0: %s" % code)
    world.check(os.path.exists(mark) and read(mark) == b"0.1.6\n", "the program restarted as version 0.1.6")
    world.check("update stand-in 0.1.6 ran" in genuine.log(), "the new version ran in the same process")
    world.check(read(copy) == package, "the executable holds the new version's bytes")
    world.check(stat.S_IMODE(os.stat(copy).st_mode) == 0o755, "the new executable is mode 0755")
    world.check(sorted(os.listdir(os.path.dirname(copy))) == ["quorvel"], "no temporary file is left beside it")

    seen = service.requests()[since:]
    asked = [r for r in seen if r.path == "/desktop/latest.json"]
    fetched = [r for r in seen if r.path in (PACKAGE_PATH, MIRROR_PATH)]
    world.check(len(asked) == 1, "one manifest request: %d" % len(asked))
    world.check([(r.host, r.path) for r in fetched] == [("www.quorvel.com", PACKAGE_PATH), (MIRROR_HOST, MIRROR_PATH)],
                "the package asked for at the site, then at the mirror: %s" % [(r.host, r.path) for r in fetched])
    if asked:
        world.check(asked[0].names == UPDATER_HEADERS and asked[0].headers.get("accept") == "application/json"
                    and asked[0].headers.get("user-agent") == "quorvel-updater/0.1.5",
                    "the manifest request: %s" % json.dumps(asked[0].headers, ensure_ascii=False))
    for request in fetched:
        world.check(request.names == UPDATER_HEADERS
                    and request.headers.get("accept") == "application/octet-stream"
                    and request.headers.get("user-agent") == "quorvel-updater/0.1.5",
                    "the package request to %s: %s" % (request.host, json.dumps(request.headers, ensure_ascii=False)))


def app_windows_titled(app, pattern):
    return app.windows(pattern) if app.running() else []


harness.run(scenario)
