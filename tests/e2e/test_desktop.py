"""The real program on the desktops it meets: screens of twice the usual density, a Wayland
session with and without XWayland, and a shell with no display at all."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import zolta_drive  # noqa: E402
from zolta_drive import wait_until  # noqa: E402

NO_PORT = "/nonexistent/zolta-port"
DESKTOP = None  # one for the whole file: the accessibility library binds to its first bus


def setUpModule():
    global DESKTOP
    DESKTOP = zolta_drive.Desktop()
    unittest.addModuleCleanup(DESKTOP.close)


def window_size(display, pid):
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid),
                            "--name", f"^{zolta_drive.CAPTION}$", "getwindowgeometry"],
                           env=dict(os.environ, DISPLAY=display), capture_output=True,
                           text=True, check=True, timeout=20)
    for line in found.stdout.splitlines():
        if line.strip().startswith("Geometry:"):
            width, height = line.split()[1].split("x")
            return int(width), int(height)
    raise AssertionError(found.stdout)


class Scaling(unittest.TestCase):
    """The layout is in logical pixels, scaled by whole factors only."""

    def setUp(self):
        self.desktop = DESKTOP
        self.addCleanup(self.set_dpi, 96)

    def set_dpi(self, dpi):
        from Xlib import Xatom, display
        connection = display.Display(self.desktop.display)
        connection.screen().root.change_property(
            connection.intern_atom("RESOURCE_MANAGER"), Xatom.STRING, 8,
            f"Xft.dpi:\t{dpi}\n".encode())
        connection.sync()
        connection.close()

    def test_window_size_at_each_density(self):
        cases = [  # (Xft.dpi, the user's own setting, device pixels)
            (96, {}, (526, 363)),
            (192, {}, (1052, 726)),
            (144, {}, (1052, 726)),  # 1.5 rounds to 2: no blurred half pixels
            (120, {}, (526, 363)),  # 1.25 rounds to 1
            (192, {"QT_ENABLE_HIGHDPI_SCALING": "0"}, (526, 363)),
            (96, {"QT_SCALE_FACTOR": "2"}, (1052, 726)),
        ]
        for dpi, env, size in cases:
            with self.subTest(dpi=dpi, env=env):
                self.set_dpi(dpi)
                program = zolta_drive.Program(self.desktop, NO_PORT, env)
                try:
                    self.assertEqual(window_size(self.desktop.display, program.process.pid), size)
                finally:
                    program.kill()


class Weston:
    """A headless Wayland compositor with a socket of its own."""

    def __init__(self):
        self.socket = f"zolta-wayland-{os.getpid()}"
        self.process = zolta_drive.start_child(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--width=1024",
             "--height=768", f"--socket={self.socket}", "--shell=desktop-shell.so"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], self.socket)
        wait_until(lambda: os.path.exists(path), 20, "the Wayland socket")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Wayland(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = DESKTOP
        cls.weston = Weston()
        cls.addClassCleanup(cls.weston.close)

    def start(self, env, unset):
        ups = zolta_drive.SimulatedUps()
        self.addCleanup(ups.stop)
        program = zolta_drive.Program(self.desktop, ups.device, env, unset)
        self.addCleanup(program.kill)
        return program, ups

    def test_with_only_wayland_it_starts_and_works_on_wayland(self):
        program, ups = self.start({"WAYLAND_DISPLAY": self.weston.socket},
                                  ("DISPLAY", "QT_QPA_PLATFORM"))
        self.assertTrue(program.platform_plugin().startswith("wayland"))
        self.assertEqual(program.window.get_name(), zolta_drive.CAPTION)
        self.assertTrue(program.button_enabled("Connect to UPS"))
        # Wayland offers no way in from outside, so the screen reader's own action presses it.
        button = program.button("Connect to UPS")
        button.do_action(0)
        wait_until(lambda: program.button_enabled("Save to Dry-Contact"), what="a passing check")
        program.button("Save to Dry-Contact").do_action(0)
        wait_until(lambda: program.status_text() == zolta_drive.SAVED_STATUS, what="the save")
        wait_until(lambda: "received: R38=8007" in ups.lines, what="the UPS to receive it")
        self.assertEqual(ups.received_bytes(), zolta_drive.SAVE_BYTES)

    def test_with_xwayland_beside_it_takes_x11(self):
        program, _ = self.start({"WAYLAND_DISPLAY": self.weston.socket}, ("QT_QPA_PLATFORM",))
        self.assertEqual(program.platform_plugin(), "xcb")
        self.assertEqual(window_size(self.desktop.display, program.process.pid), (526, 363))


class NoDisplay(unittest.TestCase):
    def test_it_says_so_and_exits_1_without_a_core(self):
        env = {name: value for name, value in os.environ.items()
               if name not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        ended = subprocess.run([zolta_drive.program_path()], env=env, capture_output=True,
                               text=True, timeout=20)
        self.assertEqual(ended.returncode, 1)  # an exit, not a signal
        self.assertEqual(ended.stderr.count("\n"), 1, ended.stderr)
        self.assertIn("no display to show the window on", ended.stderr)
        self.assertIn("./scripts/run --demo", ended.stderr)
        self.assertIn("run setzolta2dry-cli", ended.stderr)
        self.assertEqual(ended.stdout, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
