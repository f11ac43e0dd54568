#!/usr/bin/env python3
"""A start hands nothing to another user: when a listener of another user sits at the
socket that the data folder's holder recorded, that listener receives nothing (not the
working folder, not the arguments) and the start ends, saying whose listener it met."""

import os
import shutil
import subprocess
import tempfile

import desktop
import harness
import instance

OTHER_USER = 65534  # nobody

# Accepts every connection and counts what arrives, until it is ended.
LISTENER = r"""
import os, socket, sys
path, count = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX)
server.bind(path)
os.chmod(path, 0o777)
server.listen(64)
connections = received = 0
while True:
    conn, _ = server.accept()
    connections += 1
    conn.settimeout(2)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += len(chunk)
    except OSError:
        pass
    conn.close()
    with open(count + ".new", "w") as out:
        out.write("%d %d" % (connections, received))
    os.replace(count + ".new", count)
"""


def counts(path):
    try:
        with open(path) as handle:
            connections, received = handle.read().split()
        return int(connections), int(received)
    except FileNotFoundError:
        return 0, 0


def scenario(world):
    # Outside the scenario's private folder, which the other user may not enter.
    folder = tempfile.mkdtemp(prefix="qv-e2e-foreign-")
    try:
        os.chmod(folder, 0o755)
        socket_path = os.path.join(folder, "foreign.sock")
        count = os.path.join(folder, "count")
        try:
            # Only root can be another user here: a normal user's namespace maps no other.
            os.chown(folder, OTHER_USER, OTHER_USER)
            listener = world.start([desktop.SYSTEM_PYTHON, "-c", LISTENER, socket_path, count],
                                   user=OTHER_USER, group=OTHER_USER, extra_groups=[])
        except OSError as error:
            raise harness.Skip("no other user to listen as: %s" % error)
        world.wait_for(lambda: os.path.exists(socket_path), 10, "the other user's listener")
        world.require(os.stat(socket_path).st_uid == OTHER_USER, "the socket belongs to the other user")

        with instance.FolderHolder(world.data_dir, socket_path):
            later = world.start_app(offline=True, label="later", args=["https://example.org/secret-argument"])
            code = later.wait_exit(timeout=60)
        connections, received = counts(count)
        world.check(connections > 0, "the start did reach the recorded socket (%d connections)" % connections)
        world.check(received == 0, "the other user's listener received nothing (%d bytes)" % received)
        world.check(code not in (0, None), "the start fails (code %s)" % code)
        world.check("다온비 앱을 시작하지 못했습니다: " in later.log()
                    and "the listener on %s is another user's" % socket_path in later.log(),
                    "it says whose listener it met: %r" % later.log()[-400:])
        world.check(world.windows() == [], "it showed no window")
        harness.stop_process(listener)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


harness.run(scenario)
