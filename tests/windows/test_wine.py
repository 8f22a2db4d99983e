"""The Windows build, unpacked from its ZIP into an empty folder and run under Wine on a virtual
display, with COM1 on the simulated UPS's pseudo-terminal; and its MSI installed, started,
upgraded and removed by Wine's msiexec in a fresh prefix of its own.

Wine offers no accessibility bus, so the window is driven by its known button positions with
xdotool and read through its pixels, its window titles and the clipboard (a message box copies
its text on Ctrl+C). Every Wine process runs in a private prefix and a private TMPDIR inside the
work folder, both removed at the end.

Environment: ZOLTA_WIN_ZIP (the ZIP cpack made), ZOLTA_WIN_MSI (the MSI made from the same
installed folder) and ZOLTA_WIN_MSI_NEWER (one made from it with a higher version),
ZOLTA_WIN_TESTS (the folder of the Windows Qt Test programs), ZOLTA_WIN_QT (the Qt for Windows
prefix), ZOLTA_WIN_WORK (a scratch folder in the build tree; the MSI's goes beside it),
ZOLTA_PROGRAM (the Linux build's program, beside the simulator).
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import zolta_drive  # noqa: E402
from zolta_drive import CAPTION, SAVE_BYTES, start_xvfb, wait_until  # noqa: E402

CLIENT_SIZE = (526, 363)
CONNECT = (56 + 153 // 2, 292 + 33 // 2)  # button centres in client coordinates
SAVE = (303 + 154 // 2, 292 + 33 // 2)
SAVE_CAPTION = (303 + 20, 292 + 8, 154 - 40, 33 - 16)  # inside the button's frame
CANNOT_OPEN = "Cannot initialize COM port"
CLOSED_PORT = "ie_NOpen - device not open."
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WINDOWS_TESTS = ("test_controller", "test_open_failures", "test_port_choice",
                 "test_console_options")


def report(figure):
    print(f"    figure: {figure}", file=sys.stderr)


class Wine:
    """A private Wine prefix whose COM1 is set through its Ports key, the only setting that the
    prefix's mount manager does not replace with the machine's own /dev/ttyS0 at start.
    winemenubuilder is off: it would copy the Start menu's shortcuts into this machine's own
    desktop menu, outside the prefix."""

    def __init__(self, work, display):
        self.prefix = os.path.join(work, "prefix")
        self.tmp = os.path.join(work, "tmp")  # Wine's server folder goes under TMPDIR
        os.makedirs(self.tmp)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, TMPDIR=self.tmp, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                        DISPLAY=display, WINEARCH="win64")
        self.run(["wineboot", "--init"])

    def run(self, command, check=True, **options):
        """Runs a Wine command to its end, then waits for the server to end (the registry is
        written out then). Status 1 is wine's own failure to start the command, seen now and then
        right after another Wine command, and no program's answer: it is tried once more, with
        what wine said shown."""
        for attempt in (1, 2):
            done = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                  errors="replace", **options)
            self.wait_server()
            if done.returncode != 1 or attempt == 2:
                break
            report(f"{' '.join(command[:3])}: status 1, tried once more; wine said: "
                   + (done.stderr.strip()[-500:] or "nothing"))
        if check:
            done.check_returncode()
        return done

    def wait_server(self):
        subprocess.run(["wineserver", "-w"], env=self.env, check=True)

    def set_com1(self, path):
        self.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1",
                  "/t", "REG_SZ", "/d", path, "/f"])

    def com1(self):
        link = os.path.join(self.prefix, "dosdevices", "com1")
        return os.readlink(link) if os.path.islink(link) else None

    def start(self, command, **options):
        options.setdefault("env", self.env)
        return zolta_drive.start_child(["wine"] + command, **options)

    def path(self, windows_path):
        """Where a path on the prefix's drive C: is on this machine."""
        drive, rest = windows_path.split(":", 1)
        assert drive.upper() == "C", windows_path
        return os.path.join(self.prefix, "drive_c", *filter(None, rest.split("\\")))

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)


def xdotool(*arguments, env=None):
    done = subprocess.run(["xdotool", *arguments], env=env, capture_output=True, text=True)
    return done.stdout.split()


class WindowsProgram:
    """SetZolta2Dry.exe under Wine, found on the display by its title."""

    def __init__(self, wine, exe, expected_com1, folder=None):
        self.wine = wine
        self.env = wine.env
        self.said = os.path.join(wine.tmp, "program-stderr")
        with open(self.said, "w") as said:
            # Wine's own errors only, kept for a start that shows no window.
            self.process = wine.start([exe], cwd=folder, stdout=subprocess.DEVNULL, stderr=said,
                                      env=dict(wine.env, WINEDEBUG="-all,err+all"))
        try:
            try:
                self.window = wait_until(lambda: self.find_window(CAPTION), 60, "the main window")
            except TimeoutError:
                report("on the display instead: " + repr(self.window_titles()))
                with open(self.said, errors="replace") as said:
                    report("wine said: " + repr(said.read()[-1000:]))
                raise
            # Wine's mount manager has set COM1 up by now: it must be our line, nothing else.
            com1 = wine.com1()
            if com1 != expected_com1:
                raise AssertionError(f"COM1 is {com1}, not {expected_com1}: stopping")
        except BaseException:
            self.kill()
            raise
        from Xlib import display as xdisplay
        self.x = xdisplay.Display(self.env["DISPLAY"])

    def find_window(self, title):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with status {self.process.returncode}")
        ids = xdotool("search", "--onlyvisible", "--name", f"^{title}$", env=self.env)
        return int(ids[-1]) if ids else None

    def window_titles(self):
        return [" ".join(xdotool("getwindowname", window, env=self.env))
                for window in xdotool("search", "--onlyvisible", "--name", ".", env=self.env)]

    def geometry(self):
        shown = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(self.window)],
                               env=self.env, capture_output=True, text=True, check=True).stdout
        values = dict(line.split("=", 1) for line in shown.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, point):
        xdotool("mousemove", "--window", str(self.window), str(point[0]), str(point[1]),
                "click", "1", env=self.env)

    def _caption_pixels(self):
        from Xlib import X
        window = self.x.create_resource_object("window", self.window)
        x, y, width, height = SAVE_CAPTION
        data = window.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data
        return [max(data[i:i + 3]) for i in range(0, len(data), 4)]

    def painted(self):
        """The button face is there: a window not yet painted may show anything."""
        pixels = self._caption_pixels()
        return sum(1 for value in pixels if value > 200) > len(pixels) // 2

    def save_enabled(self):
        """Read from the caption's pixels: an enabled caption is drawn in the window-text
        colour (black), a disabled one engraved in grey and white."""
        return self.painted() and sum(1 for value in self._caption_pixels() if value < 64) > 20

    def box_text(self, box):
        """A Windows message box copies its caption and text to the clipboard on Ctrl+C."""
        xdotool("windowactivate", "--sync", str(box), env=self.env)
        xdotool("key", "--window", str(box), "ctrl+c", env=self.env)

        def copied():
            shown = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                                   capture_output=True, text=True)
            return shown.stdout if shown.returncode == 0 and shown.stdout.strip() else None
        return wait_until(copied, 10, "the box's text on the clipboard")

    def press_enter(self, window):
        xdotool("key", "--window", str(window), "Return", env=self.env)

    def cpu_seconds(self):
        return zolta_drive.process_cpu_seconds(self.process.pid)

    def close_window(self):
        """Asks the window to close as its title bar's close box does (WM_DELETE_WINDOW)."""
        from Xlib import X, protocol
        window = self.x.create_resource_object("window", self.window)
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        window.send_event(protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])),
            event_mask=0)
        self.x.flush()
        return self.process.wait(timeout=20)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if hasattr(self, "x"):
            self.x.close()


class WineSession(unittest.TestCase):
    """A class of tests sharing a fresh Wine prefix on a private display, in a scratch folder
    that is removed at the end."""

    @classmethod
    def open_session(cls, work):
        cls.work = work
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.runtime = zolta_drive.RuntimeDir()
        cls.addClassCleanup(cls.runtime.close)
        cls.xvfb, cls.display = start_xvfb()
        cls.addClassCleanup(cls.xvfb.wait)
        cls.addClassCleanup(cls.xvfb.terminate)
        started = time.monotonic()
        cls.wine = Wine(os.path.join(cls.work, "wine"), cls.display)
        cls.addClassCleanup(cls.wine.close)
        report(f"a fresh Wine prefix in {time.monotonic() - started:.1f} s")

    def start_ups(self):
        ups = zolta_drive.SimulatedUps(control=True)
        self.addCleanup(ups.stop)
        return ups

    def start_program(self, com1, exe=None, folder=None):
        self.wine.set_com1(com1)
        program = WindowsProgram(self.wine, exe or self.exe, com1, folder)
        self.addCleanup(program.kill)
        return program

    def wait_box(self, program, caption):
        return wait_until(lambda: program.find_window(caption), 20, f"the box {caption!r}")

    def connect_and_pass_check(self, program):
        wait_until(program.painted, 20, "the window to be painted")
        self.assertFalse(program.save_enabled())
        program.click(CONNECT)
        wait_until(program.save_enabled, 10, "Save to be enabled")

    def save_and_close(self, program, ups):
        """Connect, check, save and close: exactly the two lines reach the UPS."""
        self.connect_and_pass_check(program)
        program.click(SAVE)
        wait_until(lambda: not program.save_enabled(), 10, "Save to be disabled by its click")
        wait_until(lambda: any(line.startswith("stored:") for line in ups.lines), 10,
                   "the save at the UPS")
        time.sleep(zolta_drive.TICK_SECONDS)  # nothing more may follow the save
        self.assertEqual(program.close_window(), 0)
        self.assertEqual(ups.received_bytes(), SAVE_BYTES)


class WindowsRun(WineSession):
    @classmethod
    def setUpClass(cls):
        cls.open_session(os.environ["ZOLTA_WIN_WORK"])
        cls.folder = os.path.join(cls.work, "unpacked")
        with zipfile.ZipFile(os.environ["ZOLTA_WIN_ZIP"]) as archive:
            archive.extractall(cls.folder)
        found = [os.path.join(root, name) for root, _, names in os.walk(cls.folder)
                 for name in names if name == "SetZolta2Dry.exe"]
        assert len(found) == 1, found
        cls.exe = found[0]

    def test_the_zip_holds_a_folder_that_runs_without_qt_or_mingw(self):
        names = {os.path.relpath(os.path.join(root, name), os.path.dirname(self.exe))
                 .replace(os.sep, "/")
                 for root, _, files in os.walk(os.path.dirname(self.exe)) for name in files}
        for needed in ("SetZolta2Dry.exe", "setzolta2dry-cli.exe", "Qt6Core.dll", "Qt6Gui.dll",
                       "Qt6Widgets.dll", "Qt6SerialPort.dll", "platforms/qwindows.dll",
                       "styles/qwindowsvistastyle.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll",
                       "libwinpthread-1.dll"):
            self.assertIn(needed, names)
        report("unpacked: " + ", ".join(sorted(names)))
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", self.exe],
                                 capture_output=True, text=True, check=True).stdout
        self.assertIn(".rsrc", headers)
        self.assertNotIn(".debug_info", headers)
        with open(self.exe, "rb") as exe:
            program = exe.read()
        # The version information Explorer shows, and the icon's first image.
        for text in ("VS_VERSION_INFO", "FileVersion", "1.0.0.0", "ProductName"):
            self.assertIn(text.encode("utf-16-le"), program, text)
        with open(os.path.join(SOURCE, "app", "setzolta2dry.ico"), "rb") as icon:
            ico = icon.read()
        size, offset = struct.unpack_from("<II", ico, 6 + 8)  # the first directory entry
        self.assertIn(ico[offset:offset + size], program)

    def test_connect_check_and_save_put_exactly_the_two_lines_on_com1(self):
        ups = self.start_ups()
        device = os.path.realpath(ups.device)
        program = self.start_program(device)
        self.assertEqual(program.geometry(), CLIENT_SIZE)
        shot = os.path.join(os.path.dirname(self.work), "windows-window.png")
        subprocess.run(
            [os.path.join(os.path.dirname(zolta_drive.program_path()), "zolta-screenshot"),
             shot, str(program.window)], env=program.env, check=True,
            stderr=subprocess.DEVNULL)
        self.save_and_close(program, ups)

    def test_com1_that_is_no_serial_port_is_refused_and_the_program_goes_on(self):
        not_a_port = os.path.join(self.work, "not-a-port")
        with open(not_a_port, "w") as file:
            file.write("unchanged\n")
        program = self.start_program(not_a_port)
        program.click(CONNECT)
        box = self.wait_box(program, "Error")
        text = program.box_text(box)
        report(f"the box for a COM1 that is a file: {text!r}")
        self.assertIn(CANNOT_OPEN, text)
        # Beneath the message, the reason in the system's own words, with its code.
        self.assertRegex(text, r"Cannot open port 1 \(\\\\\.\\COM1\): [^\n]+ \(system error \d+\)\.")
        program.press_enter(box)
        wait_until(lambda: not program.find_window("Error"), 10, "the box to close")
        # Wine shows the window again a moment after the box has gone.
        wait_until(lambda: program.find_window(CAPTION), 10, "the window, still there")
        self.assertEqual(program.close_window(), 0)
        with open(not_a_port) as file:
            self.assertEqual(file.read(), "unchanged\n")

    def test_pulled_cable_then_save_reports_once_and_does_not_spin(self):
        ups = self.start_ups()
        program = self.start_program(os.path.realpath(ups.device))
        self.connect_and_pass_check(program)
        ups.hang_up()
        before = program.cpu_seconds()
        time.sleep(3)  # sampling CPU time over a stretch after the hang-up
        used = program.cpu_seconds() - before
        report(f"CPU over 3 s after the hang-up: {used * 1000:.0f} ms")
        self.assertLess(used, 0.3)
        program.click(SAVE)
        box = self.wait_box(program, "SetZolta2Dry")
        self.assertIn(CLOSED_PORT, program.box_text(box))
        program.press_enter(box)
        wait_until(lambda: not program.find_window("SetZolta2Dry"), 10, "the box to close")
        time.sleep(3 * zolta_drive.TICK_SECONDS)  # no second report may follow
        self.assertIsNone(program.find_window("SetZolta2Dry"))
        self.assertEqual(program.close_window(), 0)

    def test_the_console_program_saves_on_com1(self):
        ups = self.start_ups()
        device = os.path.realpath(ups.device)
        self.wine.set_com1(device)
        console = os.path.join(os.path.dirname(self.exe), "setzolta2dry-cli.exe")
        # One Wine server for both runs: the first sets COM1 up, which is checked before the
        # second opens it.
        subprocess.run(["wineserver", "-p"], env=self.wine.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.wine.close)

        def run(*arguments):
            # Into files: Wine's own services, started by the first run, keep inherited pipes
            # open long after the program has ended.
            output = os.path.join(self.work, "console-output.txt")
            errors = os.path.join(self.work, "console-errors.txt")
            with open(output, "w") as out, open(errors, "w") as err:
                status = subprocess.run(["wine", console, *arguments], env=self.wine.env,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                        timeout=60).returncode
            with open(output) as out, open(errors) as err:
                return status, out.read().replace("\r\n", "\n"), err.read().strip()

        self.assertEqual(run("--version"), (0, "setzolta2dry-cli (SetZolta2Dry) 1.0\n", ""))
        wait_until(lambda: self.wine.com1() is not None, 20, "COM1 to be set up")
        if self.wine.com1() != device:
            raise AssertionError(f"COM1 is {self.wine.com1()}, not {device}: stopping")
        started = time.monotonic()
        status, output, errors = run("--yes")
        report(f"console save under Wine: {time.monotonic() - started:.1f} s")
        self.assertEqual((status, errors), (0, ""), output)
        said = output.splitlines()
        self.assertEqual(said[0], r"Switching the UPS on \\.\COM1 to dry-contact signalling.")
        self.assertTrue(said[-1].startswith("Saved. To finish:"), said)
        self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_qt_test_programs_pass_under_wine(self):
        tests = os.environ["ZOLTA_WIN_TESTS"]
        qt = os.environ["ZOLTA_WIN_QT"]
        runtime = subprocess.run(["x86_64-w64-mingw32-g++-posix",
                                  "-print-file-name=libstdc++-6.dll"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        env = dict(self.wine.env, WINEPATH=";".join(
            ["Z:" + os.path.join(qt, "bin"), "Z:" + os.path.dirname(runtime),
             "Z:/usr/x86_64-w64-mingw32/lib"]),
            QT_PLUGIN_PATH="Z:" + os.path.join(qt, "plugins"), QT_QPA_PLATFORM="windows")
        for name in WINDOWS_TESTS:
            with self.subTest(name):
                # Standard output through a pipe stays empty under Wine: results go to a file.
                results = os.path.join(self.work, f"{name}.txt")
                done = subprocess.run(["wine", os.path.join(tests, f"{name}.exe"),
                                       "-o", f"Z:{results},txt"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      timeout=120)
                with open(results, errors="replace") as file:
                    text = file.read()
                totals = [line for line in text.splitlines() if line.startswith("Totals:")]
                report(f"{name}: {totals[0] if totals else 'no totals'}")
                self.assertEqual(done.returncode, 0, text[-2000:])
                self.assertTrue(totals and " 0 failed" in totals[0], text[-2000:])


def msi_properties(msi):
    """The Property table of an MSI, as msiinfo exports it."""
    table = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True,
                           text=True, check=True).stdout.splitlines()
    return dict(line.split("\t", 1) for line in table[3:] if line)  # after the column header


def packed_guid(guid):
    """A GUID as Windows Installer names its registry keys: each group's hex digits reversed,
    and in the last two groups each byte's."""
    groups = guid.strip("{}").split("-")
    tail = "".join(groups[3:])
    return ("".join(group[::-1] for group in groups[:3]) +
            "".join(tail[i + 1] + tail[i] for i in range(0, len(tail), 2)))


def read_shortcut(path):
    """Target and text fields of a Windows shortcut (.lnk, the Shell Link format): the target
    from its link information, then description, relative path, working folder, arguments and
    icon, those its flags say it has."""
    with open(path, "rb") as file:
        data = file.read()
    flags, = struct.unpack_from("<I", data, 0x14)
    offset = 0x4C  # after the header
    if flags & 0x1:  # an item list: skipped
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    fields = {}
    if flags & 0x2:
        size, _, _, _, base = struct.unpack_from("<5I", data, offset)
        start = offset + base
        fields["target"] = data[start:data.index(b"\0", start)].decode("cp1252")
        offset += size
    width, encoding = (2, "utf-16-le") if flags & 0x80 else (1, "cp1252")
    for bit, name in ((0x4, "description"), (0x8, "relative"), (0x10, "folder"),
                      (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count, = struct.unpack_from("<H", data, offset)
            # Wine counts a terminating null in, which the format leaves out.
            fields[name] = data[offset + 2:offset + 2 + count * width].decode(
                encoding).rstrip("\0")
            offset += 2 + count * width
    return fields


# Keys Wine's device manager fills each time it starts (display, input devices): not the MSI's.
WINE_HARDWARE_KEYS = re.compile(r"HKLM\\System\\CurrentControlSet\\"
                                r"(Control\\Class|Control\\DeviceClasses|Enum)\\")


class PrefixState:
    """What is in a Wine prefix: the paths on drive C: and the registry's values, each as
    (key, value line) with the key under HKLM or HKCU. The server must have ended, so that the
    registry is written out."""

    def __init__(self, wine):
        drive = os.path.join(wine.prefix, "drive_c")
        self.paths = {os.path.relpath(os.path.join(root, name), drive)
                      for root, folders, files in os.walk(drive) for name in folders + files}
        self.values = set()
        for hive, name in (("HKLM", "system.reg"), ("HKCU", "user.reg")):
            with open(os.path.join(wine.prefix, name), encoding="utf-8",
                      errors="replace") as file:
                text = file.read().replace("\\\n", "")  # values continued on the next line
            key = None
            for line in text.splitlines():
                if line.startswith("["):  # [Key\\Name] time
                    key = hive + "\\" + line[1:line.rindex("]")].replace("\\\\", "\\")
                elif key and line and line[0] not in "#;":
                    if not WINE_HARDWARE_KEYS.match(key + "\\"):
                        self.values.add((key, line))

    def __sub__(self, earlier):
        """What is here that was not there earlier."""
        change = PrefixState.__new__(PrefixState)
        change.paths = self.paths - earlier.paths
        change.values = self.values - earlier.values
        return change

    def keys(self):
        return {key for key, _ in self.values}

    def key_values(self, key):
        """The values of a key as a dictionary of name to the value as written, unquoted."""
        found = {}
        for name, value in (line.split("=", 1) for k, line in self.values if k == key):
            value = re.sub(r"^str\(\d+\):", "", value)  # the type of a string that is not REG_SZ
            found[name.strip('"')] = value.strip('"').replace("\\\\", "\\")
        return found


class WindowsInstaller(WineSession):
    """The MSI under Wine's msiexec, quietly as an IT department deploys it, in a fresh prefix:
    it installs per machine, the program starts from what its Start menu shortcut names, a
    newer version replaces it in place, and uninstalling leaves nothing it put there.
    What Wine cannot show: its msiexec puts a per-machine (ALLUSERS=1) shortcut into the
    user's Start menu folder instead of the one for all users (ProgramData), so the tests
    accept either; there is no Start menu or Explorer to click, so the program is started as the
    shortcut says (its target, in its working folder); and the installed programs list is read
    from the registry, where Windows' list reads it too."""

    FOLDER = r"C:\Program Files\SetZolta2Dry"
    ENTRIES = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
    # Windows Installer's own records and cache, which Windows keeps for every MSI product.
    INSTALLER_KEYS = (r"HKLM\Software\Classes\Installer" + "\\",
                      r"HKLM\Software\Microsoft\Windows\CurrentVersion\Installer" + "\\")
    INSTALLER_CACHE = os.path.join("windows", "Installer")
    ERROR_INSTALL_FAILURE = 1603

    @classmethod
    def setUpClass(cls):
        cls.open_session(os.environ["ZOLTA_WIN_WORK"] + "-msi")
        cls.msi = os.environ["ZOLTA_WIN_MSI"]
        cls.newer_msi = os.environ["ZOLTA_WIN_MSI_NEWER"]
        cls.product = msi_properties(cls.msi)
        cls.newer_product = msi_properties(cls.newer_msi)
        # The ZIP's folder, which the MSI is made from: name -> (size, CRC-32).
        with zipfile.ZipFile(os.environ["ZOLTA_WIN_ZIP"]) as archive:
            cls.zip_files = {info.filename.split("/bin/", 1)[1]: (info.file_size, info.CRC)
                             for info in archive.infolist() if not info.is_dir()}
        with open(os.path.join(SOURCE, "app", "setzolta2dry.ico"), "rb") as icon:
            cls.icon = icon.read()

    def msiexec(self, action, package):
        """msiexec on an MSI file, or on an installed product named by its code."""
        if not package.startswith("{"):
            package = "Z:" + package
        started = time.monotonic()
        done = self.wine.run(["wine", "msiexec", action, package, "/qn"], check=False,
                             timeout=300)
        report(f"msiexec {action} {package.rsplit('/', 1)[-1]} /qn: exit status "
               f"{done.returncode}, {time.monotonic() - started:.1f} s")
        return done.returncode

    def remove_what_is_left(self):
        """After a test that stopped halfway, so that the next one starts from the prefix as it
        was."""
        self.wine.wait_server()
        for code in self.entries(PrefixState(self.wine)):
            self.msiexec("/x", code)

    def entries(self, state):
        """The installed programs list's entries named SetZolta2Dry: product code -> values."""
        found = {}
        for key in state.keys():
            parent, _, code = key.rpartition("\\")
            if parent == self.ENTRIES:
                values = state.key_values(key)
                if values.get("DisplayName") == "SetZolta2Dry":
                    found[code] = values
        return found

    def assert_folder_is_the_zips(self):
        """The install folder holds the ZIP's bin folder, file for file."""
        folder = self.wine.path(self.FOLDER)
        installed = {}
        for root, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as file:
                    data = file.read()
                installed[os.path.relpath(path, folder).replace(os.sep, "/")] = \
                    (len(data), zlib.crc32(data))
        self.assertEqual(installed, self.zip_files)

    def assert_nothing_left(self, added, removed):
        """Nothing of what the installs added is left but Windows Installer's own empty cache
        folder, and no key names the product."""
        self.assertEqual((added.paths & removed.paths) - {self.INSTALLER_CACHE}, set())
        self.assertFalse(os.path.exists(self.wine.path(self.FOLDER)))
        self.assertEqual(added.values & removed.values, set())
        codes = {self.product["ProductCode"], self.newer_product["ProductCode"],
                 self.product["UpgradeCode"]}
        names = {code.strip("{}") for code in codes} | {packed_guid(code) for code in codes}
        self.assertEqual({key for key in removed.keys() if any(n in key for n in names)}, set())

    def test_a_newer_version_replaces_the_older_in_place_and_not_the_other_way(self):
        self.addCleanup(self.remove_what_is_left)
        before = PrefixState(self.wine)
        self.assertEqual(self.msiexec("/i", self.msi), 0)
        added = PrefixState(self.wine) - before
        self.assertEqual(self.msiexec("/i", self.newer_msi), 0)
        upgraded = PrefixState(self.wine)
        added.paths |= upgraded.paths - before.paths
        added.values |= upgraded.values - before.values
        newer = self.newer_product["ProductCode"]
        self.assertNotEqual(newer, self.product["ProductCode"])
        entries = self.entries(upgraded)
        self.assertEqual(list(entries), [newer])
        self.assertEqual(entries[newer]["DisplayVersion"], self.newer_product["ProductVersion"])
        # Both builds hold the same files: a broken upgrade shows as files missing, removed with
        # the older product after the newer one had laid them down.
        self.assert_folder_is_the_zips()

        # The older one over the newer is refused, and changes nothing.
        status = self.msiexec("/i", self.msi)
        self.assertEqual(status, self.ERROR_INSTALL_FAILURE & 0xFF)  # as an exit status
        self.assertEqual(list(self.entries(PrefixState(self.wine))), [newer])
        self.assert_folder_is_the_zips()

        self.assertEqual(self.msiexec("/x", self.newer_msi), 0)
        removed = PrefixState(self.wine)
        self.assertEqual(self.entries(removed), {})
        self.assert_nothing_left(added, removed)

    def test_install_start_from_the_shortcut_and_uninstall(self):
        self.addCleanup(self.remove_what_is_left)
        before = PrefixState(self.wine)
        self.assertEqual(self.msiexec("/i", self.msi), 0)
        installed = PrefixState(self.wine)
        added = installed - before
        self.assert_folder_is_the_zips()

        # One shortcut, in a Start menu's Programs folder, to the program in its folder, with
        # the program's icon.
        shortcuts = [path for path in added.paths if path.endswith(".lnk")]
        self.assertEqual(len(shortcuts), 1, shortcuts)
        self.assertTrue(shortcuts[0].endswith(
            os.path.join("Start Menu", "Programs", "SetZolta2Dry.lnk")), shortcuts[0])
        shortcut = read_shortcut(os.path.join(self.wine.prefix, "drive_c", shortcuts[0]))
        report(f"shortcut {shortcuts[0]}: {shortcut}")
        exe = self.wine.path(shortcut["target"])
        self.assertEqual(shortcut["target"], self.FOLDER + r"\SetZolta2Dry.exe")
        self.assertTrue(os.path.isfile(exe))
        self.assertEqual(shortcut["folder"].rstrip("\\"), self.FOLDER)
        with open(self.wine.path(shortcut["icon"]), "rb") as icon:
            self.assertEqual(icon.read(), self.icon)

        # The installed programs entry: name, version, publisher, icon.
        code = self.product["ProductCode"]
        entry = self.entries(installed)
        self.assertEqual(list(entry), [code])
        self.assertEqual((entry[code]["DisplayVersion"], entry[code]["Publisher"]),
                         (self.product["ProductVersion"], "SetZolta2Dry developers"))
        registration = installed.key_values(
            r"HKLM\Software\Classes\Installer\Products" + "\\" + packed_guid(code))
        self.assertEqual(registration["ProductIcon"], shortcut["icon"])
        report(f"entry {code}: " + ", ".join(f"{name}={entry[code][name]}" for name in (
            "DisplayName", "DisplayVersion", "Publisher", "UninstallString")))

        # Nothing outside the folder but the shortcut, the entry and Windows Installer's own
        # records: no PATH, no other registry values, no files elsewhere.
        folder = os.path.relpath(self.wine.path(self.FOLDER),
                                 os.path.join(self.wine.prefix, "drive_c"))
        elsewhere = {path for path in added.paths if path != folder and
                     not path.startswith(folder + os.sep) and path != shortcuts[0] and
                     path != self.INSTALLER_CACHE and
                     not path.startswith(self.INSTALLER_CACHE + os.sep)}
        self.assertEqual(elsewhere, set())
        entry_key = self.ENTRIES + "\\" + code
        other_keys = {key for key, _ in added.values if key != entry_key and
                      not key.startswith(self.INSTALLER_KEYS)}
        self.assertEqual(other_keys, set())
        report(f"installed: {len(added.paths)} paths, {len(added.values)} registry values")

        ups = self.start_ups()
        device = os.path.realpath(ups.device)
        program = self.start_program(device, exe, self.wine.path(shortcut["folder"]))
        self.save_and_close(program, ups)

        self.assertEqual(self.msiexec("/x", self.msi), 0)
        removed = PrefixState(self.wine)
        self.assertEqual(self.entries(removed), {})
        self.assert_nothing_left(added, removed)


if __name__ == "__main__":
    outcome = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if outcome.wasSuccessful() and outcome.testsRun else 1)  # none run is a failure
