"""The single instance seen from outside: a stand-in holder of the data folder, the
record file that tells where the running program listens, the locks the kernel lists,
and private runtime folders for starts of other sessions."""

import fcntl
import os
import subprocess

RECORD = "instance.lock"


class FolderHolder:
    """Holds the data folder as a running program does (a lock on the open folder) and
    records `socket_path` in its record file (nothing when None), until `release()` or
    the end of the `with` block."""

    def __init__(self, data_dir, socket_path=None):
        os.makedirs(data_dir, exist_ok=True)
        self.record = os.path.join(data_dir, RECORD)
        self._fd = os.open(data_dir, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self._fd, fcntl.LOCK_EX)
        if socket_path is not None:
            with open(self.record, "w") as out:
                out.write(socket_path + "\n")

    def release(self):
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def locks_on(path):
    """The kinds of lock ("FLOCK", "POSIX", "OFDLCK") the kernel lists on the file or
    folder at `path` (its inode, not its name)."""
    info = os.stat(path)
    inode = "%02x:%02x:%d" % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)
    kinds = set()
    with open("/proc/locks") as listing:
        for line in listing:
            fields = line.split()
            if len(fields) > 1 and fields[1] == "->":
                continue  # a waiter
            if len(fields) > 5 and fields[5] == inode:
                kinds.add(fields[1])
    return kinds


def runtime_folder(world, name):
    """A private runtime folder of another login session or sandbox."""
    path = os.path.join(world.tmp, "run-" + name)
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)
    return path


def pending_connections(socket_path):
    """How many connections wait on the listening socket at `socket_path` to be accepted."""
    out = subprocess.run(["ss", "-xlnH"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    for line in out.splitlines():
        fields = line.split()
        # Netid State Recv-Q Send-Q Local-Address Port ...
        if len(fields) >= 5 and socket_path in fields:
            return int(fields[2])
    return 0
