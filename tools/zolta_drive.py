"""Drives the real SetZolta2Dry from outside, as a user would.

The program runs on an X display (a private Xvfb unless one is given), talks to a simulated
UPS on a pseudo-terminal, is read through the accessibility bus (AT-SPI, what a screen reader
sees) and is operated with the mouse through xdotool. Used by the end-to-end tests and by
`./scripts/run --demo`. Run it inside `dbus-run-session` so it has a session bus of its own.
"""

import ctypes
import errno
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

CAPTION = "Reset Vantrel UPS Zolta Signal v1.0"
SAVE_BYTES = b"Xw\r\nR38=8007\r\n"  # what one save puts on the line
TICK_SECONDS = 0.5  # the program's one-shot timer
# The status bar once the two lines have left the port, after a failed save, after a lost device.
SAVED_STATUS = " Configuration sent. Now do steps 6 to 8: power the UPS off and on."
NOTHING_SENT_STATUS = " Nothing was sent: connect to the UPS, then save again."
DEVICE_LOST_STATUS = " The serial port has gone: check the cable, then connect again."
CHECK_LOG = "setzolta2dry.check"  # the logging category of the program's link checks
# How long a wait for something that is bound to happen lasts before it fails: room for a
# machine whose cores are busy with other work. A wait that is met returns at once.
PATIENCE = 30.0


def _end_with_parent(signal_number=signal.SIGTERM):
    """Returns a preexec_fn that has a child receive signal_number when this process dies, so
    nothing started here outlives a test that was killed on a timeout."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    return lambda: libc.prctl(pr_set_pdeathsig, signal_number, 0, 0, 0)


def start_child(command, closed=(), terminal=None, **options):
    """subprocess.Popen that ends the child when this process dies. The descriptors in closed
    are closed in the child before it starts, as a launcher may leave them; terminal, a
    descriptor of a terminal, becomes its controlling terminal (in a session of its own)."""
    end_with_parent = _end_with_parent()

    def prepare():
        end_with_parent()
        if terminal is not None:
            os.setsid()
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
        for descriptor in closed:
            os.close(descriptor)
    if terminal is not None:
        options["pass_fds"] = tuple(options.get("pass_fds", ())) + (terminal,)
    return subprocess.Popen(command, preexec_fn=prepare, **options)


def descriptors_on(pid, path):
    """The descriptors process pid holds on path; those it closes meanwhile are passed over."""
    folder = f"/proc/{pid}/fd"
    try:
        entries = os.listdir(folder)
    except FileNotFoundError:  # the process has ended
        return []
    found = []
    for entry in entries:
        try:
            target = os.readlink(os.path.join(folder, entry))
        except OSError:  # closed since the listing
            continue
        if target == path:
            found.append(target)
    return found


class RuntimeDir:
    """A private XDG_RUNTIME_DIR for what is started here (Qt would otherwise make
    /tmp/runtime-<user>, and the compositor's socket goes there), whatever the session has;
    removed again, and the session's restored, by close()."""

    def __init__(self):
        self.previous = os.environ.get("XDG_RUNTIME_DIR")
        self.path = tempfile.mkdtemp(prefix="zolta-runtime-")
        os.environ["XDG_RUNTIME_DIR"] = self.path

    def close(self):
        if self.path:
            shutil.rmtree(self.path, ignore_errors=True)
            self.path = None
            if self.previous is None:
                os.environ.pop("XDG_RUNTIME_DIR", None)
            else:
                os.environ["XDG_RUNTIME_DIR"] = self.previous


def start_xvfb(size="1024x768x24"):
    """A private Xvfb on a free display number; returns (process, ":N"). It never resets: a
    reset between two clients would refuse a program starting just then, and would forget
    root-window properties such as Xft.dpi."""
    read_end, write_end = os.pipe()
    xvfb = start_child(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size,
                        "-nolisten", "tcp", "-noreset"],
                       pass_fds=[write_end], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        return xvfb, ":" + announced.readline().strip()


def wait_until(condition, timeout=PATIENCE, what="condition"):
    """Polls condition() until it returns something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.02)


def lock_device(device):
    """Opens the device and takes its serial-tool lock at once, then lets go; raises when a
    program still holds it."""
    handle = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(handle)


def lock_folder_entries(name):
    """What /run/lock holds under a lock file's name: the file, and any under its hidden
    temporary names."""
    return [entry for entry in os.listdir("/run/lock")
            if entry == name or entry.startswith(f".{name}.")]


def remove_if_left_by(path, process):
    """Ends process (a Popen) if it still runs, then removes the lock file at path, and any
    under its hidden temporary names, if the process made it and did not remove it, as a
    program killed by a signal leaves them."""
    if process.poll() is None:
        process.kill()
        process.wait()
    folder, name = os.path.split(path)
    for entry in os.listdir(folder):
        if entry.startswith(f".{name}.{process.pid}."):
            os.unlink(os.path.join(folder, entry))
    try:
        with open(path, "rb") as file:
            named = file.read().split()
    except OSError:
        return
    if named[:1] == [str(process.pid).encode()]:
        os.unlink(path)


TIOCGEXCL = 0x80045440  # <asm-generic/ioctls.h>: _IOR('T', 0x40, int)


def is_exclusive(device):
    """Whether the terminal device is set for exclusive use (TIOCEXCL), as root sees it; an
    ordinary user's opening of such a device fails with EBUSY."""
    try:
        handle = os.open(device, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.EBUSY:
            return True
        raise
    try:
        return struct.unpack("i", fcntl.ioctl(handle, TIOCGEXCL, b"\0" * 4))[0] != 0
    finally:
        os.close(handle)


def process_cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_peak_memory_kib(pid):
    """A process's peak resident memory (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Desktop:
    """An X display with an accessibility bus. Starts Xvfb when no display is given."""

    def __init__(self, display=None):
        self.processes = []
        self.runtime_dir = RuntimeDir()
        if display is None:
            xvfb, display = start_xvfb()
            self.processes.append(xvfb)
        self.display = display
        os.environ["DISPLAY"] = display
        os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        try:
            launcher = "/usr/libexec/at-spi-bus-launcher"
            if os.path.exists(launcher):
                self.processes.append(start_child(
                    [launcher, "--launch-immediately"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            import gi  # imported late: Atspi binds to the display and bus set above
            gi.require_version("Atspi", "2.0")
            from gi.repository import Atspi
            # A program on a busy machine may take longer than the library's 0.8 s to answer.
            Atspi.set_timeout(int(PATIENCE * 1000), int(PATIENCE * 1000))
            self.atspi = Atspi
        except BaseException:
            self.close()  # nothing started here outlives a desktop that could not be made
            raise

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.runtime_dir.close()

    def screenshot(self, path, window_id=None):
        tool = os.path.join(os.path.dirname(program_path()), "zolta-screenshot")
        command = [tool, path] + ([str(window_id)] if window_id else [])
        subprocess.run(command, check=True, stderr=subprocess.DEVNULL)


class SimulatedUps:
    """zolta-ups-sim on a fresh pseudo-terminal. With control=True the line can be pulled,
    plugged again (at the same path, a symbolic link) and flooded."""

    def __init__(self, status_every_ms=0, control=False, line="default"):
        command = [os.path.join(os.path.dirname(program_path()), "zolta-ups-sim"),
                   "--line", line]
        if status_every_ms:
            command += ["--status-every", str(status_every_ms)]
        self.workdir = None
        self.control_path = None
        if control:
            self.workdir = tempfile.mkdtemp(prefix="zolta-ups-")
            self.control_path = os.path.join(self.workdir, "control")
            command += ["--control", self.control_path,
                        "--link", os.path.join(self.workdir, "ttyZolta")]
        self.process = self.reader = None
        self.stopped = False
        self.lines = []
        self.arrivals = {}  # line -> when it was first read, time.monotonic()
        try:
            self.process = start_child(command, stdout=subprocess.PIPE, text=True)
            first = self.process.stdout.readline().strip()
            self.device = os.path.join(self.workdir, "ttyZolta") if control else first
            self.lines.append(first)
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
            if control:
                wait_until(lambda: os.path.exists(self.control_path), what="the control FIFO")
        except BaseException:  # nothing is left behind: no simulator, no folder
            if self.process:
                self.process.kill()
                self.process.wait()
                if self.reader:
                    self.reader.join(timeout=10)
                self.process.stdout.close()
            if self.workdir:
                shutil.rmtree(self.workdir, ignore_errors=True)
            raise

    def _read(self):
        for line in self.process.stdout:
            self.arrivals.setdefault(line.rstrip("\n"), time.monotonic())
            self.lines.append(line.rstrip("\n"))

    def command(self, text):
        with open(self.control_path, "w") as control:
            control.write(text + "\n")

    def hang_up(self):
        self.command("hangup")
        wait_until(lambda: "hung up" in self.lines, what="the hang-up")

    def plug(self):
        count = len(self.lines)
        self.command("plug")
        wait_until(lambda: any(l.startswith("plugged:") for l in self.lines[count:]),
                   what="the new line")

    def flood(self, size=None, wait=True, timeout=120):
        """Floods the line with size random bytes, or without size until calm(); waits for the
        end of a sized flood, or else until the flood is under way."""
        count = len(self.lines)
        self.command("flood" if size is None else f"flood {size}")
        if wait and size is not None:
            wait_until(lambda: f"flooded: {size} bytes" in self.lines[count:], timeout,
                       "the flood")
        else:
            wait_until(lambda: "flooding" in self.lines[count:], what="the flood to start")

    def calm(self):
        """Ends a flood where it is and waits for its end; returns how many bytes it sent."""
        count = len(self.lines)
        self.command("calm")
        ended = wait_until(lambda: [line for line in self.lines[count:]
                                    if line.startswith("flooded: ")], what="the flood to end")
        return int(ended[0].split()[1])

    def stop(self):
        """Ends the simulator and removes its folder; returns its transcript."""
        if not self.stopped:
            self.stopped = True
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.reader.join(timeout=10)
            self.process.stdout.close()
            if self.workdir:
                shutil.rmtree(self.workdir, ignore_errors=True)
        return self.transcript

    def closings(self):
        """How the line was left at each close of the port: "raw, 4800 8N1", ..."""
        return [line[len("closed: line left "):] for line in self.lines
                if line.startswith("closed: line left ")]

    @property
    def transcript(self):
        return "\n".join(self.lines) + "\n"

    def received_bytes(self):
        """Every byte the UPS received, but for the kernel's echo of its own lines while an
        opening of a line that echoes was under way (see opening_echo())."""
        return self._summary_bytes("bytes:")

    def opening_echo(self):
        """What the kernel echoed of the UPS's lines while a program was still opening a line
        that echoes, before it could set the line."""
        return self._summary_bytes("echoed at openings:")

    def _summary_bytes(self, title):
        for line in self.stop().splitlines():
            if line.startswith(title):
                listed = line[len(title):].strip()
                return b"" if listed == "none" else bytes.fromhex(listed.replace(" ", ""))
        raise AssertionError("the simulator printed no summary")


def program_path():
    return os.environ.get("ZOLTA_PROGRAM") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin", "SetZolta2Dry")


class Program:
    """The real SetZolta2Dry, with port 1 mapped to the given device."""

    nudges = 0  # close requests that needed a follow-up X event (see close_window)

    def __init__(self, desktop, device, extra_env=None, unset_env=(), stderr=subprocess.PIPE,
                 closed=()):
        """stderr other than a pipe (a descriptor, DEVNULL) is not read: checks() and errors()
        then see nothing. closed: descriptors the program starts without."""
        self.desktop = desktop
        self.atspi = desktop.atspi
        self.device = device
        # Each link check is logged on standard error, so a test can wait for one that changes
        # nothing on screen (checks()); the rest of standard error is read by errors().
        env = dict(os.environ, ZOLTA_COM1=device, QT_LOGGING_RULES=f"{CHECK_LOG}.info=true")
        env.update(extra_env or {})
        for name in unset_env:
            env.pop(name, None)
        self.process = start_child([program_path()], env=env, stderr=stderr, text=True,
                                   closed=closed)
        self._checks = []
        self._errors = []
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        try:
            self.application = wait_until(self._find_application, what="the program on the bus")
            self.window = wait_until(lambda: self.top_level(CAPTION), what="the main window")
        except BaseException:
            self.kill()
            raise

    def _read_stderr(self):
        for line in self.process.stderr or ():
            if line.startswith(CHECK_LOG + ": "):
                self._checks.append(line[len(CHECK_LOG) + 2:].rstrip("\n"))
            else:
                self._errors.append(line)

    def _find_application(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended at start-up with status "
                                 f"{self.process.returncode}")
        return self._application_on_bus()

    def _application_on_bus(self):
        desktop = self.atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(index)
            try:
                if child is not None and child.get_process_id() == self.process.pid:
                    return child
            except Exception:  # an application that just left the bus
                continue
        return None

    # --- reading what the window shows -------------------------------------------------

    def top_level(self, name):
        self.application.clear_cache()
        for index in range(self.application.get_child_count()):
            child = self.application.get_child_at_index(index)
            if child is not None and child.get_name() == name:
                return child
        return None

    def top_level_names(self):
        self.application.clear_cache()
        return [self.application.get_child_at_index(i).get_name()
                for i in range(self.application.get_child_count())]

    def walk(self, root=None):
        """Every accessible below root (the main window by default), depth first, in order."""
        stack = [root or self.window]
        while stack:
            node = stack.pop()
            node.clear_cache()
            yield node
            stack.extend(node.get_child_at_index(i)
                         for i in reversed(range(node.get_child_count())))

    def find(self, role, name=None, root=None):
        """The first accessible of the given role (an Atspi.Role: role names differ between
        AT-SPI releases, "push button" or "button", the numbers do not) and name below root."""
        return next((node for node in self.walk(root) if node.get_role() == role
                     and (name is None or node.get_name() == name)), None)

    def button(self, caption, root=None):
        return self.find(self.atspi.Role.PUSH_BUTTON, caption, root)

    def button_enabled(self, caption):
        button = self.button(caption)
        button.clear_cache()
        return button.get_state_set().contains(self.atspi.StateType.ENABLED)

    def status_bar(self):
        return self.find(self.atspi.Role.STATUS_BAR)

    def status_panels(self):
        bar = self.status_bar()
        panels = [bar.get_child_at_index(i) for i in range(bar.get_child_count())]
        for panel in panels:
            panel.clear_cache()
        return panels

    def status_text(self):
        return self.status_panels()[1].get_name()

    def label_texts(self):
        return [node.get_name() for node in self.walk() if node.get_role() == self.atspi.Role.LABEL]

    def box_text(self, box):
        label = self.find(self.atspi.Role.LABEL, None, box)
        return label.get_name() if label else None

    def box_texts(self, box):
        """Every text of a box as a screen reader reads it: the message, then the secondary
        text beneath it (labels without a name, such as the icon, left out)."""
        return [node.get_name() for node in self.walk(box)
                if node.get_role() == self.atspi.Role.LABEL and node.get_name()]

    # --- operating it ------------------------------------------------------------------

    def centre(self, accessible):
        extents = accessible.get_extents(self.atspi.CoordType.SCREEN)
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    def click(self, accessible):
        x, y = self.centre(accessible)
        # No --sync: it waits forever when the pointer is already there. XTest keeps the move
        # and the click in order.
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)

    def click_button(self, caption, root=None):
        self.click(self.button(caption, root))

    def connect_and_pass_check(self):
        """Presses Connect and waits for the link check to enable Save."""
        self.click_button("Connect to UPS")
        wait_until(lambda: self.button_enabled("Save to Dry-Contact"), what="a passing check")

    def close_window(self, name=CAPTION, click_first=None):
        """Asks a window to close the way a title bar's close box does (WM_DELETE_WINDOW).
        click_first, a button's caption, is clicked just before, in the same flush of the same
        X connection: the program takes the click, then the close, with nothing between, however
        slowly this side runs."""
        from Xlib import X, Xatom, display, protocol
        from Xlib.ext import xtest
        connection = display.Display(self.desktop.display)
        window_id = self.window_id(name)
        window = connection.create_resource_object("window", window_id)
        protocols = connection.intern_atom("WM_PROTOCOLS")
        delete = connection.intern_atom("WM_DELETE_WINDOW")
        nudge = connection.intern_atom("_ZOLTA_TEST_NUDGE")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        if click_first is not None:
            x, y = self.centre(self.button(click_first))
            xtest.fake_input(connection, X.MotionNotify, x=x, y=y)
            xtest.fake_input(connection, X.ButtonPress, 1)
            xtest.fake_input(connection, X.ButtonRelease, 1)
        window.send_event(event, event_mask=0)
        connection.flush()
        # Qt 6.4's X11 event reader can leave a lone client message unprocessed under load
        # until the next X event reaches it. A user's mouse would provide one; here a property
        # change on the window does, once, if the request has not taken effect within a second.
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            if self.process.poll() is not None or self.window_id(name) is None:
                break
            time.sleep(0.02)
        else:
            Program.nudges += 1
            window.change_property(nudge, Xatom.INTEGER, 32, [1])
            connection.flush()
        connection.close()

    def window_id(self, name=CAPTION):
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible",
                                "--pid", str(self.process.pid),
                                "--name", f"^{name}$"], capture_output=True, text=True)
        ids = found.stdout.split()
        return int(ids[-1]) if ids else None  # None once the window is gone

    # --- the process, seen from /proc -------------------------------------------------

    def cpu_seconds(self):
        return process_cpu_seconds(self.process.pid)

    def platform_plugin(self):
        """The Qt platform plugin the program loaded: "xcb", "wayland", ..."""
        with open(f"/proc/{self.process.pid}/maps") as maps:
            for line in maps:
                name = os.path.basename(line.split()[-1]) if "/platforms/" in line else ""
                if name.startswith("libq") and name.endswith(".so"):
                    return name[len("libq"):-len(".so")]
        return None

    def peak_memory_kib(self):
        return process_peak_memory_kib(self.process.pid)

    def open_devices(self, device=None):
        """The descriptors the program holds on a device, by default the one its port 1 names
        now (a link is followed to the pseudo-terminal behind it; a pulled cable's link is
        gone, so ask for the device it led to). Any other terminal, such as the one it
        inherited as standard input, is not the port."""
        return descriptors_on(self.process.pid, os.path.realpath(device or self.device))

    def wait_port_open(self):
        """Waits until the program holds its port and its main thread is back in the event
        loop, waiting in poll(): the opening a click started has run to its end, where the
        descriptors alone can be seen in the middle of it. Returns the descriptors."""
        def opened():
            with open(f"/proc/{self.process.pid}/wchan") as waiting_in:
                return "poll" in waiting_in.read() and self.open_devices()
        return wait_until(opened, what="the port to open")

    def wait_exit(self, timeout=PATIENCE):
        return self.process.wait(timeout=timeout)

    def checks(self):
        """The outcome of every link check so far, oldest first ("passed" or "failed")."""
        return [line.split()[2] for line in list(self._checks)]

    def wait_for_checks(self, count):
        """Waits until the program has made count link checks in all; returns their outcomes."""
        wait_until(lambda: len(self._checks) >= count, what=f"link check {count}")
        return self.checks()

    def errors(self):
        """What the program wrote on standard error, its link checks left out; call once it has
        ended."""
        self._stderr_reader.join(timeout=5)
        return "".join(self._errors)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._stderr_reader.join(timeout=5)
        if self.process.stderr:
            self.process.stderr.close()


class DesktopTestCase(unittest.TestCase):
    """A test case whose tests share one virtual desktop."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()


# Another local user's attack on the serial tools' lock paths (see plant_at_lock_paths()).
NOBODY = 65534


def as_nobody(command):
    """command run as the unprivileged user nobody."""
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + command


def start_planter(folder, paths, victim, watched_pids):
    """plant_at_lock_paths() in a process of nobody's own; ended with SIGTERM, it removes what it
    still has planted and prints its report (see there) as its last line. folder is nobody's."""
    python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import zolta_drive; "
            "zolta_drive.plant_at_lock_paths(*sys.argv[2:])")
    # A copy in nobody's folder: the clone itself may lie where nobody cannot read (/root).
    tools = os.path.join(folder, "tools")
    os.mkdir(tools)
    shutil.copy(os.path.abspath(__file__), tools)
    os.chmod(tools, 0o755)
    planter = start_child(as_nobody([python, "-c", code, tools, folder, victim, watched_pids,
                                     *paths]),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    planter.stdout.readline()  # under way
    return planter


def plant(path, kind, victim, fifo, lock_name=None):
    """Makes a FIFO, a device node, a socket, a folder (with a FIFO named lock_name in it: "folder with a
    lock") or a symbolic link (dangling, to victim, to fifo, ...) at path; raises when something
    is there already."""
    import socket as sockets
    import stat
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device node":  # as a hard link to a root-only device would stand there
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    elif kind == "socket":
        with sockets.socket(sockets.AF_UNIX) as bound:
            bound.bind(path)
    elif kind in ("folder", "folder with a lock"):
        os.mkdir(path)
        if kind == "folder with a lock":
            os.mkfifo(os.path.join(path, lock_name))
    else:
        os.symlink({"dangling link": "/nonexistent/zolta-lock", "link to a file": victim,
                    "link to a FIFO": fifo, "link to a folder": os.path.dirname(fifo),
                    "link to /tmp": "/tmp"}[kind], path)


def plant_at_lock_paths(folder, victim, watched_pids, *paths):
    """Runs until SIGTERM, as another user would: plants a FIFO, a socket, a directory or a
    symbolic link (dangling, to victim, to a FIFO of its own) at each path in turn, keeps it a
    few milliseconds, then takes it away again. A path ending in "/" gets a folder or a link to
    one (holding a FIFO at the lock file's name). A path ending in ".*" stands for the temporary
    names a program whose id is in the file watched_pids would use. Every object is taken away
    only if it is still the very one planted; one found gone, replaced, or written into counts
    as lost. Says "planting" once under way; prints {"planted": n, "lost": [...]} as JSON at
    the end."""
    import json
    import random
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    fifo_reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # sees anything written through
    lock_name = os.path.basename(next(p for p in paths if p.endswith(".*")))[1:-2]
    os.mkfifo(os.path.join(folder, lock_name))
    planted = {}  # path -> (kind, device, inode, until)
    resting = {}  # path -> until when nothing is planted there
    lost = []
    count = 0
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    print("planting", flush=True)

    def take_away(path):
        kind, device, inode, _ = planted.pop(path)
        try:
            found = os.lstat(path)
        except FileNotFoundError:
            found = None
        if found is None or (found.st_dev, found.st_ino) != (device, inode):
            lost.append(f"{kind} at {path}: " + ("gone" if found is None else "replaced"))
            return
        if kind == "folder with a lock":
            os.unlink(os.path.join(path, lock_name))
        try:
            (os.rmdir if kind.startswith("folder") else os.unlink)(path)
        except OSError as error:
            lost.append(f"{kind} at {path}: written into ({error.strerror})")
            shutil.rmtree(path, ignore_errors=True)

    def targets():
        try:
            with open(watched_pids) as listed:
                pids = listed.read().split()
        except OSError:
            pids = []
        for path in paths:
            if path.endswith(".*"):
                yield from ((f"{path[:-1]}{pid}.{attempt}", False)
                            for pid in pids for attempt in (0, 1))
            else:
                yield path.rstrip("/"), path.endswith("/")

    while not stopping:
        now = time.monotonic()
        for path, is_folder in targets():
            if path in planted:
                if now >= planted[path][3]:
                    take_away(path)
                    resting[path] = now + random.uniform(0, 0.03)
                continue
            if now < resting.get(path, 0):
                continue
            kind = random.choice(
                ["folder with a lock", "link to a folder", "link to /tmp", "dangling link"]
                if is_folder else ["fifo", "socket", "folder", "dangling link",
                                   "link to a file", "link to a FIFO"])
            try:
                plant(path, kind, victim, fifo, lock_name)
            except OSError:  # something is there already
                continue
            made = os.lstat(path)
            planted[path] = (kind, made.st_dev, made.st_ino, now + random.uniform(0.001, 0.02))
            count += 1
        time.sleep(random.uniform(0, 0.003))
    for path in list(planted):
        take_away(path)
    try:
        if os.read(fifo_reader, 4096):
            lost.append("the FIFO linked to was written to")
    except BlockingIOError:
        pass
    print(json.dumps({"planted": count, "lost": lost}), flush=True)
