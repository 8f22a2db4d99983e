"""The guest's side of the real-driver stage: runs setzolta2dry-cli on the virtual machine's own
16550 (/dev/ttyS0, the 8250 driver) and on an FTDI adapter plugged in through QMP
(/dev/ttyUSB0, ftdi_sio), and reports each run on the console as one line "@@ result JSON".
Lines starting "@@ " ask the host for something ("@@ plug", "@@ pull", "@@ mark"); the host
watches the UPSes at the far ends and the hardware's own traces. Run in the guest, never on a
real machine."""

import json
import os
import subprocess
import sys
import threading
import time

results = sys.argv[1]
with open(os.path.join(results, "config.json")) as file:
    config = json.load(file)
CONSOLE = config["console"]


def say(*words):
    print("@@", *words, flush=True)


def wait_for(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return False


def wait_for_node_to_go(timeout):
    """Whether the adapter's node went within timeout seconds, looked at every 2 ms."""
    end = time.monotonic() + timeout
    while os.path.exists("/dev/ttyUSB0"):
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True


def mark(name):
    """Has the host note what each UPS has received so far, and waits until it has."""
    say("mark", name)
    wait_for(lambda: os.path.exists(os.path.join(results, f"mark-{name}")), 30)


def run(name, arguments, pull_when_connected=False):
    """One save; the time from its last line to its end, and where the adapter is pulled after
    Connect, the times from Connect to the adapter's node going and from then to the end."""
    started = time.monotonic()
    program = subprocess.Popen([CONSOLE, "--yes", *arguments], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines, last_line_at, connected_at, gone_at = [], None, None, []

    def watch_node():
        if wait_for_node_to_go(10):
            gone_at.append(time.monotonic())

    watcher = threading.Thread(target=watch_node, daemon=True)
    for line in program.stdout:
        lines.append(line.rstrip("\n"))
        last_line_at = time.monotonic()
        if pull_when_connected and line.startswith("Connected"):
            connected_at = last_line_at
            say("pull")
            watcher.start()
    errors = program.stderr.read()
    status = program.wait()
    ended = time.monotonic()
    if connected_at is not None:
        watcher.join()

    def ms(since, until=ended):
        return None if since is None else (until - since) * 1000
    gone = gone_at[0] if gone_at else None
    say("result", json.dumps({
        "name": name, "status": status, "output": lines, "errors": errors.splitlines(),
        "seconds": ended - started, "end_after_last_line_ms": ms(last_line_at),
        "gone_after_connect_ms": ms(connected_at, gone) if gone else None,
        "end_after_gone_ms": ms(gone)}))


def main():
    # The harness's own clock readings must not wait behind the busy program: it runs ahead of
    # it (the guest is ours, and this runs as its root).
    os.nice(-10)
    say("ready")
    # The UART alone: port 1 is /dev/ttyS0.
    run("uart", [])
    # An adapter plugged in: port 1 is the adapter, over the UART.
    say("plug")
    if not wait_for(lambda: os.path.exists("/dev/ttyUSB0"), 60):
        say("result", json.dumps({"name": "adapter", "status": None, "errors": ["no ttyUSB0"]}))
        return
    run("adapter", [])
    # The adapter pulled after Connect: never a passed check.
    run("pulled", [], pull_when_connected=True)
    wait_for(lambda: not os.path.exists("/dev/ttyUSB0"), 30)
    # The same on an idle processor and on a busy one (one ordinary program that never stops),
    # in turns, so that each pair meets the host's processor in the same mood.
    for attempt in range(1, 4):
        run(f"quiet {attempt}", ["--port", "/dev/ttyS0"])
        busy = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
        try:
            run(f"busy {attempt}", ["--port", "/dev/ttyS0"])
        finally:
            busy.kill()
            busy.wait()
    # Another program puts the UART back into the kernel's default mode (cooked, echo on), then
    # the program opens it.
    mark("cooking")
    subprocess.run(["busybox", "stty", "-F", "/dev/ttyS0", "sane", "9600", "cs8", "-parenb",
                    "-cstopb", "clocal", "hupcl", "echo", "icanon", "icrnl", "opost", "onlcr"],
                   check=True)
    line = subprocess.run(["busybox", "stty", "-F", "/dev/ttyS0", "-a"], capture_output=True,
                          text=True, check=True).stdout
    say("result", json.dumps({"name": "stty", "line": line.split()}))
    mark("cooked")
    run("cooked", ["--port", "/dev/ttyS0"])
    say("done")


main()
