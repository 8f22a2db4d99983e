"""The real program when the line or the user misbehaves: a pulled cable, a busy port, a flood of
garbage, a hasty user. Each case checks that the UPS received exactly the bytes of the saves
that were asked for, and prints the figures it measured."""

import fcntl
import os
import statistics
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import zolta_drive  # noqa: E402
from zolta_drive import SAVE_BYTES, TICK_SECONDS, wait_until  # noqa: E402

CLOSED_PORT = "ie_NOpen - device not open."
CANNOT_OPEN = "Cannot initialize COM port"
# How many reads of the window the flood test times, on a quiet line and in the flood, and in
# how many looks at the window a click made in the flood must be seen.
WINDOW_READS = 7
CLICK_LOOKS = 5


def report(figure):
    print(f"    figure: {figure}", file=sys.stderr)


class Reliability(zolta_drive.DesktopTestCase):
    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        report(f"close requests that needed a follow-up X event: {zolta_drive.Program.nudges}")

    def start_ups(self, **options):
        ups = zolta_drive.SimulatedUps(control=True, **options)
        self.addCleanup(ups.stop)
        return ups

    def start_program(self, device):
        program = zolta_drive.Program(self.desktop, device)
        self.addCleanup(program.kill)
        return program

    def boxes(self, program):
        return [name for name in program.top_level_names() if name != zolta_drive.CAPTION]

    def answer_box(self, program, caption, text):
        """Waits for exactly one box, checks it and presses its OK button."""
        box = wait_until(lambda: program.top_level(caption), what=f"the box {text!r}")
        self.assertEqual(program.box_text(box), text)
        self.assertEqual(self.boxes(program), [caption])
        program.click_button("OK", box)
        wait_until(lambda: not self.boxes(program), what="the box to close")

    def assert_idle(self, program, seconds=2.0):
        before = program.cpu_seconds()
        time.sleep(seconds)  # sampling CPU time over a stretch of idleness
        used = program.cpu_seconds() - before
        report(f"CPU over {seconds:.0f} s idle after the event: {used * 1000:.0f} ms")
        self.assertLess(used, 0.1)

    # --- a pulled cable ------------------------------------------------------------------

    def test_pulled_cable_while_idle_then_recovery(self):
        ups = self.start_ups()
        program = self.start_program(ups.device)
        program.connect_and_pass_check()
        held = program.open_devices()
        self.assertTrue(held)
        ups.hang_up()
        wait_until(lambda: not program.open_devices(held[0]), what="the port to close")
        self.assert_idle(program)
        self.assertEqual(self.boxes(program), [])

        program.click_button("Save to Dry-Contact")
        self.answer_box(program, "SetZolta2Dry", CLOSED_PORT)
        program.click_button("Connect to UPS")
        self.answer_box(program, "Error", CANNOT_OPEN)

        ups.plug()
        program.connect_and_pass_check()
        self.assertEqual(self.boxes(program), [])
        program.click_button("Save to Dry-Contact")
        wait_until(lambda: program.status_text() == zolta_drive.SAVED_STATUS, what="the save")
        wait_until(lambda: "stored: dry-contact mode; takes effect after the UPS is powered off "
                           "and on" in ups.lines, what="the UPS to store it")
        self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_pulled_cable_while_a_check_is_pending(self):
        ups = self.start_ups()
        program = self.start_program(ups.device)
        program.click_button("Connect to UPS")
        held = program.wait_port_open()
        ups.hang_up()
        wait_until(lambda: not program.open_devices(held[0]), what="the port to close")
        # Said at once; the check then runs and does not pass.
        self.assertEqual(program.status_text(), zolta_drive.DEVICE_LOST_STATUS)
        self.assertEqual(program.wait_for_checks(1), ["failed"])
        self.assertFalse(program.button_enabled("Save to Dry-Contact"))
        self.assert_idle(program)
        self.assertEqual(self.boxes(program), [])
        self.assertEqual(ups.received_bytes(), b"")

    def test_pulled_cable_while_a_save_is_pending(self):
        ups = self.start_ups()
        program = self.start_program(ups.device)
        program.connect_and_pass_check()
        program.click_button("Save to Dry-Contact")
        # At once, well before the save's tick; whether the click or the loss comes first, the
        # save finds the port closed.
        ups.hang_up()
        self.answer_box(program, "SetZolta2Dry", CLOSED_PORT)
        self.assertEqual(program.status_text(), zolta_drive.NOTHING_SENT_STATUS)
        self.assert_idle(program, 1.5)
        self.assertEqual(self.boxes(program), [])  # reported once, not every tick
        self.assertEqual(ups.received_bytes(), b"")

    # --- a busy port ---------------------------------------------------------------------

    def test_a_second_copy_cannot_take_the_port(self):
        ups = self.start_ups()
        holder = self.start_program(ups.device)
        holder.connect_and_pass_check()
        second = self.start_program(ups.device)
        second.click_button("Connect to UPS")
        self.answer_box(second, "Error", CANNOT_OPEN)
        second.close_window()
        self.assertEqual(second.wait_exit(), 0)

        with self.assertRaises(BlockingIOError):  # other tools are refused in turn
            zolta_drive.lock_device(ups.device)
        holder.click_button("Save to Dry-Contact")
        wait_until(lambda: "received: R38=8007" in ups.lines, what="the save")
        self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_a_port_locked_by_another_tool_is_left_alone(self):
        ups = self.start_ups()
        tool = os.open(ups.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, tool)
        fcntl.flock(tool, fcntl.LOCK_EX | fcntl.LOCK_NB)
        speed_before = termios.tcgetattr(tool)[4]
        program = self.start_program(ups.device)
        program.click_button("Connect to UPS")
        self.answer_box(program, "Error", CANNOT_OPEN)
        self.assertEqual(termios.tcgetattr(tool)[4], speed_before)  # line not reconfigured
        self.assertEqual(program.open_devices(), [])
        self.assertEqual(ups.received_bytes(), b"")

    # --- a flood of garbage --------------------------------------------------------------

    def test_a_flood_neither_crashes_nor_blocks_and_a_save_still_goes_out_whole(self):
        ups = self.start_ups()
        program = self.start_program(ups.device)
        program.connect_and_pass_check()
        memory_before = program.peak_memory_kib()

        save = program.button("Save to Dry-Contact")

        def save_enabled():
            save.clear_cache()
            return save.get_state_set().contains(program.atspi.StateType.ENABLED)

        def read_times():
            """How long each of a few reads of the status bar takes, in seconds: each is a walk
            of the window through the accessibility bus, some thirty round trips through the
            program's event loop."""
            times = []
            for _ in range(WINDOW_READS):
                asked = time.monotonic()
                program.status_text()
                times.append(time.monotonic() - asked)
            return times

        # The reference: the same reads on a quiet line, on this machine, just now.
        quiet_reads = read_times()
        # The flood goes on until it is calmed, so a program that blocked on it would answer
        # nothing: every answer below comes in the middle of it.
        started = time.monotonic()
        ups.flood()
        program.click(save)
        clicked = time.monotonic()
        # By then the X server has handed the click over: a window that takes it between reads
        # of the line shows it at the first look or so, however busy the machine; one that
        # answers the bus but leaves its input waiting does not.
        looks = next((look for look in range(1, CLICK_LOOKS + 1) if not save_enabled()), None)
        answered = time.monotonic() - clicked
        self.assertIsNotNone(looks, f"the click is not seen in {CLICK_LOOKS} looks at the window")
        # The save clicked during the flood goes out at its tick; a Connect before that would
        # turn it into a link check.
        wait_until(lambda: "received: R38=8007" in ups.lines, what="the save made in the flood")
        flood_reads = read_times()
        flood_bytes = ups.calm()
        seconds = time.monotonic() - started
        memory_after = program.peak_memory_kib()
        quiet_ms = statistics.median(quiet_reads) * 1000
        flood_ms = statistics.median(flood_reads) * 1000
        report(f"flood of {flood_bytes >> 20} MiB taken in {seconds:.2f} s "
               f"({flood_bytes / seconds / 1e6:.1f} MB/s); click seen answered at look {looks}, "
               f"{answered * 1000:.0f} ms; a read of the window took {flood_ms:.0f} ms in the "
               f"flood against {quiet_ms:.0f} ms on the quiet line (median of {WINDOW_READS}); "
               f"peak memory {memory_before} -> {memory_after} KiB")
        # The flood's own work slows the program down beside other work: 3 to 7 times here with
        # four to eight busy loops on two cores. A window that waits 250 ms at each read of the
        # line takes some 1,300 times as long (the benchmark gives the window's own figures).
        self.assertLess(flood_ms, 40 * quiet_ms)
        self.assertLess(memory_after - memory_before, 16 * 1024)

        program.connect_and_pass_check()
        program.click_button("Save to Dry-Contact")
        wait_until(lambda: ups.lines.count("received: R38=8007") == 2, what="the second save")
        self.assertEqual(ups.received_bytes(), SAVE_BYTES * 2)

    # --- a hasty user --------------------------------------------------------------------

    def test_rapid_clicks_save_once(self):
        ups = self.start_ups()
        program = self.start_program(ups.device)
        connect = program.button("Connect to UPS")
        save = program.button("Save to Dry-Contact")
        for button in (connect, save):
            extents = button.get_extents(program.atspi.CoordType.SCREEN)
            subprocess.run(["xdotool", "mousemove", str(extents.x + 20), str(extents.y + 10)],
                           check=True)
            subprocess.run(["xdotool", "click", "--repeat", "25", "--delay", "15", "1"],
                           check=True)
            if button is connect:
                wait_until(lambda: program.button_enabled("Save to Dry-Contact"),
                           what="a passing check")
        wait_until(lambda: "received: R38=8007" in ups.lines, what="the save")
        time.sleep(TICK_SECONDS + 0.3)  # room for a second save, which must not come
        self.assertEqual(self.boxes(program), [])
        self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_a_double_press_on_save_still_saves(self):
        # Save disables itself at the first press; the second, 150 ms later, must not reach
        # Connect, which would turn the pending save into a link check.
        for key in ("space", "Return"):
            with self.subTest(key=key):
                ups = self.start_ups()
                program = self.start_program(ups.device)
                program.connect_and_pass_check()
                subprocess.run(["xdotool", "windowfocus", "--sync", str(program.window_id())],
                               check=True)
                subprocess.run(["xdotool", "key", "Tab"], check=True)  # from Connect to Save
                subprocess.run(["xdotool", "key", "--delay", "150", key, key], check=True)
                wait_until(lambda: "received: R38=8007" in ups.lines, what="the save")
                wait_until(lambda: program.status_text() == zolta_drive.SAVED_STATUS,
                           what="the saved status")
                self.assertEqual(self.boxes(program), [])
                program.close_window()
                self.assertEqual(program.wait_exit(), 0)
                self.assertEqual(ups.received_bytes(), SAVE_BYTES)

    def test_held_keys_open_the_port_but_send_nothing(self):
        ups = self.start_ups()
        program = self.start_program(ups.device)
        window = program.window_id()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
        for key in ("space", "Return"):
            subprocess.run(["xdotool", "keydown", key], check=True)
            time.sleep(1.0)  # held down long enough to repeat
            subprocess.run(["xdotool", "keyup", key], check=True)
        program.wait_port_open()
        program.wait_for_checks(1)
        time.sleep(TICK_SECONDS + 0.3)  # room for a save, which must not come
        self.assertEqual(self.boxes(program), [])
        program.close_window()
        self.assertEqual(program.wait_exit(), 0)
        zolta_drive.lock_device(ups.device)
        self.assertEqual(ups.received_bytes(), b"")

    def test_closing_while_an_error_box_is_open(self):
        program = self.start_program("/nonexistent/zolta-port")
        program.click_button("Connect to UPS")
        wait_until(lambda: program.top_level("Error"), what="the error box")
        program.close_window()  # the window takes no input while the box is open
        time.sleep(0.3)
        self.assertIsNone(program.process.poll())
        self.assertEqual(self.boxes(program), ["Error"])
        program.close_window("Error")  # the box's own close box closes it like OK
        wait_until(lambda: not self.boxes(program), what="the box to close")
        program.close_window()
        self.assertEqual(program.wait_exit(), 0)

    @unittest.skipUnless(os.access("/var/lock", os.W_OK), "/var/lock cannot be written here")
    def test_the_close_box_ends_a_connect_under_way_at_once(self):
        # An empty file at the port's own lock path (a tool that has made its lock file and not
        # yet written its pid) holds the Connect up for a second while it is read again. The
        # close box, pressed meanwhile, ends the program there: the file is never judged stale
        # and taken over, the port is never opened, and nothing of the program's is left.
        ups = self.start_ups()
        name = "LCK.." + os.path.relpath(os.path.realpath(ups.device), "/dev").replace("/", "_")
        unwritten = f"/run/lock/{name}"
        open(unwritten, "wb").close()
        self.addCleanup(lambda: os.path.lexists(unwritten) and os.unlink(unwritten))
        planted = os.lstat(unwritten)
        program = self.start_program(ups.device)
        self.addCleanup(zolta_drive.remove_if_left_by, unwritten, program.process)
        program.click_button("Connect to UPS")
        wait_until(lambda: zolta_drive.descriptors_on(program.process.pid, unwritten),
                   what="the program reading the unwritten lock file")
        program.close_window()
        self.assertEqual(program.wait_exit(), 0)
        self.assertTrue(os.path.lexists(unwritten), "the unwritten file was taken over")
        after = os.lstat(unwritten)
        self.assertEqual((after.st_ino, after.st_size), (planted.st_ino, 0))
        self.assertEqual(zolta_drive.lock_folder_entries(name), [name])
        self.assertFalse(zolta_drive.is_exclusive(ups.device))
        self.assertEqual(ups.received_bytes(), b"")

    def test_closing_with_a_check_pending_or_during_a_flood(self):
        for flood in (False, True):
            with self.subTest(flood=flood):
                ups = self.start_ups()
                program = self.start_program(ups.device)
                program.click_button("Connect to UPS")
                if flood:
                    # Into a line the program has set: until then the kernel would echo it.
                    program.wait_port_open()
                    ups.flood()  # goes on until the end: the program leaves in the middle of it
                program.close_window()
                asked = time.monotonic()
                self.assertEqual(program.wait_exit(), 0)
                report(f"exit {'during a flood' if flood else 'with a check pending'} took "
                       f"{(time.monotonic() - asked) * 1000:.0f} ms")
                zolta_drive.lock_device(ups.device)
                self.assertEqual(ups.received_bytes(), b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
