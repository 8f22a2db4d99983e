"""The console companion, setzolta2dry-cli, run as a technician runs it in a terminal or over
SSH, against the simulated UPS. Every case checks the exact bytes the UPS received."""

import ctypes
import grp
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import zolta_drive  # noqa: E402
from zolta_drive import PATIENCE, SAVE_BYTES, wait_until  # noqa: E402
from stalled_mount import StalledMount  # noqa: E402

CONNECTED = "Connected; checking the link."
LIBC = ctypes.CDLL(None, use_errno=True)
PIDFD_GETFD = 438  # the system call's number, the same on every architecture
QUESTION = "Switch the UPS on {} to dry-contact signalling? [y/N] "
SAVED = ("Saved. To finish: turn the UPS off, unplug its power cord for about 5 seconds, plug it "
         "in again and turn the UPS on; it then signals through its dry contacts.")
PROGRAM = "setzolta2dry-cli"


def console_path():
    return os.environ.get("ZOLTA_CONSOLE") or os.path.join(
        os.path.dirname(zolta_drive.program_path()), PROGRAM)


DIALOUT = grp.getgrnam("dialout").gr_gid


# A sanitizer's runtime needs descriptors and threads of its own: starved of them,
# UndefinedBehaviorSanitizer cannot read the memory map and takes every object it checks for a
# bad one, and LeakSanitizer cannot start its scan. The normal build runs those rows.
STARVING_SKIPS_UNDER_SANITIZERS = unittest.skipIf(
    "UBSAN_OPTIONS" in os.environ, "a sanitizer's runtime needs the descriptors and threads "
    "these rows take away")


def as_technician(command):
    """command run as a technician does: an ordinary user (nobody) in the dialout group."""
    return ["setpriv", f"--reuid={zolta_drive.NOBODY}", f"--regid={zolta_drive.NOBODY}",
            f"--groups={DIALOUT}"] + command


class Console:
    """setzolta2dry-cli with the given arguments; standard input a terminal of the test's own
    (answer() types on it) or nothing at all. Standard output is read as it comes, each line
    with the time it arrived. With terminal="raw" the terminal is left raw, as a program that
    crashed leaves it; with controlling=True it is the console's controlling terminal too, so
    Ctrl-C typed on it interrupts."""

    def __init__(self, arguments, env=None, terminal=False, controlling=False, prefix=()):
        self.terminal = None
        self.settings = None  # the terminal's settings before the start
        stdin = subprocess.DEVNULL
        if terminal:
            self.terminal, stdin = os.openpty()
            if terminal == "raw":
                tty.setraw(stdin)
            self.settings = termios.tcgetattr(stdin)
        try:
            self.process = zolta_drive.start_child(
                [*prefix, console_path()] + arguments, env=dict(os.environ, **(env or {})),
                stdin=stdin,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                terminal=stdin if controlling else None)
        finally:
            if terminal:
                os.close(stdin)
        self.output = b""
        self.error_output = b""  # standard error: the question, errors, --verbose's lines
        self.arrivals = {}  # line -> when it arrived, time.monotonic()
        self.error_arrivals = {}  # the same for standard error
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self.error_reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(4096):
            self.output += chunk
            self._note_arrivals(self.output, self.arrivals)

    def _read_errors(self):
        while chunk := self.process.stderr.read1(4096):
            self.error_output += chunk
            self._note_arrivals(self.error_output, self.error_arrivals)

    @staticmethod
    def _note_arrivals(text, arrivals):
        now = time.monotonic()
        for line in text.decode().split("\n")[:-1]:
            arrivals.setdefault(line, now)

    def lines(self):
        return self.output.decode().splitlines()

    def wait_for_output(self, text):
        wait_until(lambda: text in self.output.decode(), what=repr(text))

    def wait_for_question(self, text="[y/N] "):
        """The question is asked on standard error, which stays the terminal when output is
        sent to a file."""
        wait_until(lambda: text in self.error_output.decode(), what=repr(text))

    def answer(self, text):
        os.write(self.terminal, text.encode())

    def terminal_settings(self):
        return termios.tcgetattr(self.terminal)  # a pseudo-terminal's master gives its own

    def finish(self, timeout=PATIENCE):
        """Waits for the end; returns (exit status, standard error's lines)."""
        status = self.process.wait(timeout=timeout)
        self.reader.join(timeout=5)
        self.error_reader.join(timeout=5)
        errors = self.error_output.decode()
        # The answer's line end is the terminal's echo: on standard error the question runs on
        # into what follows it.
        if errors.startswith("Switch the UPS on ") and "[y/N] " in errors:
            errors = errors.split("[y/N] ", 1)[1]
            # An interrupt while it waits ends the question's line itself.
            errors = errors[1:] if errors.startswith("\n") else errors
        return status, errors.splitlines()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=5)
        self.error_reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()
        if self.terminal is not None:
            os.close(self.terminal)


class ConsoleCompanion(unittest.TestCase):

    def start_ups(self, **options):
        ups = zolta_drive.SimulatedUps(**options)
        self.addCleanup(ups.stop)
        return ups

    def start(self, arguments, **options):
        console = Console(arguments, **options)
        self.addCleanup(console.close)
        return console

    def test_a_save_sends_exactly_the_two_lines_after_the_check_and_the_save_tick(self):
        cases = [
            # (UPS status every ms, asked on a terminal, what is said about the UPS, the user's
            # logging rules, which --verbose's trace outranks)
            (0, False, "Link check passed; nothing heard from the UPS yet: check the cable and "
                       "that the UPS is on.", "*=false"),
            (100, True, "Link check passed: the UPS answered.", None),
        ]
        for status_every_ms, asked, heard, rules in cases:
            with self.subTest(status_every_ms=status_every_ms, asked=asked):
                ups = self.start_ups(status_every_ms=status_every_ms)
                console = self.start(["--port", ups.device, "--verbose"] +
                                     ([] if asked else ["--yes"]), terminal=asked,
                                     env={"QT_LOGGING_RULES": rules} if rules else None)
                if asked:
                    console.wait_for_question(QUESTION.format(ups.device))
                    console.answer("y\n")
                status, errors = console.finish()
                traced = [line for line in errors if " ms: " in line]
                self.assertEqual((status, [line for line in errors if line not in traced]),
                                 (0, []))
                # The answer's echo and its line end go to the terminal, not to the output.
                said = console.output.decode()
                self.assertTrue(said.endswith(
                    "\n".join([CONNECTED, heard, "Saving configuration", SAVED]) + "\n"), said)
                # Two ticks of 500 ms, the link check's and then the save's, by the program's
                # own clock, which a busy machine only makes later: a coarse timer may come 5%
                # early, a missing tick half the time.
                queued = next(line for line in traced if 'ms: queued 4 bytes: "Xw' in line)
                self.assertGreaterEqual(float(queued.split(": ", 1)[1].split(" ms")[0]), 900)
                zolta_drive.lock_device(ups.device)
                self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_a_ups_that_never_stops_talking_gets_nothing_but_the_two_lines(self):
        # The port starts as the kernel or another program left it; the UPS talks from the
        # moment the port is opened (back to back until the program has set the line, then
        # every millisecond) until after the close. Only what the kernel echoed before the
        # program could set the line comes back, and the simulator shows that apart.
        for line in ("default", "leftovers", "raw"):
            with self.subTest(line=line):
                ups = self.start_ups(status_every_ms=1, line=line)
                console = self.start(["--yes", "--port", ups.device])
                self.assertEqual(console.finish(), (0, []))
                wait_until(lambda: ups.closings(), what="the close at the UPS")
                time.sleep(0.05)  # room for a late echo of the last lines before the close
                self.assertEqual(ups.received_bytes(), SAVE_BYTES)
                self.assertEqual(ups.closings(), ["raw, 4800 8N1"])
                print(f"    figure: {line}: the kernel echoed {len(ups.opening_echo())} bytes "
                      "at the opening", file=sys.stderr)

    def test_output_nobody_reads_does_not_stop_the_save(self):
        ups = self.start_ups()
        # As in "setzolta2dry-cli --yes | head -1": the reader has gone before the save.
        program = zolta_drive.start_child([console_path(), "--yes", "--port", ups.device],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL)
        program.stdout.close()
        self.assertEqual(program.wait(timeout=PATIENCE), 0)
        self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_a_launcher_that_closed_the_standard_streams_changes_nothing(self):
        # Whatever the program opens first would take a closed descriptor's number and be
        # written to as standard output or error: the interrupt pipe, the device.
        for closed in ((0, 1, 2), (1, 2), (2,), (0,)):
            with self.subTest(closed=closed):
                ups = self.start_ups()
                program = zolta_drive.start_child(
                    [console_path(), "-y", "-v", "--port", ups.device], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, closed=closed)
                self.assertEqual(program.wait(timeout=10), 0)
                self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_its_own_terminal_is_never_taken_for_the_port(self):
        # "--port $(tty)", or port 1 on a serial console: the terminal the console runs in is
        # refused, however it is named, before anything touches it.
        folder = tempfile.mkdtemp(prefix="zolta-own-")
        self.addCleanup(shutil.rmtree, folder)
        cases = [
            # (what the terminal is to the console, how it is named, --yes)
            ("standard input", "--port", True),
            ("standard output", "--port", True),
            ("standard error", "--port", True),
            ("controlling terminal", "--port", True),
            ("standard input", "a link", True),
            ("standard input", "ZOLTA_COM1", False),  # refused before the question
        ]
        for role, named, yes in cases:
            with self.subTest(role=role, named=named, yes=yes):
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                os.set_blocking(master, False)
                device = os.ttyname(slave)
                settings = termios.tcgetattr(master)  # a pseudo-terminal's master gives its own
                name = device
                if named == "a link":
                    name = os.path.join(folder, "ttyOwn" + os.path.basename(device))
                    os.symlink(device, name)
                streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE,
                           "stderr": subprocess.PIPE}
                if role.startswith("standard "):
                    streams[{"input": "stdin", "output": "stdout",
                             "error": "stderr"}[role.split()[1]]] = slave
                arguments = (["--yes"] if yes else []) + (
                    [] if named == "ZOLTA_COM1" else ["--port", name])
                try:
                    program = zolta_drive.start_child(
                        [console_path()] + arguments, env=dict(os.environ, ZOLTA_COM1=name),
                        terminal=slave if role == "controlling terminal" else None, **streams)
                finally:
                    os.close(slave)  # the console's alone, as after exec or under ssh host cmd
                output, errors = program.communicate(timeout=10)
                self.assertEqual(program.returncode, 1)
                where = {"--port": device, "a link": f"{name} ({device})",
                         "ZOLTA_COM1": f"port 1 ({device})"}[named]
                setting = "ZOLTA_COM1" if named == "ZOLTA_COM1" else "--port"
                line = (f"{PROGRAM}: Cannot initialize COM port: cannot open {where}: it is the "
                        f"terminal this program runs in (its {role}). Check that {setting} names "
                        "the serial device.\n")
                shown = b""  # what the terminal itself shows
                try:
                    shown = os.read(master, 4096)
                except OSError:  # nothing: it would wait, or the console has closed it
                    pass
                if role == "standard error":
                    self.assertEqual(shown.decode(), line.replace("\n", "\r\n"))
                else:
                    self.assertEqual(errors.decode(), line)
                    self.assertEqual(shown, b"")
                self.assertEqual(output or b"", b"")
                self.assertEqual(termios.tcgetattr(master), settings)

    def test_a_character_device_that_is_no_terminal_is_left_to_the_port(self):
        # /dev/null read as standard input is no terminal this program runs in: the port
        # refuses it for what it is.
        console = self.start(["--yes", "--port", "/dev/null"])  # standard input: /dev/null
        self.assertEqual(console.finish(), (1, [
            f"{PROGRAM}: Cannot initialize COM port: cannot open /dev/null: not a serial port. "
            "Check that --port names the serial device."]))

    def test_nothing_is_sent_without_a_yes_or_a_device(self):
        missing = "/nonexistent/zolta-port"
        cases = [
            # (arguments, typed answer or None for no terminal, exit status, standard error);
            # {} is the UPS's device
            (["--port={}"], "n\n", 2, [f"{PROGRAM}: not confirmed: nothing was sent."]),
            (["--port={}"], "\n", 2, [f"{PROGRAM}: not confirmed: nothing was sent."]),
            (["--port={}"], None, 2, [
                f"{PROGRAM}: standard input is no terminal to ask on; add --yes to switch the "
                "UPS on {} without asking. Nothing was sent."]),
            (["-y", "--port={}", "--bogus"], None, 2, [
                f"{PROGRAM}: Unknown option 'bogus'.",
                f"Try '{PROGRAM} --help' for more information."]),
            (["-y", "-p", "{}", "--port={}"], None, 2, [
                f"{PROGRAM}: --port given more than once",
                f"Try '{PROGRAM} --help' for more information."]),
            (["-y", "--port= "], None, 2, [
                f"{PROGRAM}: --port needs a device",
                f"Try '{PROGRAM} --help' for more information."]),
            (["-y", "--port={}", "more\x1b[2J\r"], None, 2, [
                f"{PROGRAM}: unexpected argument 'more\\x1b[2J\\r'",
                f"Try '{PROGRAM} --help' for more information."]),
            (["--yes", "--port", missing], None, 1, [
                f"{PROGRAM}: Cannot initialize COM port: cannot open {missing}: No such "
                "file or directory. Check that --port names the serial device."]),
            (["--yes", "--port", "COM1"], None, 1, [
                f"{PROGRAM}: Cannot initialize COM port: cannot open /dev/COM1: No such file or "
                "directory. COM1 is a Windows name; on Linux a serial port is a device such as "
                "/dev/ttyS0 or /dev/ttyUSB0 (or set ZOLTA_COM1)."]),
        ]
        for arguments, typed, expected_status, expected_errors in cases:
            with self.subTest(arguments=arguments, typed=typed):
                ups = self.start_ups()
                console = self.start([argument.replace("{}", ups.device)
                                      for argument in arguments], terminal=typed is not None)
                if typed is not None:
                    console.wait_for_question()
                    console.answer(typed)
                status, errors = console.finish()
                self.assertEqual(status, expected_status)
                self.assertEqual(errors, [line.replace("{}", ups.device)
                                          for line in expected_errors])
                self.assertNotIn(CONNECTED, console.lines())
                self.assertEqual(ups.received_bytes(), b"")

    def test_a_held_device_is_refused_as_the_window_refuses_it(self):
        ups = self.start_ups()
        holder = os.open(ups.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, holder)
        console = self.start(["--yes", "--port", ups.device])
        status, errors = console.finish()
        self.assertEqual(status, 1)
        self.assertEqual(len(errors), 1)
        self.assertRegex(errors[0], rf"^{PROGRAM}: Cannot initialize COM port: cannot open "
                                    rf"{ups.device}: held by another program \(python3?, pid "
                                    rf"{os.getpid()}\)\. Close the program that holds it, then try "
                                    r"again\.$")
        self.assertEqual(ups.received_bytes(), b"")

    @unittest.skipUnless(os.geteuid() == 0, "handing the device to a technician needs root")
    def test_a_device_left_exclusive_by_a_killed_program_is_said_to_be(self):
        # A program set the pseudo-terminal exclusive (TIOCEXCL) and was killed: the flag stays
        # while the far end keeps its side open. Root may open it anyway and sees the flag; a
        # technician's opening is refused by the kernel, and only the technician's own programs
        # can be looked into.
        ups = self.start_ups()
        os.chown(ups.device, 0, DIALOUT)
        os.chmod(ups.device, 0o660)
        killed = zolta_drive.start_child([sys.executable, "-c", (
            "import fcntl, os, sys, termios\n"
            f"fcntl.ioctl(os.open({ups.device!r}, os.O_RDWR | os.O_NOCTTY), termios.TIOCEXCL)\n"
            "print(flush=True)\n"
            "sys.stdin.read()")], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        killed.stdout.readline()
        killed.kill()
        killed.wait()
        killed.stdin.close()
        killed.stdout.close()
        prefix = (f"{PROGRAM}: Cannot initialize COM port: cannot open {ups.device}: it is set "
                  "for exclusive use (TIOCEXCL), ")
        suffix = (". It stays so until the device is closed everywhere; a pseudo-terminal, until "
                  "the program at its other end closes it.")
        cases = [("root", "but no program has it open: one that ended without undoing that left "
                          "it so"),
                 ("technician", "and no program of this user's has it open: another user's "
                                "program holds it, or one that ended without undoing that left "
                                "it so")]
        for user, why in cases:
            with self.subTest(user=user):
                console = self.start(["--yes", "--port", ups.device],
                                     prefix=as_technician([]) if user == "technician" else ())
                self.assertEqual(console.finish(), (1, [prefix + why + suffix]))
                # As the killed program left it.
                self.assertTrue(zolta_drive.is_exclusive(ups.device))
        self.assertEqual(ups.received_bytes(), b"")

    @unittest.skipUnless(os.geteuid() == 0, "mounting a FUSE file system needs root here")
    def test_the_search_for_holders_never_waits_on_a_stalled_mount(self):
        # A mount whose server has stopped answering: one that another program holds a file
        # on, and one under /dev/shm, where any user may mount one. The search for the device's
        # holders never looks into either, and the save goes through.
        for parent in (None, "/dev/shm"):
            with self.subTest(parent=parent):
                ups = self.start_ups()
                with StalledMount(parent) as mount:
                    mount.stall()
                    started = time.monotonic()
                    console = self.start(["--yes", "--port", ups.device])
                    status, errors = console.finish(timeout=20)
                    self.assertEqual((status, errors), (0, []))
                    self.assertLess(time.monotonic() - started, 10)
                zolta_drive.lock_device(ups.device)
                self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    @unittest.skipUnless(os.access("/var/lock", os.W_OK), "/var/lock cannot be written here")
    def test_another_programs_lock_file_refuses_while_it_runs_and_is_taken_over_after(self):
        # The forms and cases of lock files are the port's own tests; here, that the console
        # says what the port found, and that a stale file does not stop the save.
        for holder_runs in (True, False):
            with self.subTest(holder_runs=holder_runs):
                ups = self.start_ups()
                holder = zolta_drive.start_child(["sleep", "600"])
                if holder_runs:
                    self.addCleanup(lambda process=holder: (process.kill(), process.wait()))
                else:
                    holder.kill()
                    holder.wait()
                lock = "/var/lock/LCK.." + os.path.relpath(ups.device, "/dev").replace("/", "_")
                content = b"%10d minicom root\n" % holder.pid
                with open(lock, "wb") as file:
                    file.write(content)
                self.addCleanup(lambda path=lock: os.path.exists(path) and os.remove(path))
                console = self.start(["--yes", "--port", ups.device])
                status, errors = console.finish()
                if holder_runs:
                    self.assertEqual((status, errors), (1, [
                        f"{PROGRAM}: Cannot initialize COM port: cannot open {ups.device}: "
                        f"locked by another program (sleep, pid {holder.pid}) through the lock "
                        f"file {lock}. Close the program that holds it, then try again."]))
                    with open(lock, "rb") as file:
                        self.assertEqual(file.read(), content)
                    self.assertEqual(ups.received_bytes(), b"")
                else:
                    self.assertEqual((status, errors), (0, []))
                    self.assertFalse(os.path.exists(lock))  # taken over, then the console's own
                    zolta_drive.lock_device(ups.device)
                    self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "a mount namespace of the test's own needs root here")
    def test_a_lock_folder_that_cannot_be_written_is_said_in_one_line(self):
        # In a mount namespace of the console's own, /run/lock read-only: its one line, and
        # nothing of any library's.
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace of a private root here (a chroot's root is no "
                          "mount point)")
        ups = self.start_ups()
        read_only = ["unshare", "-m", "sh", "-c",
                     'mount -t tmpfs -o ro tmpfs /run/lock && exec "$0" "$@"']
        console = self.start(["--yes", "--port", ups.device], prefix=read_only)
        lock = "/var/lock/LCK.." + os.path.relpath(ups.device, "/dev").replace("/", "_")
        self.assertEqual(console.finish(), (1, [
            f"{PROGRAM}: Cannot initialize COM port: cannot open {ups.device}: its lock file "
            f"{lock} cannot be made: Read-only file system."]))
        self.assertEqual(ups.received_bytes(), b"")

    def private_lock_folder(self, setup, user="root"):
        """The prefix that runs the console in a mount namespace of its own, /run/lock a tmpfs
        there made as the shell commands in setup say, as root or as nobody. Nothing the setup
        plants reaches the machine's own lock folder."""
        if os.geteuid() != 0 or not shutil.which("unshare") or subprocess.run(
                ["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace of the test's own here (needs root, not a chroot)")
        user_prefix = ' setpriv --reuid=65534 --regid=65534 --clear-groups' if user == "nobody" \
            else ""
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                f'{setup} && exec{user_prefix} "$0" "$@"']

    def test_a_lock_folder_another_user_made_unsafe_is_said_for_what_it_is(self):
        # Rows: (what is wrong, setup of /run/lock, who connects, the reason after "its lock
        # file PATH cannot be made: "; None when the save goes through).
        ended = zolta_drive.start_child(["true"])
        ended.wait()
        stale = f"printf '%10d\\n' {ended.pid} > /run/lock/$name && chown 1:1 /run/lock/$name"
        plant = ("for p in $(seq $$ "
                 "$(($$ + 200))); do for n in $(seq 0 16); do "
                 "case $((n % 3)) in 0) : > /run/lock/.$name.$p.$n;; 1) mkfifo "
                 "/run/lock/.$name.$p.$n;; 2) ln -s /etc/shadow /run/lock/.$name.$p.$n;; esac; "
                 "done; done; find /run/lock -mindepth 1 -exec chown -h 65534:65534 {} +")
        sticky = "mount -t tmpfs -o mode=1777 tmpfs /run/lock"
        cases = [
            ("owned by nobody", "mount -t tmpfs -o mode=1777,uid=65534 tmpfs /run/lock", "root",
             "/var/lock belongs to user nobody, not to root"),
            ("not sticky", "mount -t tmpfs -o mode=0777 tmpfs /run/lock", "root",
             "/var/lock can be written by every user but lacks the sticky bit, so any of them "
             "could remove another's lock file"),
            ("another user's stale file", f"{sticky} && {stale}", "nobody",
             f"it is stale (pid {ended.pid} has ended) but belongs to user daemon: only that "
             "user or root can remove it"),
            ("another user's stale file, root", f"{sticky} && {stale}", "root", None),
            # A reason with a leading space is the whole rest of the line.
            ("a file another user's program keeps to itself",
             f"{sticky} && echo 1 > /run/lock/$name && chmod 600 /run/lock/$name", "nobody",
             "  cannot be read: Permission denied. Remove that file if no program uses the port, "
             "then try again."),
            ("another user's empty file", f"{sticky} && : > /run/lock/$name && chown 1:1 "
             "/run/lock/$name", "nobody", "it is stale (empty: no program wrote its pid into it) "
             "but belongs to user daemon: only that user or root can remove it"),
            ("names planted for the next 200 pids", f"{sticky} && {plant}", "nobody", None),
            ("names planted for the next 200 pids, root", f"{sticky} && {plant}", "root", None),
        ]
        for what, setup, user, reason in cases:
            with self.subTest(what):
                ups = self.start_ups()
                os.chown(ups.device, zolta_drive.NOBODY, zolta_drive.NOBODY)
                name = "LCK.." + os.path.relpath(ups.device, "/dev").replace("/", "_")
                prefix = self.private_lock_folder(f"name={name} && {setup}", user)
                console = self.start(["--yes", "--port", ups.device], prefix=prefix)
                status, errors = console.finish()
                if reason is None:
                    self.assertEqual((status, errors), (0, []))
                    zolta_drive.lock_device(ups.device)
                    self.assertEqual(ups.received_bytes(), SAVE_BYTES)
                else:
                    said = (reason[1:] if reason.startswith(" ") else
                            f" cannot be made: {reason}.")
                    self.assertEqual((status, errors), (1, [
                        f"{PROGRAM}: Cannot initialize COM port: cannot open {ups.device}: its lock "
                        f"file /var/lock/{name}{said}"]))
                    self.assertEqual(ups.received_bytes(), b"")

    def test_another_users_mount_that_never_answers_at_a_lock_path_holds_nothing_up(self):
        # nobody's file at the lock path with a FUSE mount of theirs over it that never answers.
        # The console, as root and as nobody, refuses at once naming the lock file, and ends,
        # while the server still does not answer.
        self.private_lock_folder("true")  # skips where no mount namespace can be had
        trial = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stalled_mount.py")
        for user in ("root", "nobody"):
            with self.subTest(user=user):
                ups = self.start_ups()
                os.chown(ups.device, zolta_drive.NOBODY, zolta_drive.NOBODY)
                name = "LCK.." + os.path.relpath(ups.device, "/dev").replace("/", "_")
                # In a session of its own, so that a console the mount holds up, and the
                # server, go with the trial however it ends.
                trial_run = subprocess.Popen(
                    ["unshare", "-m", sys.executable, trial, "--over-lock-file", console_path(),
                     ups.device, name, user], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True, start_new_session=True)
                try:
                    output, errors = trial_run.communicate(timeout=60)
                finally:
                    try:
                        os.killpg(trial_run.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    trial_run.wait()
                self.assertEqual(trial_run.returncode, 0, errors)
                outcome = json.loads(output.splitlines()[-1])
                self.assertEqual((outcome["status"], outcome["errors"]), (1, [
                    f"{PROGRAM}: Cannot initialize COM port: cannot open {ups.device}: its lock "
                    f"file /var/lock/{name} is a mount point of its own. Remove that file if no "
                    "program uses the port, then try again."]))
                self.assertLess(outcome["seconds"], 15)
                self.assertEqual(ups.received_bytes(), b"")

    @STARVING_SKIPS_UNDER_SANITIZERS
    def test_a_plain_holder_is_never_missed_for_want_of_descriptors(self):
        # With few descriptors left, the search for holders cannot read every process's: it must
        # then refuse, never take the device for free. As root and as nobody, each beside a
        # holder of their own.
        for user, limit in itertools.product(("root", "nobody"), range(8, 17)):
            with self.subTest(user=user, limit=limit):
                ups = self.start_ups()
                os.chown(ups.device, zolta_drive.NOBODY, zolta_drive.NOBODY)
                opener = [sys.executable, "-c", "import os, sys, time; os.open(sys.argv[1], "
                          "os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK); print(flush=True); "
                          "time.sleep(600)", ups.device]
                holder = zolta_drive.start_child(
                    zolta_drive.as_nobody(opener) if user == "nobody" else opener,
                    stdout=subprocess.PIPE)
                self.addCleanup(lambda process=holder: (process.kill(), process.wait(),
                                                        process.stdout.close()))
                holder.stdout.readline()
                command = ["prlimit", f"--nofile={limit}:{limit}", "--"]
                command += zolta_drive.as_nobody([]) if user == "nobody" else []
                console = self.start(["--yes", "--port", ups.device], prefix=command)
                status, errors = console.finish()
                self.assertEqual(status, 1, errors)
                self.assertEqual(len(errors), 1, errors)
                self.assertEqual(ups.received_bytes(), b"")

    def test_what_can_be_known_is_said_before_the_question(self):
        import fcntl
        cases = [
            # (how the port is unusable, the reason in the error line)
            ("missing", "No such file or directory. Check that --port names the serial device."),
            ("no serial port", "not a serial port. Check that --port names the serial device."),
            ("held", "held by another program (python3, pid {pid}). Close the program that "
                     "holds it, then try again."),
            ("held through flock", "held by another program (python3, pid {pid}). Close the "
                                   "program that holds it, then try again."),
        ]
        for unusable, reason in cases:
            with self.subTest(unusable=unusable):
                ups = self.start_ups()
                device = {"missing": "/nonexistent/zolta-port",
                          "no serial port": "/dev/null"}.get(unusable, ups.device)
                if unusable.startswith("held"):
                    holder = os.open(ups.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    self.addCleanup(os.close, holder)
                    if unusable == "held through flock":
                        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                console = self.start(["--port", device], terminal=True)
                status, errors = console.finish()
                self.assertEqual(status, 1)
                self.assertEqual(errors, [
                    f"{PROGRAM}: Cannot initialize COM port: cannot open {device}: "
                    + reason.format(pid=os.getpid())])
                self.assertNotIn(b"[y/N]", console.error_output)
                self.assertEqual(ups.received_bytes(), b"")

    def test_names_output_and_help_read_as_a_technician_expects(self):
        ups = self.start_ups()
        name = os.path.relpath(ups.device, "/dev")  # "pts/3": a name under /dev
        console = self.start(["--port", name, "--verbose"], terminal=True)
        console.wait_for_question(
            f"Switch the UPS on {name}, which is {ups.device}, to dry-contact signalling? [y/N] ")
        self.assertEqual(console.output, b"")  # output sent to a file holds no question
        console.answer("Y\n")
        status, errors = console.finish()
        self.assertEqual(status, 0)
        # --verbose: one line for each thing on the line, with milliseconds since the opening;
        # the line itself is the same as without it.
        events = [line.split(" ms: ", 1)[1] for line in errors]
        self.assertTrue(all(line.startswith(f"{PROGRAM}: ") for line in errors), errors)
        self.assertEqual(events, [
            f"opened {ups.device}: 4800 baud, 8 data bits, no parity, 1 stop bit, no flow "
            "control, DTR and RTS on",
            'queued 4 bytes: "Xw\\r\\n" (58 77 0D 0A)',
            'queued 10 bytes: "R38=8007\\r\\n" (52 33 38 3D 38 30 30 37 0D 0A)',
            "left the port: all 14 bytes queued",
            "closed"])
        times = [float(line.split(": ", 1)[1].split(" ms")[0]) for line in errors]
        self.assertEqual(times, sorted(times))
        self.assertGreaterEqual(times[1], 900)  # the check, then the save tick
        self.assertEqual(ups.received_bytes(), SAVE_BYTES)
        short = self.start(["-h"])
        self.assertEqual(short.finish(), (0, []))
        self.assertTrue(short.output.decode().startswith(f"Usage: {PROGRAM} [OPTION]..."))

    def test_names_are_shown_escaped_and_those_that_are_no_text_refused(self):
        # A name may hold a carriage return that would write over the message, a line break, an
        # escape sequence, or bytes that are no UTF-8: it is shown escaped, on one line. A name
        # that is text opens the device it names; one that is no UTF-8 is refused for that, as
        # a missing device is, whether or not something is there.
        folder = tempfile.mkdtemp(prefix="zolta-names-")
        self.addCleanup(shutil.rmtree, folder)
        cases = [
            # (named by, the name in the folder, as shown, a link to the UPS or nothing there,
            # asked on a terminal)
            ("--port", b"zolta\r", "zolta\\r", False, False),
            ("ZOLTA_COM1", b"zolta\n\x1b[2J", "zolta\\n\\x1b[2J", False, False),
            ("ZOLTA_COM1", b"ups\x07\r", "ups\\x07\\r", True, False),
            ("--port", b"ups\r\xc3\xa9", "ups\\r\u00e9", True, True),
            ("--port", b"gone\xff", "gone\\xff", False, False),
            ("--port", b"ups\xff", "ups\\xff", True, False),
            ("ZOLTA_COM1", b"ups\xe9\x07\r", "ups\\xe9\\x07\\r", True, False),
            ("--port", b"ups\r\xc3", "ups\\r\\xc3", True, True),
        ]
        for named_by, name, shown, linked, asked in cases:
            with self.subTest(named_by=named_by, name=name, asked=asked):
                ups = self.start_ups()
                path = os.path.join(os.fsencode(folder), name)
                if linked:
                    os.symlink(ups.device, path)
                    self.addCleanup(os.unlink, path)
                try:
                    name.decode()
                    is_text = True
                except UnicodeDecodeError:
                    is_text = False
                where = f"{folder}/{shown}"
                port = where if named_by == "--port" else f"port 1 ({where})"
                if linked and is_text:
                    where += f", which is {ups.device},"
                arguments = ([] if asked else ["--yes"]) + (
                    [b"--port", path] if named_by == "--port" else [])
                console = self.start(arguments, env={"ZOLTA_COM1": path}, terminal=asked)
                if asked and is_text:
                    console.wait_for_question(
                        f"Switch the UPS on {where} to dry-contact signalling? [y/N] ")
                    console.answer("n\n")
                status, errors = console.finish()
                if not is_text:
                    self.assertEqual((status, errors), (1, [
                        f"{PROGRAM}: Cannot initialize COM port: cannot open {port}: its name is "
                        "no UTF-8 text."]))
                    self.assertEqual(ups.received_bytes(), b"")
                elif asked:
                    self.assertEqual((status, errors),
                                     (2, [f"{PROGRAM}: not confirmed: nothing was sent."]))
                    self.assertEqual(ups.received_bytes(), b"")
                elif linked:
                    self.assertEqual((status, errors), (0, []))
                    self.assertEqual(console.lines()[0],
                                     f"Switching the UPS on {where} to dry-contact signalling.")
                    self.assertEqual(ups.received_bytes(), SAVE_BYTES)
                else:
                    self.assertEqual((status, errors), (1, [
                        f"{PROGRAM}: Cannot initialize COM port: cannot open {port}: No such file "
                        f"or directory. Check that {named_by} names the serial device."]))

    def test_the_question_reads_a_line_whatever_mode_the_terminal_was_left_in(self):
        # A program that crashed may leave the terminal raw: Enter sends a carriage return and
        # Ctrl-C arrives as data. The question still ends on Enter and is interrupted by
        # Ctrl-C, and the terminal is left as it was found.
        cases = [
            # (terminal, typed, exit status, standard error after the question)
            ("raw", "y\r", 0, []),
            ("raw", "n\r", 2, [f"{PROGRAM}: not confirmed: nothing was sent."]),
            ("raw", "\x03", 130, [f"{PROGRAM}: interrupted: nothing was sent."]),
            ("default", "y\r", 0, []),
            ("default", "\x03", 130, [f"{PROGRAM}: interrupted: nothing was sent."]),
        ]
        for mode, typed, expected_status, expected_errors in cases:
            with self.subTest(mode=mode, typed=typed):
                ups = self.start_ups()
                console = self.start(["--port", ups.device], terminal=mode, controlling=True)
                console.wait_for_question()
                console.answer(typed)
                self.assertEqual(console.finish(), (expected_status, expected_errors))
                self.assertEqual(console.terminal_settings(), console.settings)
                self.assertEqual(ups.received_bytes(), SAVE_BYTES if expected_status == 0 else b"")

    def test_the_exit_status_tells_what_the_ups_received_whenever_an_interrupt_comes(self):
        # Interrupts swept across the check, the save tick, the drain and the end, and over the
        # first milliseconds after "Saved.": 0 whenever both lines went out, 130 only when
        # nothing was sent, and never a death by the signal.
        moments = ([("connected", ms) for ms in range(450, 1250, 50)] +
                   [("saved", ms) for ms in (0, 1, 2, 5, 10)])
        outcomes = set()
        for number in (signal.SIGINT, signal.SIGTERM):
            for after, ms in moments:
                with self.subTest(signal=number.name, after=after, ms=ms):
                    ups = self.start_ups()
                    console = self.start(["--yes", "--port", ups.device])
                    line = CONNECTED if after == "connected" else SAVED
                    console.wait_for_output(line + "\n")
                    time.sleep(max(0.0, console.arrivals[line] + ms / 1000 - time.monotonic()))
                    console.process.send_signal(number)
                    status, errors = console.finish()
                    received = ups.received_bytes()
                    if received == SAVE_BYTES:
                        self.assertEqual((status, errors), (0, []))
                        self.assertEqual(console.lines()[-1], SAVED)
                    else:
                        self.assertEqual(received, b"")
                        self.assertEqual((status, errors),
                                         (130, [f"{PROGRAM}: interrupted: nothing was sent."]))
                    outcomes.add(status)
        self.assertEqual(outcomes, {0, 130})  # the sweep crossed the save

    def test_an_interrupt_before_the_save_tick_sends_nothing_and_frees_the_device(self):
        # Ctrl-C, SIGTERM and Ctrl-\\ at each moment before the save tick: at the question, while
        # the Connect is held up at an unwritten lock file (a tool that has made its file and
        # not yet written its pid), with the check pending, with the save pending; then every
        # other signal sent to end a program, with the check pending. Each ends the console with
        # 130, the device free and not exclusive, and no lock file of its own left.
        others = (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                  signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR, signal.SIGXCPU)
        cases = [(number, at) for number in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)
                 for at in ("question", "connect", "check", "save tick")]
        cases += [(number, "check") for number in others]
        for number, at in cases:
            with self.subTest(signal=number.name, waiting_for=at):
                if at == "connect" and not os.access("/var/lock", os.W_OK):
                    self.skipTest("/var/lock cannot be written here")
                ups = self.start_ups()
                name = "LCK.." + os.path.relpath(ups.device, "/dev").replace("/", "_")
                unwritten = f"/run/lock/{name}"
                if at == "connect":
                    open(unwritten, "wb").close()
                    self.addCleanup(lambda path=unwritten: os.path.lexists(path) and
                                    os.unlink(path))
                console = self.start(["--port", ups.device] +
                                     ([] if at == "question" else ["--yes"]),
                                     terminal=at == "question")
                self.addCleanup(zolta_drive.remove_if_left_by, unwritten, console.process)
                if at == "question":
                    console.wait_for_question()
                elif at == "connect":
                    wait_until(lambda: zolta_drive.descriptors_on(console.process.pid, unwritten),
                               what="the console reading the unwritten lock file")
                else:
                    console.wait_for_output(CONNECTED + "\n")
                if at == "save tick":
                    console.wait_for_output("Link check passed")
                console.process.send_signal(number)
                status, errors = console.finish()
                zolta_drive.lock_device(ups.device)  # at once, before the UPS is stopped
                self.assertFalse(zolta_drive.is_exclusive(ups.device))
                self.assertEqual((status, errors),
                                 (130, [f"{PROGRAM}: interrupted: nothing was sent."]))
                left = zolta_drive.lock_folder_entries(name)
                self.assertEqual(left, [name] if at == "connect" else [])
                if at == "connect":
                    self.assertEqual(os.path.getsize(unwritten), 0)
                self.assertEqual(ups.received_bytes(), b"")

    @STARVING_SKIPS_UNDER_SANITIZERS
    def test_what_the_process_cannot_have_is_said_in_one_line(self):
        # The limits a launcher may set, and a signal it sent before the program could catch
        # it (kept pending while it blocked it), as root and as a technician. Root passes the
        # process limit, so that row is the technician's alone.
        early_interrupt = [sys.executable, "-c", (
            "import os, signal, sys\n"
            "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})\n"
            "os.kill(os.getpid(), signal.SIGINT)\n"
            "os.execvp(sys.argv[1], sys.argv[1:])")]
        no_descriptors = (f"{PROGRAM}: cannot start: it ran out of file descriptors, of which it "
                          "may have {} open (ulimit -n). Nothing was sent.")
        cases = [
            # (what the launcher did, who runs it, before the program, exit status, its lines)
            ("ulimit -n 4", "root", ["prlimit", "--nofile=4"], 1, [no_descriptors.format(4)]),
            ("ulimit -n 5", "root", ["prlimit", "--nofile=5"], 1, [no_descriptors.format(5)]),
            ("ulimit -n 5", "technician", ["prlimit", "--nofile=5"], 1,
             [no_descriptors.format(5)]),
            ("ulimit -u 1", "technician", ["prlimit", "--nproc=1"], 1, [
                f"{PROGRAM}: Cannot initialize COM port: cannot open {{device}}: no thread can be "
                "started to look for programs that hold it (Resource temporarily unavailable): "
                "this user or the system runs as many processes as it may (ulimit -u). Close "
                "some programs, then try again."]),
            ("an interrupt before the start", "root", early_interrupt, 130,
             [f"{PROGRAM}: interrupted: nothing was sent."]),
            ("an interrupt before the start", "technician", early_interrupt, 130,
             [f"{PROGRAM}: interrupted: nothing was sent."]),
        ]
        for launcher, user, prefix, expected_status, expected_errors in cases:
            with self.subTest(launcher=launcher, user=user):
                if user == "technician" and os.geteuid() != 0:
                    self.skipTest("running as a technician needs root here")
                ups = self.start_ups()
                os.chown(ups.device, 0, DIALOUT)
                os.chmod(ups.device, 0o660)
                # setpriv last: it reaches the program in a folder only root may enter, as a
                # fresh clone's may be, where a launcher it started as the technician could not.
                console = self.start(["--yes", "--port", ups.device], prefix=(
                    prefix + as_technician([]) if user == "technician" else prefix))
                name = "LCK.." + os.path.relpath(ups.device, "/dev").replace("/", "_")
                self.addCleanup(zolta_drive.remove_if_left_by, f"/run/lock/{name}",
                                console.process)
                status, errors = console.finish()
                self.assertEqual((status, errors), (expected_status, [
                    line.format(device=ups.device) for line in expected_errors]))
                self.assertEqual(zolta_drive.lock_folder_entries(name), [])
                self.assertEqual(ups.received_bytes(), b"")

    def test_a_pulled_cable_before_the_save_is_one_clear_line(self):
        ups = self.start_ups(control=True)
        console = self.start(["--yes", "--port", ups.device])
        # Pulled just after the link check's tick, so a loss noticed only at the next tick
        # (the save's) would come a whole tick late, not by chance a few milliseconds late.
        console.wait_for_output("Link check passed")
        ups.hang_up()
        pulled = time.monotonic()
        status, errors = console.finish()
        ended = time.monotonic() - pulled
        self.assertEqual(status, 1)
        self.assertEqual(errors, [
            f"{PROGRAM}: the device went away: nothing was sent. Check the cable, then run "
            "this again."])
        # Said as soon as the loss is known: half a tick leaves a busy machine its slack and a
        # late program none.
        self.assertLess(ended, zolta_drive.TICK_SECONDS / 2)
        self.assertNotIn(SAVED, console.lines())
        self.assertEqual(ups.received_bytes(), b"")

    def stopped_line(self):
        """A pseudo-terminal in the kernel's default mode whose output the far end has stopped
        (tcflow), as XOFF stops a line, before the console opens it: what the console writes
        stays in the port. Returns (the far end, the device)."""
        far_end, near = os.openpty()
        self.addCleanup(os.close, far_end)
        termios.tcflow(near, termios.TCOOFF)
        device = os.ttyname(near)
        os.close(near)
        return far_end, device

    @staticmethod
    def let_go(console, device):
        """The far end lets the stopped line go, through the console's own descriptor while it
        has the device open (another would be refused or make it look held), else its own."""
        try:
            entries = os.listdir(f"/proc/{console.process.pid}/fd")
        except OSError:  # the console has ended, or is ending and has let its descriptors go
            entries = []
        for entry in entries:
            try:
                if os.readlink(f"/proc/{console.process.pid}/fd/{entry}") != device:
                    continue
                pidfd = os.pidfd_open(console.process.pid)
            except OSError:  # closed or ended meanwhile
                continue
            try:
                near = LIBC.syscall(PIDFD_GETFD, pidfd, int(entry), 0)
            finally:
                os.close(pidfd)
            if near >= 0:
                break
        else:
            near = os.open(device, os.O_RDWR | os.O_NOCTTY)
        try:
            termios.tcflow(near, termios.TCOON)
        finally:
            os.close(near)

    @staticmethod
    def read_to_the_end(far_end, timeout=10):
        """What the far end reads until nothing more can come (no end of the line open: EIO),
        for timeout seconds at the most."""
        received = b""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            if select.select([far_end], [], [], left)[0]:
                try:
                    received += os.read(far_end, 4096)
                except OSError:  # EIO: every end of the line is closed
                    return received
        raise AssertionError(f"the line stayed open; it brought {received!r}")

    def test_a_save_the_line_holds_back_arrives_whole_or_not_at_all_as_said(self):
        # The far end lets the line go at a moment around the end of the port's bound for the
        # lines (their 30 ms and 3 s), or as the console says its word, while its close might
        # still wait, or never while the console runs. It reads on until nothing more can
        # come: the word and the exit status say what arrived, and nothing given up comes late.
        bound = (30 + 3000) / 1000
        nothing_sent = (f"{PROGRAM}: the save did not leave the port: the line held it back for "
                        "3 seconds, so nothing was sent. Check the cable and that the UPS is "
                        "on, then run this again.")
        queued = 'queued 10 bytes: "R38=8007\\r\\n" (52 33 38 3D 38 30 30 37 0D 0A)'
        for moment in ("never", -0.1, 0.0, "as said"):
            with self.subTest(moment=moment):
                far_end, device = self.stopped_line()
                console = self.start(["--yes", "--verbose", "--port", device])
                if moment == "as said":
                    wait_until(lambda: [line for line in list(console.error_arrivals)
                                        if " ms: " not in line], what="the word")
                    self.let_go(console, device)
                elif moment != "never":
                    line = wait_until(lambda: next((line for line in list(console.error_arrivals)
                                                    if line.endswith(queued)), None),
                                      what="the save")
                    time.sleep(max(0.0, console.error_arrivals[line] + bound + moment -
                                   time.monotonic()))
                    self.let_go(console, device)
                status, errors = console.finish(timeout=20)
                if moment == "never":
                    self.let_go(console, device)
                arrived = self.read_to_the_end(far_end)
                said = [line for line in errors if " ms: " not in line]
                events = [line.split(" ms: ", 1)[1] for line in errors if " ms: " in line]
                if arrived == SAVE_BYTES:
                    self.assertEqual((status, said), (0, []))
                    self.assertEqual(console.lines()[-1], SAVED)
                    continue
                self.assertEqual((arrived, status, said), (b"", 1, [nothing_sent]))
                self.assertNotIn(SAVED, console.lines())
                self.assertEqual(events[3:], [
                    "held back and dropped: 14 of the 14 bytes queued had not left the port",
                    "closed"])
                # Held back for the time the lines take (30 ms) and a few seconds.
                times = [float(line.split(": ", 1)[1].split(" ms")[0])
                         for line in errors if " ms: " in line]
                self.assertGreaterEqual(times[3] - times[2], 3000)
                self.assertLess(times[3] - times[2], 4000)

    def test_a_device_that_fails_while_the_save_is_sent_is_one_clear_line(self):
        # The far end hangs up while the stopped line holds the save back, in the middle of
        # its bound: the console's wait for it then meets a write that fails.
        far_end, device = self.stopped_line()
        console = self.start(["--yes", "--verbose", "--port", device])
        line = wait_until(lambda: next((line for line in list(console.error_arrivals)
                                        if "ms: queued 10 bytes" in line), None),
                          what="the save")
        time.sleep(max(0.0, console.error_arrivals[line] + 1.5 - time.monotonic()))
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, far_end)  # the far end closed, its number kept for the cleanup
        os.close(null)
        status, errors = console.finish()
        self.assertEqual((status, [line for line in errors if " ms: " not in line]), (1, [
            f"{PROGRAM}: the device went away while the save was being sent; it may not have "
            "reached the UPS. Check the cable, then run this again."]))

    def test_help_and_the_manual_agree(self):
        console = self.start(["--help"])
        status, errors = console.finish()
        self.assertEqual((status, errors), (0, []))
        manual = subprocess.run(
            ["man", "--warnings", "-l", "-P", "cat", os.path.join(
                os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                PROGRAM + ".1")],
            env=dict(os.environ, MANWIDTH="80", LC_ALL="C"), capture_output=True,
            text=True, check=True)
        self.assertEqual(manual.stderr, "")
        page = " ".join(manual.stdout.split())
        for line in console.lines():
            # Every option, and every exit status with its meaning, is in the manual.
            words = line.split()
            if line.startswith("  -") or (words and words[0].isdigit()):
                self.assertIn(" ".join(words), page)
        # Every example is set as an example: at 80 columns none of its lines is wrapped, so a
        # copied first line is never a different command.
        packaging = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                 "packaging")
        for page in (PROGRAM + ".1", "SetZolta2Dry.1"):
            source = open(os.path.join(packaging, page)).read().splitlines()
            examples, inside = [], False
            for line in source:
                if line in (".EX", ".EE"):
                    inside = line == ".EX"
                elif inside:
                    examples.append(line.replace("\\-", "-"))
            self.assertTrue(examples, page)
            self.assertFalse([line for line in source if line in (".RS", ".nf")], page)
            shown = subprocess.run(["man", "-l", "-P", "cat", os.path.join(packaging, page)],
                                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C"),
                                   capture_output=True, text=True, check=True).stdout
            rendered = [line.strip() for line in shown.splitlines()]
            for example in examples:
                with self.subTest(page=page, example=example):
                    self.assertIn(example.strip(), rendered)
        version = self.start(["--version"])
        self.assertEqual(version.finish(), (0, []))
        self.assertEqual(version.lines(), [f"{PROGRAM} (SetZolta2Dry) 1.0"])


    def planting_ground(self, device):
        """What another user, nobody, plants against the lock files of device: returns the lock
        file's name, the victim file and its content, a FIFO to link to, and what starts
        zolta_drive.plant_at_lock_paths() at every lock path (returning the file to write the
        watched console's pid to and what ends the planter and returns its report). Everything
        goes again at the test's end, however it ends."""
        name = "LCK.." + os.path.relpath(device, "/dev").replace("/", "_")
        alias = "LCK.." + os.path.basename(device)
        folder = tempfile.mkdtemp(prefix="zolta-planter-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        # A lock file in the FHS form naming a process that runs: a link followed to it would
        # refuse the port as locked.
        victim = os.path.join(folder, "victim")
        content = b"%10d\n" % os.getpid()
        with open(victim, "wb") as file:
            file.write(content)
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        planter_folder = os.path.join(folder, "nobody")
        os.mkdir(planter_folder)
        os.chown(planter_folder, zolta_drive.NOBODY, zolta_drive.NOBODY)
        watched = os.path.join(folder, "watched-pids")
        open(watched, "w").close()
        os.chmod(watched, 0o644)

        def sweep():
            # What a planter that was killed left behind, and any file of the port's.
            for lock_folder in ("/run/lock",):
                for entry in os.listdir(lock_folder):
                    path = os.path.join(lock_folder, entry)
                    if entry in (name, alias, "lockdev") or entry.startswith(f".{name}."):
                        try:
                            owner = os.lstat(path).st_uid
                        except FileNotFoundError:
                            continue
                        if owner == zolta_drive.NOBODY or (entry != "lockdev" and owner == 0):
                            if os.path.isdir(path) and not os.path.islink(path):
                                shutil.rmtree(path, ignore_errors=True)
                            else:
                                os.unlink(path)
        self.addCleanup(sweep)

        def start():
            paths = [f"/run/lock/{name}", f"/run/lock/{alias}", f"/run/lock/.{name}.*",
                     "/run/lock/lockdev/"]
            planter = zolta_drive.start_planter(planter_folder, paths, victim, watched)

            def end():
                if planter.poll() is None:
                    planter.kill()
                    planter.wait()
                planter.stdout.close()
            self.addCleanup(end)

            def report():
                planter.terminate()
                said = planter.communicate(timeout=10)[0].splitlines()
                self.assertEqual(planter.returncode, 0, said)
                return json.loads(said[-1])
            return watched, report
        return name, (victim, content), fifo, start

    def save_as(self, user, device):
        """The console started with --yes as root or as nobody."""
        command = [console_path(), "--yes", "--port", device]
        console = zolta_drive.start_child(
            zolta_drive.as_nobody(command) if user == "nobody" else command,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: console.poll() is None and (console.kill(), console.wait()))
        return console

    def ended(self, console):
        """(exit status, standard error's lines) once the console has ended, which it must
        within the hang guard."""
        try:
            errors = console.communicate(timeout=PATIENCE)[1].splitlines()
        except subprocess.TimeoutExpired:
            self.fail(f"the console did not end in {PATIENCE} s")
        return console.returncode, errors

    @unittest.skipUnless(os.access("/var/lock", os.W_OK) and os.geteuid() == 0,
                         "planting as another user needs root, and /var/lock writable")
    def test_what_another_user_plants_at_the_lock_paths_is_never_followed_waited_on_or_removed(
            self):
        # nobody plants FIFOs, sockets, folders and links (dangling, to the test's file, to a
        # FIFO) at the lock file's paths (the FHS's name and cu's), at names like temporary
        # ones, and as /run/lock/lockdev, for a few milliseconds each, while the console saves again
        # and again, as root and as nobody. Each run saves, or refuses in one line naming a lock
        # file it reads and why; it never waits on what it finds, never reads or writes through
        # it, leaves no file of its own, and takes nothing of the planter's away. A folder of
        # another user's is never read: /run/lock/lockdev is never named. First each object
        # alone, in each folder, for the reason given; then all of them racing the console.
        reasons = [("fifo", "is no plain file"), ("folder", "is no plain file"),
                   ("device node", "is no plain file"),
                   ("socket", "is no plain file"),
                   ("dangling link", "is a symbolic link"),
                   ("link to a file", "is a symbolic link"),
                   ("link to a FIFO", "is a symbolic link")]
        outcomes = []
        for user in ("root", "nobody"):
            with self.subTest(user=user):
                ups = self.start_ups()
                if user == "nobody":
                    os.chown(ups.device, zolta_drive.NOBODY, zolta_drive.NOBODY)
                name, (victim, content), fifo, start_planter = self.planting_ground(ups.device)
                # cu's name for /dev/pts/N is LCK..N.
                alias = "LCK.." + os.path.basename(ups.device)
                folders = {"/var/lock": "/run/lock"}
                prefix = (f"{PROGRAM}: Cannot initialize COM port: cannot open {ups.device}: its "
                          "lock file ")

                def nothing_touched(run):
                    with open(victim, "rb") as file:
                        self.assertEqual(file.read(), content, run)
                    # No plain file is planted: any is the port's.
                    left = [f"{folder}/{entry}" for folder in folders.values()
                            for entry in os.listdir(folder)
                            if (entry in (name, alias) or entry.startswith(f".{name}.")) and
                            os.path.isfile(f"{folder}/{entry}") and
                            not os.path.islink(f"{folder}/{entry}")]
                    self.assertEqual(left, [], run)

                for (kind, reason), (shown, folder), planted_name in itertools.product(
                        reasons, folders.items(), (name, alias)):
                    path = os.path.join(folder, planted_name)
                    zolta_drive.plant(path, kind, victim, fifo)
                    os.lchown(path, zolta_drive.NOBODY, zolta_drive.NOBODY)
                    planted = os.lstat(path)
                    status, errors = self.ended(self.save_as(user, ups.device))
                    after = os.lstat(path)
                    (os.rmdir if kind == "folder" else os.unlink)(path)
                    run = f"{kind} in {folder}"
                    self.assertEqual((status, errors), (1, [
                        f"{prefix}{shown}/{planted_name} {reason}. Remove that file if no program uses "
                        "the port, then try again."]), run)
                    self.assertEqual((after.st_ino, after.st_mode), (planted.st_ino,
                                                                     planted.st_mode), run)
                    nothing_touched(run)

                read = "|".join(re.escape(f"{shown}/{planted}") for shown in folders
                                for planted in (name, alias))
                refusal = re.compile(rf"^{re.escape(prefix)}({read}) (is a symbolic link|is no "
                                     r"plain file)\. [^\n]+$")
                watched, report = start_planter()
                for run in range(12):
                    console = self.save_as(user, ups.device)
                    with open(watched, "w") as pids:
                        pids.write(f"{console.pid}\n")
                    status, errors = self.ended(console)
                    self.assertIn(status, (0, 1), errors)
                    if status == 0:
                        self.assertEqual(errors, [])
                    else:
                        self.assertEqual(len(errors), 1, errors)
                        self.assertRegex(errors[0], refusal)
                    outcomes.append(status)
                    nothing_touched(f"run {run}")
                planted = report()
                self.assertEqual(planted["lost"], [])
                self.assertGreater(planted["planted"], 0)
                print(f"    figure: {user}: {planted['planted']} objects planted",
                      file=sys.stderr)
        self.assertIn(1, outcomes)  # the planting was in the way at least once
        print(f"    figure: racing: {outcomes.count(0)} saved, {outcomes.count(1)} refused",
              file=sys.stderr)

    @unittest.skipUnless(os.access("/var/lock", os.W_OK), "/var/lock cannot be written here")
    def test_an_interrupt_while_a_fifo_sits_at_the_lock_path_ends_the_console(self):
        # A FIFO at cu's lock path for the device; the console is held up a second earlier, at
        # an empty lock file at the FHS's (a tool that has not written its pid yet). Ctrl-C then
        # ends it at once, and the FIFO and the file are still there, untouched.
        ups = self.start_ups()
        name = "LCK.." + os.path.relpath(ups.device, "/dev").replace("/", "_")
        fifo, empty = f"/run/lock/LCK..{os.path.basename(ups.device)}", f"/run/lock/{name}"
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        open(empty, "wb").close()
        self.addCleanup(os.unlink, empty)
        planted = {path: os.lstat(path) for path in (fifo, empty)}
        console = self.start(["--yes", "--port", ups.device])
        wait_until(lambda: zolta_drive.descriptors_on(console.process.pid, empty),
                   what="the console reading the empty lock file")
        console.process.send_signal(signal.SIGINT)
        self.assertEqual(console.finish(), (130, [f"{PROGRAM}: interrupted: nothing was sent."]))
        for path, before in planted.items():
            after = os.lstat(path)
            self.assertEqual((after.st_ino, after.st_mode, after.st_size),
                             (before.st_ino, before.st_mode, before.st_size))
        self.assertEqual(sorted(entry for entry in os.listdir("/run/lock") if entry in
                                (name, os.path.basename(fifo)) or f".{name}." in entry),
                         sorted([name, os.path.basename(fifo)]))
        self.assertEqual(ups.received_bytes(), b"")

if __name__ == "__main__":
    unittest.main(verbosity=2)
