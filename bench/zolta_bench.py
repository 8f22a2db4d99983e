"""Benchmarks of the real SetZolta2Dry (a release build) beside an empty Qt window of the same
size, on a private Xvfb. Everything is measured from outside the program: paints through the X
Damage extension, input through XTest, the line through a pseudo-terminal the harness owns, and
CPU, wake-ups and memory through /proc. Prints a table and writes it to a Markdown file.

    zolta_bench.py BIN_DIR OUT.md [--quick]
"""

import dataclasses
import os
import resource
import select
import statistics
import subprocess
import sys
import threading
import time

from Xlib import X, XK, display
from Xlib.ext import damage, xtest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import zolta_drive  # noqa: E402  (the display, child and /proc helpers shared with the tests)

TICK_MS = zolta_drive.TICK_SECONDS * 1000


@dataclasses.dataclass(frozen=True)
class RunPlan:
    """How much each measurement does: a full run, or a quick look."""
    startup_runs: int
    idle_seconds: int
    timing_runs: int
    flood_mib: int


FULL = RunPlan(startup_runs=15, idle_seconds=10, timing_runs=50, flood_mib=64)
QUICK = RunPlan(startup_runs=5, idle_seconds=3, timing_runs=15, flood_mib=16)
CONNECT = (56 + 153 // 2, 292 + 33 // 2)  # button centres in window coordinates
SAVE = (303 + 154 // 2, 292 + 33 // 2)
SAVE_RECT = (303, 292, 154, 33)


def now_ms():
    return time.monotonic_ns() / 1e6


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


class Screen:
    """A private Xvfb and a connection that sees every map and every paint on it."""

    def __init__(self):
        self.runtime_dir = zolta_drive.RuntimeDir()
        self.server, self.name = zolta_drive.start_xvfb()
        self.x = display.Display(self.name)
        self.root = self.x.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.damage_query_version()
        self.damage = self.root.damage_create(damage.DamageReportRawRectangles)
        self.damage_event = self.x.extension_event.DamageNotify
        self.x.sync()

    def close(self):
        self.x.close()
        self.server.terminate()
        self.server.wait()
        self.runtime_dir.close()

    def drain(self):
        while self.x.pending_events():
            self.x.next_event()

    def next_event(self, timeout_s):
        """The next X event, waiting on the connection; None on timeout."""
        if not self.x.pending_events():
            ready, _, _ = select.select([self.x.fileno()], [], [], timeout_s)
            if not ready and not self.x.pending_events():
                return None
        return self.x.next_event()

    def wait_for(self, predicate, timeout_s=10.0):
        """Returns (event, arrival in ms) of the first event that satisfies predicate."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            event = self.next_event(deadline - time.monotonic())
            if event is not None and predicate(event):
                return event, now_ms()
        raise TimeoutError("no such X event")

    def is_paint_in(self, rect):
        x, y, w, h = rect

        def predicate(event):
            if event.type != self.damage_event:
                return False
            a = event.area
            return a.x < x + w and x < a.x + a.width and a.y < y + h and y < a.y + a.height
        return predicate

    def key(self, name):
        code = self.x.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(self.x, X.KeyPress, code)
        self.x.flush()
        pressed = now_ms()
        xtest.fake_input(self.x, X.KeyRelease, code)
        self.x.flush()
        return pressed

    def pointer(self, x, y):
        xtest.fake_input(self.x, X.MotionNotify, x=x, y=y)
        self.x.flush()
        return now_ms()

    def click(self, x, y):
        self.pointer(x, y)
        xtest.fake_input(self.x, X.ButtonPress, 1)
        xtest.fake_input(self.x, X.ButtonRelease, 1)
        self.x.flush()


class Launched:
    """A program started on the screen; knows when and where its window first painted."""

    def __init__(self, screen, command, env=None):
        screen.drain()
        self.started = now_ms()
        self.process = zolta_drive.start_child(
            command, env=dict(os.environ, DISPLAY=screen.name, **(env or {})))
        try:
            self._wait_for_first_paint(screen)
        except BaseException:
            self.stop()
            raise
        self.pid = self.process.pid

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _wait_for_first_paint(self, screen):
        mapped, _ = screen.wait_for(lambda e: e.type == X.MapNotify)
        self.window = mapped.window
        geometry = self.window.get_geometry()
        origin = self.window.translate_coords(screen.root, 0, 0)
        self.origin = (-origin.x, -origin.y)
        self.rect = (self.origin[0], self.origin[1], geometry.width, geometry.height)
        _, self.first_paint = screen.wait_for(screen.is_paint_in(self.rect))
        self.startup_ms = self.first_paint - self.started

    def at(self, point):
        return self.origin[0] + point[0], self.origin[1] + point[1]

    def cpu_s(self):
        return zolta_drive.process_cpu_seconds(self.pid)

    def wakeups(self):
        total = 0
        for task in os.listdir(f"/proc/{self.pid}/task"):
            with open(f"/proc/{self.pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt")):
                        total += int(line.split()[1])
        return total

    def peak_rss_kib(self):
        return zolta_drive.process_peak_memory_kib(self.pid)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class Line:
    """The far end of port 1: a pseudo-terminal the harness owns."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)  # the program refuses a port that another process holds open
        os.set_blocking(self.master, False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def read_burst(self, expected, timeout_s=5.0):
        """Waits for the first byte; returns (first arrival ms, last arrival ms, bytes)."""
        received = b""
        first = last = None
        deadline = time.monotonic() + timeout_s
        while len(received) < expected and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], deadline - time.monotonic())
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the program has the port closed: nothing to read yet
                    time.sleep(0.001)
                    continue
                last = now_ms()
                first = first or last
                received += chunk
        return first, last, received

    def discard(self):
        try:
            while os.read(self.master, 4096):
                pass
        except OSError:  # nothing waiting, or the program has the port closed
            pass

    def close(self):
        os.close(self.master)


def measure_startup(screen, program, minimal, runs):
    rows = {"program": [], "minimal": []}
    memory = {"program": [], "minimal": []}
    for _ in range(runs):  # interleaved, so both see the same machine
        for name, command, env in (("program", [program], {"ZOLTA_COM1": "/nonexistent"}),
                                   ("minimal", [minimal], {})):
            with Launched(screen, command, env) as launched:
                time.sleep(0.3)
                rows[name].append(launched.startup_ms)
                memory[name].append(launched.peak_rss_kib())
    return rows, memory


def measure_idle(screen, program, minimal, seconds):
    results = {}
    with Line() as line, Launched(screen, [program], {"ZOLTA_COM1": line.path}) as app, \
            Launched(screen, [minimal]) as floor:
        _measure_idle(screen, app, floor, seconds, results)
    return results


def _measure_idle(screen, app, floor, seconds, results):
    def sample(target, label):
        time.sleep(1.0)  # let the last action finish
        cpu, wakes = target.cpu_s(), target.wakeups()
        time.sleep(seconds)  # the idle stretch being measured
        results[label] = (target.cpu_s() - cpu, target.wakeups() - wakes)

    sample(floor, "minimal window")
    sample(app, "before any Connect")
    screen.click(*app.at(CONNECT))
    sample(app, "after a check")
    screen.click(*app.at(SAVE))
    sample(app, "after a save")


def measure_timing(screen, program, runs):
    with Line() as line, Launched(screen, [program], {"ZOLTA_COM1": line.path}) as app:
        return _measure_timing(screen, line, app, runs)


def _measure_timing(screen, line, app, runs):
    app.window.set_input_focus(X.RevertToParent, X.CurrentTime)
    screen.x.sync()
    time.sleep(0.5)
    save_rect = (app.origin[0] + SAVE_RECT[0], app.origin[1] + SAVE_RECT[1]) + SAVE_RECT[2:]
    check_errors, save_errors, bursts = [], [], []
    for _ in range(runs):
        screen.drain()
        pressed = screen.key("Return")  # focus is on Connect
        time.sleep(0.05)
        os.write(line.master, b"#")  # a talking UPS: every check passes
        _, enabled = screen.wait_for(screen.is_paint_in(save_rect))
        check_errors.append(enabled - pressed - TICK_MS)
        screen.key("Tab")
        time.sleep(0.1)
        line.discard()
        pressed = screen.key("Return")  # focus is on Save
        first, last, received = line.read_burst(14)
        assert received == zolta_drive.SAVE_BYTES, received
        save_errors.append(first - pressed - TICK_MS)
        bursts.append(last - first)
        # Save disabled itself and left the focus on the window; Tab goes on to Connect.
        time.sleep(0.15)
        screen.key("Tab")
        time.sleep(0.05)
    return check_errors, save_errors, bursts


class DescriptorLoad:
    """A busy desktop for the holder search: processes holding many descriptors (each child a
    sleep that inherits its share of /dev/null descriptors), this user's or, with user, that
    user's. Ended on exit."""

    def __init__(self, processes, descriptors, user=None):
        self.processes = processes
        self.per_process = descriptors // processes
        self.identity = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.children = []

    def __enter__(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = self.per_process + 256  # room for what the harness has open already
        if soft < needed:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, max(hard, needed)))
        held = [os.open(os.devnull, os.O_RDONLY) for _ in range(self.per_process)]
        try:
            for _ in range(self.processes):
                self.children.append(zolta_drive.start_child(
                    ["sleep", "3600"], pass_fds=held, stdout=subprocess.DEVNULL,
                    **self.identity))
        except BaseException:
            self.__exit__()
            raise
        finally:
            for handle in held:
                os.close(handle)
        return self

    def __exit__(self, *exc):
        for child in self.children:
            child.kill()
        for child in self.children:
            child.wait()


def walk_proc():
    """The least any search for holders must do: read the target of every descriptor of every
    process. Returns (ms taken, descriptors read)."""
    started = now_ms()
    read = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        folder = f"/proc/{pid}/fd"
        try:
            entries = os.listdir(folder)
        except OSError:  # ended, or not ours to read
            continue
        for entry in entries:
            try:
                os.readlink(f"{folder}/{entry}")
                read += 1
            except OSError:  # closed since the listing
                continue
    return now_ms() - started, read


def measure_loaded_connect(screen, program, runs, load):
    """Connect key to Save enabled on a quiet machine and beside load (a DescriptorLoad),
    interleaved a few runs at a time so both see the same machine, with a bare walk of /proc
    beside each load. Returns quiet and loaded errors vs the tick, walks as (ms, descriptors),
    and how many loaded Connects never enabled Save."""
    quiet, loaded, walks, failed = [], [], [], 0
    for _ in range(3):
        quiet.extend(measure_timing(screen, program, runs // 3)[0])
        with load():
            walks.append(walk_proc())
            try:
                loaded.extend(measure_timing(screen, program, runs // 3)[0])
            except TimeoutError:  # Save never enabled: the check did not pass
                failed += 1
    return quiet, loaded, walks, failed


def measure_reception(screen, program, megabytes):
    with Line() as line, Launched(screen, [program], {"ZOLTA_COM1": line.path}) as app:
        return _measure_reception(screen, line, app, megabytes)


def _measure_reception(screen, line, app, megabytes):
    screen.click(*app.at(CONNECT))
    time.sleep(0.8)
    total = megabytes * 1024 * 1024
    chunk = bytes(range(256)) * 256
    done = {}

    def flood():
        sent = 0
        started = now_ms()
        while sent < total:
            select.select([], [line.master], [])
            try:
                sent += os.write(line.master, chunk[: min(len(chunk), total - sent)])
            except BlockingIOError:
                continue
        done["ms"] = now_ms() - started

    writer = threading.Thread(target=flood, daemon=True)
    writer.start()
    latencies = []
    inside = app.at(CONNECT)
    outside = app.at((CONNECT[0], 200))
    connect_rect = (app.origin[0] + 56, app.origin[1] + 292, 153, 33)
    while writer.is_alive():
        # Moving the pointer onto or off the button makes it repaint its hover look.
        screen.drain()
        moved = screen.pointer(*(outside if len(latencies) % 2 == 0 else inside))
        try:
            _, painted = screen.wait_for(screen.is_paint_in(connect_rect), 5.0)
        except TimeoutError:
            break
        latencies.append(painted - moved)
        time.sleep(0.05)
    writer.join()
    return total / (done["ms"] / 1000.0) / 1e6, latencies


def main():
    bin_dir, out_path = sys.argv[1], sys.argv[2]
    plan = QUICK if "--quick" in sys.argv else FULL
    program = os.path.join(bin_dir, "SetZolta2Dry")
    minimal = os.path.join(bin_dir, "zolta-bench-minimal")
    screen = Screen()
    rows = []

    def row(figure, value, goal, met):
        verdict = "skipped" if met is None else "met" if met else "MISSED"
        rows.append((figure, value, goal, verdict))
        print(f"{figure:<52} {value:<34} {goal:<30} {rows[-1][3]}", flush=True)

    try:
        startup, memory = measure_startup(screen, program, minimal, plan.startup_runs)
        p, m = statistics.median(startup["program"]), statistics.median(startup["minimal"])
        spread = lambda xs: f"{min(xs):.0f}-{max(xs):.0f}"  # noqa: E731
        row("Start-up to first paint, median (range), ms",
            f"{p:.0f} ({spread(startup['program'])}) vs {m:.0f} ({spread(startup['minimal'])})",
            "<= 1.10 x minimal", p <= 1.10 * m)
        row("  ratio to the minimal window", f"{p / m:.2f}", "<= 1.10", p <= 1.10 * m)
        pm, mm = statistics.median(memory["program"]), statistics.median(memory["minimal"])
        row("Peak resident memory after start-up, KiB", f"{pm:.0f} vs {mm:.0f} ({pm / mm:.2f}x)",
            "<= 1.10 x minimal", pm <= 1.10 * mm)

        idle = measure_idle(screen, program, minimal, plan.idle_seconds)
        floor_cpu, floor_wakes = idle["minimal window"]
        for label in ("minimal window", "before any Connect", "after a check", "after a save"):
            cpu, wakes = idle[label]
            row(f"Idle {plan.idle_seconds} s {label}: CPU ms, wake-ups",
                f"{cpu * 1000:.0f} ms, {wakes}", "as the minimal window",
                cpu <= floor_cpu + 0.02 and wakes <= floor_wakes + 10)

        checks, saves, bursts = measure_timing(screen, program, plan.timing_runs)
        for label, errors in (("Connect key to Save enabled", checks),
                              ("Save key to first byte at the peer", saves)):
            med, p99 = statistics.median(errors), percentile(errors, 0.99)
            row(f"{label}: error vs 500 ms, median / p99", f"{med:+.1f} / {p99:+.1f} ms",
                "median within ±2 ms, p99 within ±10 ms", abs(med) <= 2 and abs(p99) <= 10)
        row("Both command lines in one burst: first to last byte",
            f"max {max(bursts):.1f} ms over {len(bursts)} saves", "one write",
            max(bursts) < 5)

        quiet, loaded, walks, _ = measure_loaded_connect(
            screen, program, plan.timing_runs, lambda: DescriptorLoad(300, 15000))
        extra = statistics.median(loaded) - statistics.median(quiet)
        walk_ms, walked = statistics.median(walk[0] for walk in walks), walks[0][1]
        row("Connect key to Save enabled beside 300 processes with 15,000 descriptors",
            f"median {extra:+.1f} ms against quiet (max {max(loaded) + TICK_MS:.0f} ms); "
            f"bare walk of /proc ({walked} descriptors) {walk_ms:.0f} ms, "
            f"extra {extra / walk_ms:.2f} x the walk", "median <= 100 ms more than quiet", extra <= 100)

        figure = "Connect beside 20 processes of nobody's with 200,000 descriptors, as root"
        goal = "Save enabled, within the 10 s search limit"
        if os.geteuid() != 0:
            row(figure, "not measured: only root can start nobody's processes", goal, None)
        else:
            quiet, loaded, walks, failed = measure_loaded_connect(
                screen, program, plan.timing_runs,
                lambda: DescriptorLoad(20, 200000, user=zolta_drive.NOBODY))
            walk_ms, walked = statistics.median(walk[0] for walk in walks), walks[0][1]
            slowest = max(loaded, default=float("inf")) + TICK_MS
            median = statistics.median(loaded) + TICK_MS if loaded else float("inf")
            row(figure, f"median {median:.0f} ms, max {slowest:.0f} ms "
                f"(quiet {statistics.median(quiet) + TICK_MS:.0f} ms), {failed} of 3 "
                f"stretches failed; bare walk of /proc ({walked} descriptors) {walk_ms:.0f} ms",
                goal, failed == 0 and slowest <= 10000)

        throughput, latencies = measure_reception(screen, program, plan.flood_mib)
        row("Reception under a flood, MB/s taken off the line", f"{throughput:.1f}",
            ">= 50 MB/s", throughput >= 50)
        worst = max(latencies) if latencies else float("inf")
        row("Window answers input during the flood, ms",
            f"median {statistics.median(latencies):.1f}, max {worst:.1f} "
            f"({len(latencies)} probes)" if latencies else "no answer", "<= 50 ms", worst <= 50)
    finally:
        screen.close()

    with open(out_path, "w") as out:
        out.write("| Figure | Measured | Goal | |\n|---|---|---|---|\n")
        for figure, value, goal, verdict in rows:
            out.write(f"| {figure.strip()} | {value} | {goal} | {verdict} |\n")
    print(f"\nTable written to {out_path}")


if __name__ == "__main__":
    main()
