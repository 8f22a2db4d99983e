"""A file system whose server stops answering, as a network home does when its server goes away:
a FUSE mount (fusepy) with one file, held open by another process. Once stalled, every look at
the file's attributes waits until the mount is released; nothing is cached, so every look asks.
Run as `stalled_mount.py --over-lock-file CONSOLE DEVICE NAME USER` in a mount namespace of its
own, it is another user's FUSE file mounted over a lock path instead (see lock_file_trial).

    with StalledMount() as mount:   # mounted, the file held open by a child process
        mount.stall()               # from now on stat() of the file waits
        ...
    # released, the holder ended and the mount gone, even when the body failed"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

FILE_NAME = "home-file"


def serve(mountpoint):
    """The FUSE server, run in a process of its own: reads "stall" and "release" lines."""
    import errno
    import stat
    import threading
    import fusepy

    answering = threading.Event()
    answering.set()
    over_file = os.path.isfile(mountpoint)

    class Stalling(fusepy.Operations):
        def getattr(self, path, fh=None):
            now = time.time()
            if path == "/" and over_file:
                answering.wait()
                return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=0, st_atime=now,
                            st_mtime=now, st_ctime=now)
            if path == "/":
                return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_atime=now,
                            st_mtime=now, st_ctime=now)
            if path == "/" + FILE_NAME:
                answering.wait()
                return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=0, st_atime=now,
                            st_mtime=now, st_ctime=now)
            raise fusepy.FuseOSError(errno.ENOENT)

        def readdir(self, path, fh):
            return [".", "..", FILE_NAME]

        def open(self, path, flags):
            answering.wait()
            return 0

    def control():
        for line in sys.stdin:
            if line.strip() == "stall":
                answering.clear()
            elif line.strip() == "release":
                answering.set()
        answering.set()

    threading.Thread(target=control, daemon=True).start()
    fusepy.FUSE(Stalling(), mountpoint, foreground=True, nothreads=False, attr_timeout=0,
                entry_timeout=0, negative_timeout=0, allow_other=over_file)


class StalledMount:
    """Mounting and unmounting need root: there is no fusermount here. The mount point is made
    in parent (the system's temporary folder when None)."""

    def __init__(self, parent=None):
        self.parent = parent

    def __enter__(self):
        from zolta_drive import descriptors_on, start_child  # the children end with this one
        self.folder = tempfile.mkdtemp(prefix="zolta-stalled-", dir=self.parent)
        self.server = self.holder = None
        try:
            self.server = start_child(
                [sys.executable, os.path.abspath(__file__), self.folder], stdin=subprocess.PIPE,
                text=True)
            path = os.path.join(self.folder, FILE_NAME)
            deadline = time.monotonic() + 30
            while not os.path.ismount(self.folder):
                if self.server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the FUSE mount did not come up")
                time.sleep(0.02)
            # Another program with the file open, as a desktop holds files in its home.
            self.holder = start_child(
                [sys.executable, "-c", "import sys; f = open(sys.argv[1]); sys.stdin.read()",
                 path], stdin=subprocess.PIPE)
            while not descriptors_on(self.holder.pid, path):
                if self.holder.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the holder did not open the file")
                time.sleep(0.02)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def stall(self):
        self.server.stdin.write("stall\n")
        self.server.stdin.flush()

    def __exit__(self, *exc):
        if self.server and self.server.poll() is None:
            self.server.stdin.write("release\n")
            self.server.stdin.flush()
        if self.holder:
            self.holder.stdin.close()
            self.holder.wait(timeout=30)
        subprocess.run(["umount", "-l", self.folder], stderr=subprocess.DEVNULL)
        if self.server:
            try:
                self.server.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False


def lock_file_trial(console, device, name, user):
    """In a mount namespace of this process's own: /run/lock a fresh tmpfs, nobody's file at the
    lock path name with a FUSE mount over it that has stopped answering (as nobody could mount
    one where /etc/fuse.conf allows user_allow_other). Runs the console (--yes --port device) as
    user, root or nobody, and prints what became of it as JSON: its status (None when it had not
    ended after 20 s, and was killed), standard error's lines and the seconds it took."""
    import json
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/run/lock"], check=True)
    path = os.path.join("/run/lock", name)
    open(path, "w").close()
    os.chown(path, 65534, 65534)
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), path],
                              stdin=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        folder = os.stat("/run/lock").st_dev
        while os.stat(path).st_dev == folder:
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the FUSE mount did not come up")
            time.sleep(0.02)
        server.stdin.write("stall\n")
        server.stdin.flush()
        command = [console, "--yes", "--port", device]
        if user == "nobody":
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        started = time.monotonic()
        ran = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        try:
            errors = ran.communicate(timeout=20)[1]
            status = ran.returncode
        except subprocess.TimeoutExpired:
            ran.kill()
            errors, status = ran.communicate()[1], None
        print(json.dumps({"status": status, "errors": errors.splitlines(),
                          "seconds": time.monotonic() - started}), flush=True)
    finally:
        if server.poll() is None:
            server.stdin.write("release\n")
            server.stdin.flush()
        subprocess.run(["umount", "-l", path], stderr=subprocess.DEVNULL)
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    if sys.argv[1] == "--over-lock-file":
        lock_file_trial(*sys.argv[2:6])
    else:
        serve(sys.argv[1])
