"""The Windows build, unpacked from its ZIP into an empty folder and run under Wine on a virtual
display, with COM1 on the simulated UPS's pseudo-terminal.

Wine offers no accessibility bus, so the window is driven by its known button positions with
xdotool and read through its pixels, its window titles and the clipboard (a message box copies
its text on Ctrl+C). Every Wine process runs in a private prefix and a private TMPDIR inside the
work folder, both removed at the end.

Environment: ZOLTA_WIN_ZIP (the ZIP cpack made), ZOLTA_WIN_TESTS (the folder of the Windows
Qt Test programs), ZOLTA_WIN_QT (the Qt for Windows prefix), ZOLTA_WIN_WORK (a scratch folder
in the build tree), ZOLTA_PROGRAM (the Linux build's program, beside the simulator).
"""

import os
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zipfile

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
    prefix's mount manager does not replace with the machine's own /dev/ttyS0 at start."""

    def __init__(self, work, display):
        self.prefix = os.path.join(work, "prefix")
        self.tmp = os.path.join(work, "tmp")  # Wine's server folder goes under TMPDIR
        os.makedirs(self.tmp)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, TMPDIR=self.tmp, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=display,
                        WINEARCH="win64")
        self.run(["wineboot", "--init"])
        self.wait_server()

    def run(self, command, **options):
        return subprocess.run(command, env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, check=True, **options)

    def wait_server(self):
        subprocess.run(["wineserver", "-w"], env=self.env, check=True)

    def set_com1(self, path):
        self.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1",
                  "/t", "REG_SZ", "/d", path, "/f"])
        self.wait_server()

    def com1(self):
        link = os.path.join(self.prefix, "dosdevices", "com1")
        return os.readlink(link) if os.path.islink(link) else None

    def start(self, command, **options):
        return zolta_drive.start_child(["wine"] + command, env=self.env, **options)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)


def xdotool(*arguments, env=None):
    done = subprocess.run(["xdotool", *arguments], env=env, capture_output=True, text=True)
    return done.stdout.split()


class WindowsProgram:
    """SetZolta2Dry.exe under Wine, found on the display by its title."""

    def __init__(self, wine, exe, expected_com1):
        self.wine = wine
        self.env = wine.env
        self.process = wine.start([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.window = wait_until(lambda: self.find_window(CAPTION), 60, "the main window")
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


class WindowsRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.environ["ZOLTA_WIN_WORK"]
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.runtime = zolta_drive.RuntimeDir()
        cls.addClassCleanup(cls.runtime.close)
        cls.xvfb, cls.display = start_xvfb()
        cls.addClassCleanup(cls.xvfb.wait)
        cls.addClassCleanup(cls.xvfb.terminate)
        cls.folder = os.path.join(cls.work, "unpacked")
        with zipfile.ZipFile(os.environ["ZOLTA_WIN_ZIP"]) as archive:
            archive.extractall(cls.folder)
        found = [os.path.join(root, name) for root, _, names in os.walk(cls.folder)
                 for name in names if name == "SetZolta2Dry.exe"]
        assert len(found) == 1, found
        cls.exe = found[0]
        started = time.monotonic()
        cls.wine = Wine(os.path.join(cls.work, "wine"), cls.display)
        cls.addClassCleanup(cls.wine.close)
        report(f"a fresh Wine prefix in {time.monotonic() - started:.1f} s")

    def start_ups(self):
        ups = zolta_drive.SimulatedUps(control=True)
        self.addCleanup(ups.stop)
        return ups

    def start_program(self, com1):
        self.wine.set_com1(com1)
        program = WindowsProgram(self.wine, self.exe, com1)
        self.addCleanup(program.kill)
        return program

    def wait_box(self, program, caption):
        return wait_until(lambda: program.find_window(caption), 20, f"the box {caption!r}")

    def connect_and_pass_check(self, program):
        wait_until(program.painted, 20, "the window to be painted")
        self.assertFalse(program.save_enabled())
        program.click(CONNECT)
        wait_until(program.save_enabled, 10, "Save to be enabled")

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
        self.connect_and_pass_check(program)
        program.click(SAVE)
        wait_until(lambda: not program.save_enabled(), 10, "Save to be disabled by its click")
        wait_until(lambda: any(line.startswith("stored:") for line in ups.lines), 10,
                   "the save at the UPS")
        time.sleep(zolta_drive.TICK_SECONDS)  # nothing more may follow the save
        self.assertEqual(program.close_window(), 0)
        self.assertEqual(ups.received_bytes(), SAVE_BYTES)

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
        self.assertIsNotNone(program.find_window(CAPTION))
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


if __name__ == "__main__":
    outcome = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if outcome.wasSuccessful() and outcome.testsRun else 1)  # none run is a failure
