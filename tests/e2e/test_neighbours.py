"""The console companion beside the real programs that use a UPS's port: Debian's serial tools
and UPS daemons, each on a pseudo-terminal of the test's own, in both orders, with the port named
three ways, and the console run as root and as a technician in dialout.

Each row runs in a mount namespace of its own (this file run again with --row), where the port
is named /dev/pts/N, /dev/ttyUSB0 in a private /dev, or a link in that /dev's serial/by-id;
/run/lock and /tmp are private folders there, so nothing planted or left reaches the machine's
own. The row reports what it saw as JSON; the test judges it."""

import concurrent.futures
import ctypes
import fcntl
import glob
import json
import os
import pwd
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import zolta_drive  # noqa: E402
from zolta_drive import NOBODY, PATIENCE, wait_until  # noqa: E402

PROGRAM = "setzolta2dry-cli"
DIALOUT = 20  # Debian's dialout group
NODE = "/dev/ttyUSB0"
BY_ID = "/dev/serial/by-id/usb-Vantrel_Zolta-if00-port0"
APCUPSD = os.path.join(os.environ.get("ZOLTA_NEIGHBOURS_DIR", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "neighbours")), "apcupsd")
# A Megatec Q1 status line: input, last fault and output voltage, load %, frequency, battery
# voltage, temperature, and the status bits (here: line power, beeper on).
Q1_ANSWER = b"(230.0 230.0 230.0 010 50.0 13.6 25.0 00000001\r"
# What a thread waits in when it waits for input or for time.
WAITING = ("poll", "select", "nanosleep", "wait_woken", "futex", "sigtimedwait")

# Each tool, how it is started with the port's name, and how it guards the port (what the
# console must see of it). Every tool sets 9600 baud or its protocol's 2400, never the
# console's 4800, so a line changed by anyone shows.
TOOLS = {
    "picocom": (["picocom", "-b", "9600", "{port}"], "flock"),
    # Without -o: -o leaves out the lock file too.
    "minicom": (["minicom", "-b", "9600", "-D", "{port}"], "lock file, path under /dev"),
    # cu gives up root for uucp but keeps its caller's groups: root in dialout may use it on a
    # dialout port.
    "cu": (["setpriv", f"--groups={DIALOUT}", "cu", "-s", "9600", "-l", "{port}"],
           "lock file, last part of the name"),
    "tio": (["tio", "-b", "9600", "{port}"], "flock"),
    "microcom": (["microcom", "-s", "9600", "-p", "{port}"],
                 "lock file, last part of the name, 8-byte binary pid"),
    "screen": (["screen", "{port}", "9600"], "TIOCEXCL"),
    "miniterm": (["/usr/bin/pyserial-miniterm", "{port}", "9600"], "flock"),
    # As its package runs it: started as root, working as nut.
    "nut": (["/lib/nut/blazer_ser", "-a", "zolta", "-u", "nut", "-F"], "flock, as nut"),
    "apcupsd": ([os.path.join(APCUPSD, "sbin", "apcupsd"), "-b", "-f", "{folder}/apcupsd.conf",
                 "-P", "{folder}/apcupsd.pid"], "lock file, last part of the name"),
}
# cu holds the port in two processes, one for each direction; every other tool in one.
HOLDING_PROCESSES = {"cu": 2}
NAMES = ("pts", "node", "by-id")


def console_path():
    return os.environ.get("ZOLTA_CONSOLE") or os.path.join(
        os.path.dirname(zolta_drive.program_path()), PROGRAM)


def as_technician(command):
    """command run as nobody in dialout, as a technician runs the console."""
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", f"--groups={DIALOUT}"] + command


# ---- the row, inside its mount namespace --------------------------------------------------

LIBC = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_MOVE, MS_REC, MS_PRIVATE = 4096, 8192, 16384, 1 << 18
CLONE_NEWNS = 0x20000


def mount(source, target, file_system=None, flags=0, options=None):
    encoded = [None if text is None else text.encode() for text in
               (source, target, file_system, options)]
    if LIBC.mount(encoded[0], encoded[1], encoded[2], ctypes.c_ulong(flags), encoded[3]) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"mount {source} on {target}: {os.strerror(error)}")


def make_private_world():
    """/run/lock and /tmp private (root, 1777), and /dev a private one with the few nodes the
    programs need and the machine's /dev/pts; nut in dialout, as an administrator sets up NUT
    for a serial UPS. Everything goes with the namespace."""
    for folder in ("/run/lock", "/tmp"):
        mount("tmpfs", folder, "tmpfs", options="mode=1777")
    stage = "/run/lock/dev"
    os.mkdir(stage)
    mount("tmpfs", stage, "tmpfs", options="mode=755")
    for name, (major, minor) in {"null": (1, 3), "zero": (1, 5), "full": (1, 7),
                                 "random": (1, 8), "urandom": (1, 9), "tty": (5, 0)}.items():
        os.mknod(f"{stage}/{name}", 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(f"{stage}/{name}", 0o666)
    os.mkdir(f"{stage}/pts")
    mount("/dev/pts", f"{stage}/pts", flags=MS_BIND)
    os.symlink("pts/ptmx", f"{stage}/ptmx")
    os.symlink("/proc/self/fd", f"{stage}/fd")
    for number, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{number}", f"{stage}/{name}")
    mount(stage, "/dev", flags=MS_MOVE)
    os.rmdir(stage)
    with open("/etc/group") as groups:
        lines = groups.read().splitlines()
    lines = [line + ("," if not line.endswith(":") else "") + "nut"
             if line.startswith("dialout:") else line for line in lines]
    with open("/tmp/group", "w") as group:
        group.write("\n".join(lines) + "\n")
    mount("/tmp/group", "/etc/group", flags=MS_BIND)


class FarEnd:
    """The UPS's side of a fresh pseudo-terminal: every byte it receives, and a Megatec Q1
    answer to each "Q1\\r". The computer's side stays in the kernel's default mode, and no
    descriptor of it is held here."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.device = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.initial = self.settings()  # the kernel's default mode
        self.received = b""
        self.answered = 0
        self.stopping = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.stopping:
            select.select([self.master], [], [], 0.2)
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                continue
            except OSError:  # no program has the port open: looked at again shortly
                time.sleep(0.02)
                continue
            self.received += chunk
            while self.received.count(b"Q1\r") > self.answered:
                self.answered += 1
                os.write(self.master, Q1_ANSWER)

    def settings(self):
        return termios.tcgetattr(self.master)  # a pseudo-terminal's master gives the line's

    def close(self):
        self.stopping = True
        self.reader.join(timeout=5)
        os.close(self.master)


class Terminal:
    """A terminal of the test's own for an interactive tool: what the tool shows is kept."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        os.set_blocking(self.master, False)
        self.shown = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            select.select([self.master], [], [], 0.2)
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.shown += chunk

    def close(self):
        os.close(self.slave)
        self.reader.join(timeout=5)
        os.close(self.master)


def descendants():
    """Every process started from this one, however deep (this process is a subreaper: what a
    daemon leaves when it forks away comes back to it)."""
    found, queue = [], [os.getpid()]
    while queue:
        parent = queue.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as listed:
                    children = [int(child) for child in listed.read().split()]
            except OSError:
                continue
            found += children
            queue += children
    return found


def holders(device_number, leave_out=()):
    """(pid, name) of every process started here with a descriptor on the device, by pid."""
    found = []
    for pid in sorted(descendants()):
        folder = f"/proc/{pid}"
        if pid in leave_out:
            continue
        try:
            descriptors = os.listdir(f"{folder}/fd")
        except OSError:
            continue
        for descriptor in descriptors:
            try:
                if not os.readlink(f"{folder}/fd/{descriptor}").startswith("/dev/"):
                    continue
                node = os.stat(f"{folder}/fd/{descriptor}")
                with open(f"{folder}/comm") as comm:
                    name = comm.read().strip()
            except OSError:
                continue
            if stat.S_ISCHR(node.st_mode) and node.st_rdev == device_number:
                found.append((pid, name))
                break
    return found


def idle(pid):
    """Whether every thread of the process waits, for input or for time."""
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/wchan") as waiting_in:
                waiting = waiting_in.read()
            if not any(word in waiting for word in WAITING):
                return False
    except OSError:
        return False
    return True


def flocked(device):
    """Whether /proc/locks lists a lock on the device's node (every user may read it)."""
    node = os.stat(device)
    key = f"{os.major(node.st_dev):02x}:{os.minor(node.st_dev):02x}:{node.st_ino}"
    with open("/proc/locks") as locks:
        return any(key in line.split() and "->" not in line for line in locks)


def lock_folder():
    """Every file in the private lock folder, with its bytes."""
    found = {}
    for entry in sorted(os.listdir("/run/lock")):
        path = os.path.join("/run/lock", entry)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as file:
                found[entry] = file.read().hex()
    return found


class Row:
    """One row, run inside its namespace; observe() returns what was seen."""

    def __init__(self, case):
        self.case = case
        self.seen = {}
        self.terminals = []
        self.processes = []
        self.folder = tempfile.mkdtemp(prefix="zolta-row-")  # in the private /tmp

    def start(self, command, terminal=False, **options):
        if terminal:
            own = Terminal()
            self.terminals.append(own)
            process = zolta_drive.start_child(command, stdin=own.slave, stdout=own.slave,
                                              stderr=own.slave, terminal=own.slave, **options)
            process.terminal = own
        else:
            process = zolta_drive.start_child(command, **options)
        self.processes.append(process)
        return process

    def stop_everything(self):
        """Every process started here, by pid: asked to end, then killed; all reaped."""
        for signal_number in (signal.SIGCONT, signal.SIGTERM):
            for pid in descendants():
                try:
                    os.kill(pid, signal_number)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        while descendants() and time.monotonic() < deadline:
            self.reap()
            time.sleep(0.02)
        for pid in descendants():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        while descendants():
            self.reap()
            time.sleep(0.02)
        for process in self.processes:
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        for terminal in self.terminals:
            terminal.close()

    def reap(self):
        for process in self.processes:
            process.poll()
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass

    def port(self, far):
        """The port under the row's name: the pseudo-terminal, root:dialout 0660 as a serial
        port is, also at /dev/ttyUSB0 (the pseudo-terminal's own node bound there: a node made
        with mknod would not open, a pseudo-terminal opens only through devpts) and through a
        by-id link."""
        os.chown(far.device, 0, DIALOUT)
        os.chmod(far.device, 0o660)
        open(NODE, "w").close()
        mount(far.device, NODE, flags=MS_BIND)
        os.makedirs(os.path.dirname(BY_ID))
        os.symlink("../../ttyUSB0", BY_ID)
        return {"pts": far.device, "node": NODE, "by-id": BY_ID}[self.case.get("name", "node")]

    def write_configurations(self, port):
        # NUT's driver alone, as upsdrvctl would start it, with folders of the row's own.
        os.chown(self.folder, 0, 0)
        os.chmod(self.folder, 0o755)
        nut = os.path.join(self.folder, "nut")
        os.mkdir(nut)
        os.chmod(nut, 0o770)
        with open(os.path.join(nut, "ups.conf"), "w") as conf:
            conf.write(f"[zolta]\n\tdriver = blazer_ser\n\tport = {port}\n\tnorating\n"
                       "\tnovendor\n")
        os.chown(nut, 0, pwd.getpwnam("nut").pw_gid)
        os.environ.update(NUT_CONFPATH=nut, NUT_STATEPATH=nut)
        # apcupsd's dumb signalling, no network server, its files in the row's folder.
        with open(os.path.join(self.folder, "apcupsd.conf"), "w") as conf:
            conf.write(f"## apcupsd.conf v1.1 ##\nUPSCABLE simple\nUPSTYPE dumb\nDEVICE {port}\n"
                       f"LOCKFILE /var/lock\nSCRIPTDIR {self.folder}\nPWRFAILDIR {self.folder}\n"
                       f"NOLOGINDIR {self.folder}\nNETSERVER off\nNISIP 127.0.0.1\n"
                       f"EVENTSFILE {self.folder}/apcupsd.events\n"
                       f"STATFILE {self.folder}/apcupsd.status\n")
        screens = os.path.join(self.folder, "screens")
        os.mkdir(screens, 0o700)
        os.environ.update(SCREENDIR=screens, TERM="vt100", HOME=self.folder)

    def console(self, port, *arguments):
        command = [console_path(), *arguments, "--port", port]
        return self.start(as_technician(command) if self.case["user"] == "nobody" else command,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)

    def tool(self, port):
        command, _ = TOOLS[self.case["tool"]]
        return self.start([part.format(port=port, folder=self.folder) for part in command],
                          terminal=True)

    def observe(self):
        far = FarEnd()
        try:
            port = self.port(far)
            self.write_configurations(port)
            self.device_number = os.stat(far.device).st_rdev
            kind = self.case["kind"]
            if kind == "tool first":
                self.tool_first(far, port)
            elif kind == "console first":
                self.console_first(far, port)
            else:
                self.planted(far, port)
        finally:
            self.stop_everything()
            far.close()
        self.seen["lock folder at the end"] = lock_folder()
        return self.seen

    def ready(self, far, tool, port):
        """Waits until the tool holds the port, has set its line and taken its lock, and waits
        in its main loop; returns its processes that hold the port, [(pid, name)] (cu holds it
        in two)."""
        guard = TOOLS[self.case["tool"]][1]

        def settled():
            if tool.poll() is not None:
                raise AssertionError(f"the tool ended first ({tool.returncode}): "
                                     f"{tool.terminal.shown[-400:]!r}")
            found = holders(self.device_number)
            if (len(found) < HOLDING_PROCESSES.get(self.case["tool"], 1) or
                    not all(idle(pid) for pid, _ in found) or far.settings() == far.initial):
                return None
            if guard.startswith("lock file") and not lock_folder():
                return None
            if guard.startswith("flock") and not flocked(far.device):
                return None
            if self.case["tool"] == "nut" and not far.answered:
                return None
            return found
        return wait_until(settled, what=f"{self.case['tool']} holding {port}")

    def tool_first(self, far, port):
        tool = self.tool(port)
        holding = self.ready(far, tool, port)
        line, locks, heard = far.settings(), lock_folder(), len(far.received)
        console = self.console(port, "--yes")
        output, errors = console.communicate(timeout=PATIENCE)
        self.seen.update({
            "holders": holding, "status": console.returncode, "errors": errors.splitlines(),
            "output": output.splitlines(),
            "line kept": far.settings() == line,
            "lock files before": locks, "lock files after": lock_folder(),
            "far end after": far.received[heard:].hex(),
            "holders after": holders(self.device_number),
        })

    def console_first(self, far, port):
        # The console holds the port from its Connect until the save's close, a second at most:
        # it is stopped once its opening is traced, holding the port as it does then, and the
        # tool is started beside it. Should a busy machine let the save run before the stop, the
        # run is made again.
        for _ in range(3):
            heard = len(far.received)
            console = self.console(port, "--yes", "--verbose")
            traced = []
            reader = threading.Thread(target=traced.extend, args=(console.stderr,), daemon=True)
            reader.start()
            wait_until(lambda: any(" ms: opened " in line for line in traced)
                       or console.poll() is not None, what="the console's opening")
            os.kill(console.pid, signal.SIGSTOP)
            if far.received[heard:] == b"" and console.poll() is None:
                break
            os.kill(console.pid, signal.SIGCONT)
            console.wait(timeout=PATIENCE)
            reader.join(timeout=5)
            self.seen.setdefault("console runs outrun by its save", 0)
            self.seen["console runs outrun by its save"] += 1
        else:
            raise AssertionError(f"the console could not be stopped holding {port}: {traced}")
        line, locks = far.settings(), lock_folder()
        tool = self.tool(port)

        def settled():
            if tool.poll() is not None:
                return "ended"
            found = holders(self.device_number, leave_out=(console.pid,))
            return found and all(idle(pid) for pid, _ in found) and "holds the port"
        outcome = wait_until(settled, what=f"{self.case['tool']} to open or refuse {port}")
        self.seen.update({
            "tool": outcome, "tool status": tool.returncode,
            "tool said": tool.terminal.shown.decode(errors="replace")[-900:],
            "holders after": holders(self.device_number, leave_out=(console.pid,)),
            "line kept": far.settings() == line,
            "lock files before": locks, "lock files after": lock_folder(),
        })
        if outcome != "ended":
            tool.terminate()
            tool.wait(timeout=PATIENCE)
        # Interrupted before its save tick, the console ends saying nothing was sent.
        os.kill(console.pid, signal.SIGINT)
        os.kill(console.pid, signal.SIGCONT)
        console.wait(timeout=PATIENCE)
        reader.join(timeout=5)
        self.seen.update({
            "status": console.returncode,
            "errors": [line.rstrip("\n") for line in traced if " ms: " not in line],
            "far end after": far.received[heard:].hex(),
            "lock files after the console": lock_folder(),
        })

    def planted(self, far, port):
        """A lock file the test writes itself at the console's own lock path, for a process
        that runs (a sleep of its own) or naming none."""
        holding, content = [], b"lock\n"
        if self.case["form"] == "8-byte binary pid":
            sleeper = self.start(["sleep", "600"])
            holding, content = [(sleeper.pid, "sleep")], struct.pack("<q", sleeper.pid)
        path = "/run/lock/LCK..ttyUSB0"
        with open(path, "wb") as file:
            file.write(content)
        console = self.console(port, "--yes")
        output, errors = console.communicate(timeout=PATIENCE)
        self.seen.update({
            "holders": holding, "status": console.returncode,
            "errors": errors.splitlines(), "far end after": far.received.hex(),
            "lock files before": {"LCK..ttyUSB0": content.hex()},
            "lock files after": lock_folder(),
        })
        os.remove(path)  # the test's own, kept by the console


def run_row(case):
    """The row in a mount namespace of its own, where nothing mounted reaches the machine's."""
    if LIBC.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    mount(None, "/", flags=MS_REC | MS_PRIVATE)
    pr_set_child_subreaper = 36
    LIBC.prctl(pr_set_child_subreaper, 1, 0, 0, 0)
    # Ended from outside (a time-out, the test's end), it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    make_private_world()
    seen = Row(case).observe()
    print(json.dumps(seen), flush=True)


# ---- the table, judged outside ------------------------------------------------------------

def table():
    """Every tool in both orders, for both users, with each of the three names."""
    rows = []
    for tool in TOOLS:
        for kind in ("tool first", "console first"):
            for user in ("root", "nobody"):
                for name in NAMES:
                    rows.append({"tool": tool, "kind": kind, "user": user, "name": name})
    for form in ("8-byte binary pid", "no process"):
        rows.append({"kind": "planted", "form": form, "user": "root", "name": "node"})
    return rows


def why_not(case, apcupsd_unusable):
    """Why a row cannot run here, or None."""
    tool = case.get("tool")
    if tool == "apcupsd" and apcupsd_unusable:
        return apcupsd_unusable
    command = TOOLS[tool][0] if tool else None
    if tool and not shutil.which(command[2] if command[0] == "setpriv" else command[0]):
        return f"{tool} is not installed (./scripts/test installs NEIGHBOUR_PACKAGES)"
    return None


def unpack_apcupsd():
    """apcupsd is never installed (it names /dev/ttyS0 in its configuration and conflicts with
    nut-server): its package is downloaded and unpacked into the build tree. Returns why it
    cannot run, or None."""
    if not os.path.exists(APCUPSD):
        folder = os.path.dirname(APCUPSD)
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["apt-get", "download", "-q", "apcupsd"], cwd=folder,
                       capture_output=True)
        packages = glob.glob(os.path.join(folder, "apcupsd_*.deb"))
        if not packages:
            return f"apcupsd could not be downloaded into {folder} (apt-get download apcupsd)"
        shutil.rmtree(APCUPSD + ".partial", ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", packages[0], APCUPSD + ".partial"], check=True)
        # Debian 13's package has it in usr/sbin, Debian 12's in sbin.
        if not os.path.exists(os.path.join(APCUPSD + ".partial", "sbin")):
            os.symlink("usr/sbin", os.path.join(APCUPSD + ".partial", "sbin"))
        os.rename(APCUPSD + ".partial", APCUPSD)
    version = subprocess.run([TOOLS["apcupsd"][0][0], "-V"], capture_output=True, text=True)
    if version.returncode != 0:
        return (f"the unpacked apcupsd does not run: {version.stderr.strip()} (./scripts/test "
                "installs its libraries with NEIGHBOUR_PACKAGES)")
    return None


def observe_in_namespace(case):
    command = ["/usr/bin/python3", "-X", "faulthandler", os.path.abspath(__file__), "--row",
               json.dumps(case)]
    row = zolta_drive.start_child(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
    try:
        output, errors = row.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        row.terminate()  # it stops what it started, then ends
        try:
            output, errors = row.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            row.kill()
            output, errors = row.communicate()
    lines = output.splitlines()
    if row.returncode != 0 or not lines:
        return {"failed": f"the row ended with {row.returncode}: {errors[-3000:]}"}
    return json.loads(lines[-1])


class Neighbours(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a mount namespace of the test's own, the tools as root and "
                                    "the console as another user need root")
        if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          capture_output=True).returncode != 0:
            raise unittest.SkipTest("no mount namespace can be made here (a chroot's root is no "
                                    "mount point)")
        cls.apcupsd_unusable = unpack_apcupsd()

    def assertRefusedNaming(self, seen, named):
        """One line refusing the port, naming a holder (name and pid) where it can be seen,
        and naming no unit where none runs it."""
        self.assertEqual(seen["status"], 1, seen)
        self.assertEqual(len(seen["errors"]), 1, seen)
        line = seen["errors"][0]
        self.assertTrue(line.startswith(f"{PROGRAM}: Cannot initialize COM port: cannot open "),
                        line)
        if named:
            self.assertTrue(any(f"({name}, pid {pid}" in line for pid, name in seen["holders"]),
                            (line, seen["holders"]))
            self.assertNotIn(".service", line)
        else:
            self.assertNotIn("pid ", line)
        far = bytes.fromhex(seen["far end after"])
        self.assertNotIn(b"Xw", far)
        self.assertNotIn(b"R38=8007", far)

    def judge(self, case, seen):
        tool, kind = case.get("tool"), case["kind"]
        if kind == "tool first":
            # A root program that takes no lock of any kind (screen: TIOCEXCL alone) cannot be
            # seen by an ordinary user; the kernel's exclusive mode still refuses the port.
            seen_by_user = not (tool == "screen" and case["user"] == "nobody")
            self.assertRefusedNaming(seen, seen_by_user)
            self.assertTrue(seen["line kept"], "the tool's line settings were changed")
            self.assertEqual(seen["lock files after"], seen["lock files before"])
            self.assertEqual(seen["holders after"], seen["holders"])
        elif kind == "console first":
            if tool == "screen":
                # screen takes no lock of any kind, and TIOCEXCL does not bind root: started as
                # root it opens the port beside the console, whatever the console does.
                self.assertEqual(seen["tool"], "holds the port", seen)
            else:
                self.assertEqual((seen["tool"], seen["holders after"]), ("ended", []), seen)
                self.assertNotEqual(seen["tool status"], 0, seen)
                self.assertTrue(seen["line kept"], "the tool changed the console's line")
                self.assertEqual(bytes.fromhex(seen["far end after"]), b"")
            self.assertEqual(seen["lock files after"], seen["lock files before"])
            self.assertEqual((seen["status"], seen["errors"]),
                             (130, [f"{PROGRAM}: interrupted: nothing was sent."]))
            self.assertEqual(seen["lock files after the console"], {})
        else:
            named = case["form"] != "no process"
            self.assertRefusedNaming(seen, named)
            self.assertEqual(seen["lock files after"], seen["lock files before"])
            if not named:
                line = seen["errors"][0]
                self.assertIn("/var/lock/LCK..ttyUSB0", line)
                self.assertTrue(line.endswith("Remove that file if no program uses the port, "
                                              "then try again."), line)

    def test_every_tool_in_both_orders_for_both_users_by_every_name(self):
        rows = table()
        runnable = [case for case in rows if not why_not(case, self.apcupsd_unusable)]
        started = time.monotonic()
        # Most of a row is waiting for programs to start and end: a few at a time on each core.
        workers = min(8, 2 * len(os.sched_getaffinity(0)))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            seen = dict(zip(map(json.dumps, runnable), pool.map(observe_in_namespace, runnable)))
        print(f"    figure: {len(runnable)} rows in {time.monotonic() - started:.1f} s",
              file=sys.stderr)
        for case in rows:
            with self.subTest(**case):
                reason = why_not(case, self.apcupsd_unusable)
                if reason:
                    self.skipTest(reason)
                observed = seen[json.dumps(case)]
                if "failed" in observed:
                    self.fail(observed["failed"])
                self.judge(case, observed)
                self.assertEqual(observed["lock folder at the end"], {})

    def test_a_holder_in_a_systemd_unit_is_named_with_its_unit(self):
        if not os.path.isdir("/run/systemd/system"):
            with open("/proc/1/comm") as comm:
                self.skipTest(f"no systemd runs here (process 1 is {comm.read().strip()})")
        far = FarEnd()
        os.chown(far.device, 0, DIALOUT)
        os.chmod(far.device, 0o660)
        unit = f"zolta-neighbour-{os.getpid()}"
        holder = ("import fcntl, os, signal; d = os.open(%r, os.O_RDWR | os.O_NOCTTY); "
                  "fcntl.flock(d, fcntl.LOCK_EX); signal.pause()" % far.device)

        def main_pid():
            shown = subprocess.run(["systemctl", "show", "-P", "MainPID", unit],
                                   capture_output=True, text=True).stdout.strip()
            return int(shown or 0)
        try:
            subprocess.run(["systemd-run", f"--unit={unit}", "--collect", "/usr/bin/python3",
                            "-c", holder], check=True, capture_output=True)
            pid = wait_until(lambda: flocked(far.device) and main_pid(),
                             what="the unit holding the port")
            for user in ("root", "nobody"):
                with self.subTest(user=user):
                    command = [console_path(), "--yes", "--port", far.device]
                    console = subprocess.run(as_technician(command) if user == "nobody"
                                             else command, capture_output=True, text=True,
                                             timeout=PATIENCE)
                    self.assertEqual(console.returncode, 1)
                    self.assertIn(f"(python3, pid {pid}, of {unit}.service)", console.stderr)
                    self.assertNotIn(b"Xw", far.received)
        finally:
            subprocess.run(["systemctl", "stop", unit], capture_output=True)
            far.close()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--row":
        run_row(json.loads(sys.argv[2]))
    else:
        unittest.main(verbosity=2)
