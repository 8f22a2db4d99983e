"""The real program on a virtual display against the simulated UPS, operated with the mouse and
read through the accessibility bus. Every case checks the exact bytes the UPS received."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import zolta_drive  # noqa: E402
from zolta_drive import SAVE_BYTES, TICK_SECONDS, wait_until  # noqa: E402



class EndToEnd(zolta_drive.DesktopTestCase):

    def start(self, status_every_ms=0, device=None, line="default"):
        self.ups = zolta_drive.SimulatedUps(status_every_ms, line=line)
        self.addCleanup(self.ups.stop)
        self.program = zolta_drive.Program(self.desktop, device or self.ups.device)
        self.addCleanup(self.program.kill)
        return self.program

    def test_a_screen_reader_reads_every_text_and_state(self):
        program = self.start()
        self.assertEqual(program.window.get_name(), zolta_drive.CAPTION)
        labels = program.label_texts()
        self.assertIn("Set Vantrel Zolta UPS Communication Port", labels)
        left = [text for text in labels if text.startswith("Set Vantrel Zolta UPS from RS-232")]
        right = [text for text in labels if text.startswith("Set Vantrel Zolta UPS from Dry")]
        self.assertEqual(len(left), 1)
        self.assertEqual(len(right), 1)
        self.assertEqual(left[0].split("\r\n")[2], "    computer comport 1  and UPS Port")
        self.assertEqual(len(left[0].split("\r\n")), 15)
        self.assertEqual(right[0].split("\r\n")[14], "    When you start  UPS Zolta again")
        self.assertEqual(len(right[0].split("\r\n")), 16)
        self.assertTrue(program.button_enabled("Connect to UPS"))
        self.assertFalse(program.button_enabled("Save to Dry-Contact"))
        status, text = program.status_panels()
        self.assertEqual(status.get_name(), "Status")
        self.assertEqual(text.get_name(), "")

    def test_a_screen_reader_hears_each_new_status_text(self):
        from gi.repository import GLib
        program = self.start()
        self.assertIsNotNone(program.status_bar())  # known by its role, as a status bar
        heard = []

        def on_change(event):
            if event.source is not None and event.source.get_role() == program.atspi.Role.LABEL:
                heard.append(event.source.get_name())

        listener = program.atspi.EventListener.new(on_change)
        listener.register("object:property-change:accessible-name")
        self.addCleanup(listener.deregister, "object:property-change:accessible-name")
        # A silent UPS: the third check writes "Communication error !".
        program.connect_and_pass_check()
        program.click_button("Connect to UPS")
        self.assertEqual(program.wait_for_checks(2), ["passed", "passed"])
        program.click_button("Connect to UPS")

        def heard_it():
            GLib.MainContext.default().iteration(False)
            return "Communication error !" in heard
        wait_until(heard_it, what="the new status text to reach the screen reader")
        self.assertEqual(program.status_text(), "Communication error !")

    def test_connect_then_save_sends_exactly_the_two_lines_half_a_second_later(self):
        program = self.start()
        self.assertFalse(program.button_enabled("Save to Dry-Contact"))
        # Timed from before each click to when its effect is seen: never shorter than the
        # program's own wait, however late the click is delivered or its effect noticed.
        clicked = time.monotonic()
        program.click_button("Connect to UPS")
        wait_until(lambda: program.button_enabled("Save to Dry-Contact"), what="a passing check")
        self.assertGreaterEqual(time.monotonic() - clicked, 0.45)
        clicked = time.monotonic()
        program.click_button("Save to Dry-Contact")
        self.assertFalse(program.button_enabled("Save to Dry-Contact"))
        wait_until(lambda: "received: Xw" in self.ups.arrivals, what="the first line at the UPS")
        self.assertGreaterEqual(self.ups.arrivals["received: Xw"] - clicked, 0.45)
        wait_until(lambda: program.status_text() == zolta_drive.SAVED_STATUS, what="status")
        program.close_window()
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(program.errors(), "")  # a good Connect explains nothing
        self.assertEqual(self.ups.received_bytes(), SAVE_BYTES)
        self.assertIn("stored: dry-contact mode", self.ups.transcript)

    def test_a_ups_that_never_stops_talking_gets_nothing_but_the_two_lines(self):
        # The port starts as the kernel or another program left it; the UPS talks from the
        # moment the port is opened (back to back until the program has set the line, then
        # every millisecond) until after the close. Only what the kernel echoed before the
        # program could set the line comes back, and the simulator shows that apart.
        for line in ("default", "leftovers", "raw"):
            with self.subTest(line=line):
                program = self.start(status_every_ms=1, line=line)
                program.connect_and_pass_check()
                program.click_button("Save to Dry-Contact")
                wait_until(lambda: "stored: dry-contact mode" in self.ups.transcript,
                           what="the save at the UPS")
                program.close_window()
                self.assertEqual(program.wait_exit(), 0)
                wait_until(lambda: self.ups.closings(), what="the close at the UPS")
                time.sleep(0.05)  # room for a late echo of the last lines before the close
                self.assertEqual(self.ups.received_bytes(), SAVE_BYTES)
                self.assertEqual(self.ups.closings(), ["raw, 4800 8N1"])
                print(f"    figure: {line}: the kernel echoed {len(self.ups.opening_echo())} bytes "
                      "at the opening", file=sys.stderr)

    def test_a_talking_ups_never_fails_a_check(self):
        program = self.start(status_every_ms=100)
        program.connect_and_pass_check()
        for check in range(2, 7):
            program.click_button("Connect to UPS")
            self.assertEqual(program.wait_for_checks(check), ["passed"] * check)
            self.assertEqual(program.status_text(), "")
        self.assertTrue(program.button_enabled("Save to Dry-Contact"))
        self.assertEqual(self.ups.received_bytes(), b"")

    def test_a_silent_ups_fails_every_third_check(self):
        program = self.start()
        program.connect_and_pass_check()
        program.click_button("Connect to UPS")
        self.assertEqual(program.wait_for_checks(2), ["passed", "passed"])
        self.assertEqual(program.status_text(), "")
        program.click_button("Connect to UPS")
        wait_until(lambda: program.status_text() == "Communication error !", what="third check")
        self.assertEqual(program.checks(), ["passed", "passed", "failed"])
        self.assertTrue(program.button_enabled("Save to Dry-Contact"))
        self.assertEqual(self.ups.received_bytes(), b"")

    def test_a_missing_device_is_reported_in_an_error_box(self):
        program = self.start(device="/nonexistent/zolta-port")
        program.click_button("Connect to UPS")
        box = wait_until(lambda: program.top_level("Error"), what="the error box")
        self.assertEqual(program.box_texts(box), [
            "Cannot initialize COM port",
            "Cannot open port 1 (/nonexistent/zolta-port): No such file or directory. Check "
            "that ZOLTA_COM1 names the serial device."])
        program.click_button("OK", box)
        wait_until(lambda: program.top_level("Error") is None, what="the box to close")
        self.assertFalse(program.button_enabled("Save to Dry-Contact"))
        program.close_window()
        self.assertEqual(program.wait_exit(), 0)
        # One line on standard error names the device and the reason.
        self.assertEqual(program.errors().splitlines(), [
            "SetZolta2Dry: cannot open port 1 (/nonexistent/zolta-port): No such file or "
            "directory. Check that ZOLTA_COM1 names the serial device."])

    def test_broken_standard_streams_never_stop_the_window(self):
        # Started by a launcher that closed its standard streams, or with standard error a pipe
        # nobody reads: what the window writes there (a failed Connect's line, the logged link
        # checks) goes nowhere, and the window goes on.
        cases = [
            # (what is wrong, descriptors closed at the start, standard error a pipe nobody reads)
            ("standard error closed", (2,), False),
            ("every standard stream closed", (0, 1, 2), False),
            ("standard error a pipe nobody reads", (), True),
        ]
        for wrong, closed, unread in cases:
            with self.subTest(wrong):
                ups = zolta_drive.SimulatedUps()
                self.addCleanup(ups.stop)
                folder = tempfile.mkdtemp(prefix="zolta-port-")
                self.addCleanup(shutil.rmtree, folder)
                device = os.path.join(folder, "ttyZolta")  # not there at first
                stderr = subprocess.DEVNULL
                if unread:
                    reader, stderr = os.pipe()
                    os.close(reader)
                try:
                    program = zolta_drive.Program(self.desktop, device, stderr=stderr,
                                                  closed=closed)
                finally:
                    if unread:
                        os.close(stderr)
                self.addCleanup(program.kill)
                program.click_button("Connect to UPS")
                box = wait_until(lambda: program.top_level("Error"), what="the error box")
                program.click_button("OK", box)
                wait_until(lambda: program.top_level("Error") is None, what="the box to close")
                os.symlink(ups.device, device)
                program.connect_and_pass_check()
                program.click_button("Save to Dry-Contact")
                wait_until(lambda: program.status_text() == zolta_drive.SAVED_STATUS,
                           what="the save")
                program.close_window()
                self.assertEqual(program.wait_exit(), 0)
                self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_a_logout_a_closed_terminal_or_ctrl_c_end_it_as_close_does(self):
        # However the program is told to end, the port is let go and its lock file removed: a
        # logout, a closed terminal, Ctrl-C and Ctrl-\\ while the port is held, Ctrl-\\ before
        # a Connect and while one is held up at an unwritten lock file (a tool that has made its
        # file and not yet written its pid), and the other signals sent to end a program.
        cases = [(name, "held") for name in ("SIGTERM", "SIGHUP", "SIGINT", "SIGQUIT",
                                             "SIGUSR1", "SIGUSR2", "SIGALRM")]
        cases += [("SIGQUIT", "before Connect"), ("SIGQUIT", "during Connect")]
        for name, when in cases:
            with self.subTest(signal=name, when=when):
                if when == "during Connect" and not os.access("/var/lock", os.W_OK):
                    self.skipTest("/var/lock cannot be written here")
                program = self.start()
                device = os.path.realpath(self.ups.device)
                lock = "/run/lock/LCK.." + os.path.relpath(device, "/dev").replace("/", "_")
                self.addCleanup(zolta_drive.remove_if_left_by, lock, program.process)
                if when == "during Connect":
                    open(lock, "wb").close()
                    self.addCleanup(lambda path=lock: os.path.lexists(path) and os.unlink(path))
                    program.click_button("Connect to UPS")
                    wait_until(lambda: zolta_drive.descriptors_on(program.process.pid, lock),
                               what="the program reading the unwritten lock file")
                elif when == "held":
                    program.connect_and_pass_check()
                    self.assertTrue(os.path.exists(lock))
                program.process.send_signal(getattr(signal, name))
                self.assertEqual(program.wait_exit(), 0)
                if when == "during Connect":
                    self.assertEqual(os.path.getsize(lock), 0)  # never taken over
                else:
                    self.assertFalse(os.path.exists(lock))
                self.assertFalse(zolta_drive.is_exclusive(device))
                zolta_drive.lock_device(self.ups.device)
                self.assertEqual(self.ups.received_bytes(), b"")

    def test_closing_with_a_save_pending_sends_nothing(self):
        program = self.start()
        program.connect_and_pass_check()
        # The close comes right behind the click, well before the save's tick.
        program.close_window(click_first="Save to Dry-Contact")
        self.assertEqual(program.wait_exit(), 0)
        time.sleep(TICK_SECONDS)  # past the moment the save would have gone out
        self.assertEqual(self.ups.received_bytes(), b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
