"""The whole job without hardware, on a virtual display: Connect, Save, and what the simulated
UPS received. Started by `./scripts/run --demo` on a machine with no display."""

import os
import sys
import time

import zolta_drive
from zolta_drive import wait_until


def main():
    screenshot = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "setzolta2dry-demo.png")
    desktop = zolta_drive.Desktop()
    ups = zolta_drive.SimulatedUps()
    program = None
    try:
        print(f"Simulated UPS on {ups.device}; port 1 points at it.")
        program = zolta_drive.Program(desktop, ups.device)
        print('Pressing "Connect to UPS" ...')
        program.connect_and_pass_check()
        print('Link check passed: "Save to Dry-Contact" is enabled. Pressing it ...')
        program.click_button("Save to Dry-Contact")
        wait_until(lambda: program.status_text() == zolta_drive.SAVED_STATUS, what="the save")
        time.sleep(0.2)  # 14 bytes at 4800 baud take about 30 ms on a real line
        desktop.screenshot(screenshot, program.window_id())
        print(f"Status bar: {program.status_text()!r}")
        program.close_window()
        program.wait_exit()
    finally:
        if program:
            program.kill()
        transcript = ups.stop()
        desktop.close()
    print("\nWhat the simulated UPS received:")
    for line in transcript.splitlines()[1:]:
        print("  " + line)
    print(f"\nScreenshot of the window after the save: {screenshot}")


if __name__ == "__main__":
    main()
