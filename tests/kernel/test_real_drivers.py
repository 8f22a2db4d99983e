"""setzolta2dry-cli on the kernel's real serial drivers: QEMU boots Debian's own kernel with a
busybox initramfs and this machine's root read-only over virtio-9p, with an emulated 16550
(the 8250 driver) and QEMU's FTDI usb-serial adapter on xHCI (ftdi_sio), plugged and pulled
through QMP. At the far end of each, on a socket of this test, a UPS talks every 20 ms from
before the boot until the end. What the hardware saw is read from QEMU's trace of the UART's
registers and from a capture of the adapter's USB traffic.

The kernel package is fetched with apt-get download and unpacked, never installed, into the
cache folder beside the Windows toolkit. KVM is used where a guest can run on it, TCG else; a
guest that goes silent, or does not finish, is ended at its deadline."""

import atexit
import glob
import gzip
import json
import lzma
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from zolta_drive import SAVE_BYTES, TICK_SECONDS, start_child  # noqa: E402

STATUS_LINE = b"#230.0 229.5 050.0 013.6 025 00001001\r\n"
PROGRAM = "setzolta2dry-cli"
# How long a guest may say nothing (its boot included), and how long its whole run may take.
DEADLINES = {"kvm": (20, 120), "tcg": (60, 300)}
# Folders and files under the kernel's modules folder; a module may be compressed (.ko.xz), and
# one that the kernel has built in is not there.
MODULE_PARTS = ["kernel/fs/9p", "kernel/fs/netfs", "kernel/fs/fscache", "kernel/net/9p",
                "kernel/drivers/virtio", "kernel/drivers/char/virtio_console.ko*",
                "kernel/drivers/usb/core", "kernel/drivers/usb/common", "kernel/drivers/usb/host",
                "kernel/drivers/usb/serial", "modules.builtin", "modules.order"]


def work_folder():
    """A folder of the stage's own, removed when the stage ends, however it ends."""
    folder = tempfile.mkdtemp(prefix="zolta-kernel-")
    atexit.register(shutil.rmtree, folder, True)
    return folder


def kvm_device():
    """How /dev/kvm opens: ("opens", ""), ("absent", "") or ("unopenable", why)."""
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC))
        return "opens", ""
    except FileNotFoundError:
        return "absent", ""
    except OSError as error:
        return "unopenable", error.strerror


def choose_accelerator(cpuinfo, device, why=""):
    """KVM where a guest can run on it: /dev/kvm opens and the processor offers virtualisation
    (vmx or svm among its flags); a /dev/kvm without them (a container, a nested machine) boots
    no guest. TCG anywhere else. Returns the accelerator and the reason."""
    flags = set()
    for line in cpuinfo.splitlines():
        name, _, value = line.partition(":")
        if name.strip() == "flags":
            flags.update(value.split())
    extension = next((flag for flag in ("vmx", "svm") if flag in flags), None)
    if device == "absent":
        return "tcg", "there is no /dev/kvm"
    if device != "opens":
        return "tcg", f"/dev/kvm does not open ({why})"
    if not extension:
        return "tcg", "/dev/kvm opens but the processor shows neither vmx nor svm"
    return "kvm", f"/dev/kvm opens and the processor has {extension}"


def this_machines_accelerator():
    with open("/proc/cpuinfo") as file:
        accelerator, reason = choose_accelerator(file.read(), *kvm_device())
    print(f"\naccelerator: {accelerator}, as {reason}", file=sys.stderr)
    return accelerator


def cache_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "setzolta2dry", "kernel")


def debian_kernel():
    """Debian's current amd64 kernel, downloaded once and unpacked: (vmlinuz, modules folder)."""
    folder = cache_folder()
    os.makedirs(folder, exist_ok=True)
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True,
                             text=True).stdout
    names = [line.split(":", 1)[1].strip() for line in depends.splitlines()
             if line.strip().startswith("Depends: linux-image-")]
    if not names:
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                                 capture_output=True, text=True, check=True).stdout
        names = [line.split(":", 1)[1].strip() for line in depends.splitlines()
                 if line.strip().startswith("Depends: linux-image-")]
    name = names[0]
    unpacked = os.path.join(folder, name)
    if not os.path.isdir(os.path.join(unpacked, "boot")):
        packages = glob.glob(os.path.join(folder, f"{name}_*.deb"))
        if not packages:
            subprocess.run(["apt-get", "download", "-qq", name], cwd=folder, check=True,
                           stderr=subprocess.DEVNULL)
            packages = glob.glob(os.path.join(folder, f"{name}_*.deb"))
        partial = unpacked + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", packages[0], partial], check=True)
        os.rename(partial, unpacked)
    kernel = glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))[0]
    # Debian 12 keeps the modules under lib/modules, Debian 13 under usr/lib/modules.
    modules = glob.glob(os.path.join(unpacked, "lib", "modules", "*")) + glob.glob(
        os.path.join(unpacked, "usr", "lib", "modules", "*"))
    return kernel, modules[0]


def make_initramfs(work, init, modules=None):
    """busybox, the given /init and, with a modules folder, the drivers the stage needs with
    their module index."""
    root = os.path.join(work, "initramfs")
    for folder in ("bin", "proc", "sys", "dev", "host"):
        os.makedirs(os.path.join(root, folder))
    shutil.copy("/bin/busybox", os.path.join(root, "bin", "busybox"))
    shutil.copy(init, os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
    if modules:
        version = os.path.basename(modules)
        for part in MODULE_PARTS:
            for source in glob.glob(os.path.join(modules, part)):
                target = os.path.join(root, "lib", "modules", version,
                                      os.path.relpath(source, modules))
                if os.path.isdir(source):
                    shutil.copytree(source, target)
                else:
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    shutil.copy(source, target)
        # Unpacked here: the kernel refuses a compressed module handed over as it is, and says
        # so on the console, before busybox falls back to unpacking it.
        for packed in glob.glob(os.path.join(root, "lib", "modules", "**", "*.ko.xz"),
                                recursive=True):
            with lzma.open(packed) as source, open(packed[:-3], "wb") as target:
                shutil.copyfileobj(source, target)
            os.remove(packed)
        subprocess.run(["/bin/busybox", "depmod", "-b", root, version], check=True)
    files = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
    archive = subprocess.run(["/bin/busybox", "cpio", "-o", "-H", "newc"], cwd=root,
                             input=files, capture_output=True, check=True).stdout
    image = os.path.join(work, "initramfs.gz")
    with gzip.open(image, "wb", compresslevel=1) as file:
        file.write(archive)
    return image


class GuestFailure(AssertionError):
    def __init__(self, text, qemu_crashed=False):
        super().__init__(text)
        self.qemu_crashed = qemu_crashed  # QEMU ended by a signal the stage did not send


class Qemu:
    """QEMU booting the kernel with a console on virtio, which is read under two deadlines:
    signs of life (some output within `silence` seconds of the start, the boot included, and
    of each output after that) and the whole run (`overall` seconds from the start). A missed
    deadline ends QEMU at once and fails with the transcript so far and QEMU's standard error.
    QEMU is ended on every path out of the `with` block."""

    def __init__(self, work, kernel, image, accelerator, append="", options=()):
        self.transcript = []
        self.errors = os.path.join(work, "qemu-errors")
        console = os.path.join(work, "console")
        # The guest's clock runs on while the host gives QEMU's processor to something else,
        # so QEMU runs ahead of the host's other work where it may (as root).
        ahead = ["nice", "-n", "-10"] if os.geteuid() == 0 else []
        command = [
            *ahead, "qemu-system-x86_64", "-machine", f"pc,accel={accelerator}", "-m", "1024",
            "-smp", "1", "-display", "none", "-monitor", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", image,
            "-append", f"console=hvc0 quiet panic=-1 {append}",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=console,path={console},server=on,wait=off",
            "-device", "virtconsole,chardev=console", *options]
        with open(self.errors, "wb") as errors:
            self.process = start_child(command, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=errors)
        self.started = self.heard = time.monotonic()
        try:
            self.console = self.connect(console)
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()
        self.console.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def connect(self, path):
        """One of QEMU's sockets, once it listens."""
        while True:
            connection = socket.socket(socket.AF_UNIX)
            try:
                connection.connect(path)
                return connection
            except OSError:
                connection.close()
                if self.process.poll() is not None or time.monotonic() > self.started + 30:
                    raise self.failure(f"QEMU did not open {os.path.basename(path)}")
                time.sleep(0.05)

    def failure(self, reason):
        status = self.process.poll()
        self.stop()
        with open(self.errors, errors="replace") as file:
            errors = file.read()
        ending = "ended by the stage" if status is None else f"ended by itself, status {status}"
        return GuestFailure("\n".join([f"{reason} (QEMU {ending})",
                                       "--- the guest's transcript so far:", *self.transcript,
                                       "--- QEMU's standard error:", errors]),
                            qemu_crashed=status is not None and status < 0)

    def lines(self, silence, overall):
        """The console's lines as they come, until the guest powers off."""
        pending = b""
        while True:
            now = time.monotonic()
            if now >= self.heard + silence:
                raise self.failure(f"the guest said nothing for {silence} s")
            if now >= self.started + overall:
                raise self.failure(f"the guest did not finish within {overall} s")
            ready, _, _ = select.select([self.console], [], [],
                                        min(self.heard + silence, self.started + overall) - now)
            if not ready:
                continue
            chunk = self.console.recv(4096)
            if not chunk:
                return
            self.heard = time.monotonic()
            *complete, pending = (pending + chunk).split(b"\n")
            for line in complete:
                self.transcript.append(line.decode(errors="replace").rstrip("\r"))
                yield self.transcript[-1]

    def wait(self, overall):
        """The end of a guest that powers off."""
        try:
            self.process.wait(timeout=max(0.0, self.started + overall - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise self.failure(f"the guest did not power off within {overall} s") from None


class Qmp:
    def __init__(self, connection):
        self.socket = connection
        self.socket.settimeout(30)  # a QEMU that stops answering fails the stage
        self.file = self.socket.makefile("rw")
        json.loads(self.file.readline())  # the greeting
        self.execute("qmp_capabilities")

    def execute(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply or "error" in reply:
                if "error" in reply:
                    raise RuntimeError(f"{command}: {reply['error']}")
                return reply["return"]

    def close(self):
        self.file.close()
        self.socket.close()


class TalkingUps:
    """A UPS at the far end of a QEMU chardev: it talks without pause, a status line every 20 ms
    at the line's pace, and keeps all it receives. Like a real line it holds nothing back for a
    port that takes nothing in: a byte that QEMU has not taken when the next is due is the last
    one waiting. So the far end is a socket, which tells what the other side has read; a
    pseudo-terminal cannot, and QEMU would hand the guest its whole backlog at the opening."""

    def __init__(self, connection):
        self.socket = connection
        self.handle = self.socket.fileno()
        os.set_blocking(self.handle, False)
        self.received = b""
        self.receiving = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._talk, daemon=True)
        self.thread.start()

    def _pending(self):
        import fcntl
        import termios
        return struct.unpack("i", fcntl.ioctl(self.handle, termios.TIOCOUTQ, b"\0" * 4))[0]

    def _talk(self):
        # A status line every 20 ms, its bytes at the line's pace (9600 baud: about 1 ms each).
        line, position = b"", 0
        next_byte = next_line = time.monotonic()
        while not self.stopping:
            now = time.monotonic()
            wake = next_byte if position < len(line) else next_line
            ready, _, _ = select.select([self.handle], [], [], max(0.0, min(0.005, wake - now)))
            if ready:
                self.receive()
            now = time.monotonic()
            if position >= len(line) and now >= next_line:
                line, position = STATUS_LINE, 0
                next_line += 0.02
            if position < len(line) and now >= next_byte:
                next_byte = now + 1 / 960
                if self._pending() == 0:
                    try:
                        os.write(self.handle, line[position:position + 1])
                    except OSError:
                        pass  # nobody takes it in: a UPS does not wait
                position += 1  # a byte the port did not take in is lost, as on a real line

    def receive(self):
        """Takes in all that has arrived; returns how much has arrived since the start."""
        with self.receiving:
            try:
                while chunk := os.read(self.handle, 4096):
                    self.received += chunk
            except OSError:
                pass  # nothing more for now
            return len(self.received)

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.socket.close()
        return self.received


# In the lists of bytes sent: the modem lines raised, the last thing the kernel does in opening
# a port (the opening call returns right after).
OPENED = None


def uart_line(trace):
    """Every byte the 16550 put on its line, with the line's settings at that moment."""
    settings, lcr, mcr, sent = None, 0, 0, []
    for line in trace.splitlines():
        if "serial_update_parameters" in line:
            words = dict(word.split("=", 1) for word in line.split() if "=" in word)
            settings = (int(words["baudrate"]), words["parity"].strip("'"), int(words["data"]),
                        int(words["stop"]))
        elif "serial_write" in line:
            words = line.split()
            address = int(words[words.index("addr") + 1], 16)
            value = int(words[words.index("val") + 1], 16)
            if address == 3:
                lcr = value
            elif address == 4:
                if value & 3 == 3 and mcr & 3 != 3:
                    sent.append(OPENED)  # the driver's last step in opening the port
                mcr = value
            elif address == 0 and not lcr & 0x80:
                sent.append((value, settings, bool(mcr & 1), bool(mcr & 2), bool(mcr & 0x20)))
    return sent


def adapter_line(capture):
    """Every byte the FTDI adapter was given to send, with its settings at that moment, from a
    usbmon capture (pcap link type 220)."""
    fractions = [0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875]
    baud, data, flow, dtr, rts, sent = None, None, None, False, False, []
    raising = set()  # modem-control requests that raise both lines, by their id
    with open(capture, "rb") as file:
        content = file.read()
    offset = 24
    while offset + 16 <= len(content):
        captured = struct.unpack_from("<IIII", content, offset)[2]
        record = content[offset + 16: offset + 16 + captured]
        offset += 16 + captured
        if len(record) < 64:
            continue
        kind, transfer, endpoint = chr(record[8]), record[9], record[10]
        identity = record[:8]
        if kind == "C" and identity in raising:
            raising.discard(identity)
            sent.append(OPENED)  # the opening call returns once this request has completed
        if kind != "S":
            continue
        if transfer == 2 and record[14] == 0:  # a control request, with its setup packet
            request_type, request, value, index = struct.unpack_from("<BBHH", record, 40)
            if request_type != 0x40:
                continue
            if request == 1:  # modem control: bits 8 and 9 say which of DTR and RTS are set
                if value & 0x300 == 0x300 and value & 3 == 3 and not (dtr and rts):
                    raising.add(identity)
                if value & 0x100:
                    dtr = bool(value & 1)
                if value & 0x200:
                    rts = bool(value & 2)
            elif request == 2:
                flow = index >> 8
            elif request == 3:
                divisor = value & 0x3FFF
                fraction = fractions[(value >> 14) | ((index & 1) << 2)]
                baud = {0: 3000000, 1: 2000000}.get(divisor) or round(3000000 / (divisor + fraction))
            elif request == 4:
                data = (value & 0xFF, (value >> 8) & 7, (value >> 11) & 7)
        elif transfer == 3 and not endpoint & 0x80:  # bulk out: bytes to send
            for byte in record[64:]:
                sent.append((byte, baud, data, flow, dtr, rts))
    return sent


def bytes_of(entries):
    return bytes(entry[0] for entry in entries if entry is not OPENED)


def split_after_bytes(sent, count):
    """A list of bytes sent cut after its first `count` bytes."""
    seen = 0
    for index, entry in enumerate(sent):
        if seen == count:
            return sent[:index], sent[index:]
        seen += entry is not OPENED
    return sent, []


UART_SET = lambda entry: entry[1] == (4800, "N", 8, 1)
UART_WANTED = ((4800, "N", 8, 1), True, True, False)  # 4800 8N1, DTR and RTS up, no loopback


class RealDrivers(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.console = os.environ.get("ZOLTA_CONSOLE") or os.path.join(ROOT, "build", "bin", PROGRAM)
        # QEMU 7.2 now and then dies of SIGSEGV as the adapter is pulled (a fault of its own,
        # whatever the guest does); the guest then runs once more, from a fresh folder.
        for attempt in (1, 2):
            cls.work = work_folder()
            try:
                cls.run_guest()
                return
            except GuestFailure as failure:
                if attempt == 2 or not failure.qemu_crashed:
                    raise
                print(f"\n{failure}\nQEMU crashed; the guest runs once more.", file=sys.stderr)

    @classmethod
    def run_guest(cls):
        kernel, modules = debian_kernel()
        image = make_initramfs(cls.work, os.path.join(HERE, "init.sh"), modules)
        results = os.path.join(cls.work, "results")
        os.makedirs(results)
        with open(os.path.join(results, "config.json"), "w") as file:
            json.dump({"console": os.path.realpath(cls.console)}, file)
        events = os.path.join(cls.work, "events")
        with open(events, "w") as file:
            file.write("serial_update_parameters\nserial_write\nusb_serial_*\n")
        trace = os.path.join(cls.work, "trace.log")
        capture = os.path.join(cls.work, "adapter.pcap")
        qmp_path = os.path.join(cls.work, "qmp")
        ups_paths = {name: os.path.join(cls.work, name) for name in ("ups0", "ups1")}
        options = [
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
            "-virtfs", f"local,path={results},mount_tag=results,security_model=none",
            "-chardev", f"socket,id=ups0,path={ups_paths['ups0']},server=on,wait=off",
            "-serial", "chardev:ups0",
            "-chardev", f"socket,id=ups1,path={ups_paths['ups1']},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            "-trace", f"events={events}", "-D", trace]
        accelerator = this_machines_accelerator()
        silence, overall = DEADLINES[accelerator]
        cls.results, cls.marks, upses, qmp = {}, {}, {}, None
        with Qemu(cls.work, kernel, image, accelerator,
                  f"zolta.guest={os.path.join(HERE, 'guest.py')}", options) as qemu:
            cls.transcript = qemu.transcript
            try:
                qmp = Qmp(qemu.connect(qmp_path))
                for name, path in ups_paths.items():
                    upses[name] = TalkingUps(qemu.connect(path))
                done = False
                for line in qemu.lines(silence, overall):
                    words = line.split(None, 2)
                    if len(words) < 2 or words[0] != "@@":
                        continue
                    if words[1] == "plug":
                        qmp.execute("device_add", driver="usb-serial", id="adapter", bus="xhci.0",
                                    chardev="ups1", pcap=capture)
                    elif words[1] == "pull":
                        qmp.execute("device_del", id="adapter")
                    elif words[1] == "mark":
                        # What each UPS has received so far; the guest waits for the answer.
                        cls.marks[words[2]] = {name: ups.receive() for name, ups in upses.items()}
                        open(os.path.join(results, f"mark-{words[2]}"), "w").close()
                    elif words[1] == "result":
                        result = json.loads(words[2])
                        cls.results[result["name"]] = result
                    elif words[1] in ("done", "guest"):
                        done = words[1] == "done"
                        break
                if not done:
                    raise qemu.failure("the guest ended before its last run")
                qemu.wait(overall)
            except (OSError, ValueError, RuntimeError) as error:  # QMP, a socket, a result
                raise qemu.failure(f"the stage's host side failed: {error!r}") from error
            finally:
                if qmp:
                    qmp.close()
                cls.received = {name: ups.stop() for name, ups in upses.items()}
        with open(trace, errors="replace") as file:
            cls.uart = uart_line(file.read())
        cls.adapter = adapter_line(capture) if os.path.exists(capture) else []

    def result(self, name):
        self.assertIn(name, self.results, "\n".join(self.transcript[-40:]))
        return self.results[name]

    def test_the_uart_alone_is_port_1_and_gets_the_two_lines(self):
        uart = self.result("uart")
        self.assertEqual((uart["status"], uart["errors"]), (0, []))
        self.assertTrue(uart["output"][0].startswith("Switching the UPS on /dev/ttyS0 "),
                        uart["output"])

    def test_a_plugged_adapter_is_port_1_over_the_uart(self):
        adapter = self.result("adapter")
        self.assertEqual(adapter["status"], 0, adapter)
        self.assertTrue(adapter["output"][0].startswith("Switching the UPS on /dev/ttyUSB0 "))
        self.assertEqual(adapter["errors"], [
            f"{PROGRAM}: port 1 is /dev/ttyUSB0; passed over: /dev/ttyS0. Use --port to choose "
            "another device."])

    def test_a_pulled_adapter_is_said_at_once_and_is_never_a_passed_check(self):
        pulled = self.result("pulled")
        self.assertEqual(pulled["status"], 1, pulled)
        self.assertEqual(pulled["errors"], [
            f"{PROGRAM}: port 1 is /dev/ttyUSB0; passed over: /dev/ttyS0. Use --port to choose "
            "another device.",
            f"{PROGRAM}: the device went away: nothing was sent. Check the cable, then run this "
            "again."])
        self.assertFalse([line for line in pulled["output"] if "check passed" in line])
        # Said as soon as the kernel has let the adapter go, not at the next tick.
        self.assertIsNotNone(pulled["end_after_gone_ms"], "the adapter's node never went")
        print(f"\nadapter gone {pulled['gone_after_connect_ms']:.1f} ms after Connect; the end "
              f"{pulled['end_after_gone_ms']:.1f} ms after that", file=sys.stderr)
        # Within half a tick: the node goes a few tens of milliseconds after Connect, so an end
        # that waited for the tick would miss it.
        self.assertLess(pulled["end_after_gone_ms"], TICK_SECONDS * 1000 / 2)

    # The first opening after a device appears (the boot, an adapter plugged in) finds the
    # kernel's default mode, and the kernel echoes what arrives from the moment the driver
    # starts reception, inside open(), until the program's settings land a few system calls
    # after it returns; QEMU hands bytes over at once (no FIFO timeout, no latency timer), which
    # widens that on the adapter. From the moment the program sets the line nothing but the two
    # lines goes out, and it leaves the line raw, so later openings echo nothing at all unless
    # another program has cooked the line in between.
    def check_line(self, name, sent, received, is_set, expected, wanted, most_echoed):
        first_set = next(i for i, entry in enumerate(sent) if entry is not OPENED and is_set(entry))
        opened = max((i for i, entry in enumerate(sent[:first_set]) if entry is OPENED), default=0)
        inside, window, after = sent[:opened], sent[opened:first_set], sent[first_set:]
        print(f"\n{name}: echoed at the opening, before the modem lines were up "
              f"{bytes_of(inside)!r}, after {bytes_of(window)!r}; from the line set on "
              f"{bytes_of(after)!r}", file=sys.stderr)
        self.assertLessEqual(len(bytes_of(sent[:first_set])), most_echoed)
        self.assertEqual(bytes_of(after), expected)
        for entry in after:
            if entry is not OPENED:
                self.assertEqual(entry[1:], wanted, chr(entry[0]))
        self.assertEqual(received, bytes_of(sent))  # as the UPS heard it

    def test_from_the_line_set_on_only_the_two_lines_at_4800_8n1_dtr_rts_no_flow_control(self):
        # The UART: the run alone, three quiet ones and three busy ones, up to the moment
        # another program cooks its line (below); the adapter: one run (the pulled one ended
        # before its save). Both UPSes talked all the while.
        self.assertEqual(self.received["ups0"], bytes_of(self.uart))
        count = self.marks["cooking"]["ups0"]
        self.check_line("16550", split_after_bytes(self.uart, count)[0],
                        self.received["ups0"][:count], UART_SET, SAVE_BYTES * 7, UART_WANTED,
                        most_echoed=16)  # a FIFO
        self.check_line("FTDI", self.adapter, self.received["ups1"],
                        lambda entry: entry[1] == 4800, SAVE_BYTES,
                        (4800, (8, 0, 0), 0, True, True),
                        most_echoed=62)  # one USB packet of the adapter's

    def test_an_opening_after_another_program_cooked_the_line_echoes_one_byte_at_most(self):
        # busybox stty put the UART back into the kernel's default mode (9600, echo, canonical
        # input, CR/LF translation) and closed it; the program's opening finds that mode, and
        # the kernel echoes what arrives until the program's settings land, right after the
        # opening. The UPS hears the two lines and at most one byte besides.
        line = self.result("stty")["line"]
        for setting in ("9600", "echo", "icanon", "icrnl", "opost", "onlcr"):
            self.assertIn(setting, line)
        cooked = self.result("cooked")
        self.assertEqual((cooked["status"], cooked["errors"]), (0, []), cooked)
        count = self.marks["cooked"]["ups0"]
        self.check_line("16550 after stty sane", split_after_bytes(self.uart, count)[1],
                        self.received["ups0"][count:], UART_SET, SAVE_BYTES, UART_WANTED,
                        most_echoed=1)

    def test_on_a_busy_processor_the_median_end_is_within_twice_the_idle_median_and_100_ms(self):
        # Emulated, the guest's one processor is slow, and QEMU shares the host's with whatever
        # else runs there, so the end of a run on the idle guest is the baseline. A busy loop
        # takes half the processor, so the program's own ending may take twice as long, and
        # waiting besides may add no more than 100 ms. What this is about, an ending that waits
        # for work the busy processor never gets to, costs seconds in every run; a moment the
        # host takes QEMU's processor away costs one run, so the medians of three interleaved
        # runs are compared.
        quiet = [self.result(f"quiet {n}") for n in (1, 2, 3)]
        busy = [self.result(f"busy {n}") for n in (1, 2, 3)]
        for run in quiet + busy:
            self.assertEqual(run["status"], 0, run)
        quiet_ms = [run["end_after_last_line_ms"] for run in quiet]
        busy_ms = [run["end_after_last_line_ms"] for run in busy]
        print("\nend after the last line: quiet "
              + ", ".join(f"{ms:.1f}" for ms in quiet_ms) + " ms; busy "
              + ", ".join(f"{ms:.1f}" for ms in busy_ms) + " ms", file=sys.stderr)
        self.assertLess(statistics.median(busy_ms), 2 * statistics.median(quiet_ms) + 100,
                        busy)


class AcceleratorChoice(unittest.TestCase):

    def test_kvm_only_where_dev_kvm_opens_and_the_processor_offers_virtualisation(self):
        cpuinfo = {
            "vmx": "processor\t: 0\nflags\t\t: fpu vme pae vmx sse2\n" * 2,
            "svm": "processor\t: 0\nflags\t\t: fpu vme pae svm sse2\n",
            # A nested machine without the extension; the words elsewhere are no flags.
            "neither": "model name\t: vmx svm\nflags\t\t: fpu vme hypervisor sse2\n",
        }
        no_extension = "/dev/kvm opens but the processor shows neither vmx nor svm"
        table = [
            ("vmx", "opens", "", "kvm", "/dev/kvm opens and the processor has vmx"),
            ("svm", "opens", "", "kvm", "/dev/kvm opens and the processor has svm"),
            ("neither", "opens", "", "tcg", no_extension),
            ("vmx", "absent", "", "tcg", "there is no /dev/kvm"),
            ("svm", "absent", "", "tcg", "there is no /dev/kvm"),
            ("neither", "absent", "", "tcg", "there is no /dev/kvm"),
            ("vmx", "unopenable", "Permission denied", "tcg",
             "/dev/kvm does not open (Permission denied)"),
            ("svm", "unopenable", "No such device or address", "tcg",
             "/dev/kvm does not open (No such device or address)"),
            ("neither", "unopenable", "Permission denied", "tcg",
             "/dev/kvm does not open (Permission denied)"),
        ]
        for flags, device, why, accelerator, reason in table:
            with self.subTest(flags=flags, device=device):
                self.assertEqual(choose_accelerator(cpuinfo[flags], device, why),
                                 (accelerator, reason))


class SilentGuest(unittest.TestCase):

    @staticmethod
    def silent_guest():
        """QEMU booting a kernel whose /init only sleeps: its console never says a word."""
        work = work_folder()
        init = os.path.join(work, "init")
        with open(init, "w") as file:
            file.write("#!/bin/busybox sh\nexec /bin/busybox sleep 3600\n")
        kernel, _ = debian_kernel()
        return Qemu(work, kernel, make_initramfs(work, init), this_machines_accelerator())

    def test_a_guest_that_says_nothing_is_ended_at_its_deadline_with_what_there_is_to_show(self):
        silence = 15
        with self.silent_guest() as qemu:
            with self.assertRaises(GuestFailure) as failure:
                for _ in qemu.lines(silence=silence, overall=120):
                    pass
            ended = time.monotonic()
            self.assertIsNotNone(qemu.process.poll())  # QEMU was ended then and there
        print(f"\nsilent guest: ended {ended - qemu.started:.1f} s after QEMU's start, "
              f"{ended - qemu.heard:.1f} s after its last output, with:\n{failure.exception}",
              file=sys.stderr)
        self.assertGreaterEqual(ended - qemu.heard, silence)
        self.assertLess(ended - qemu.heard, silence + 3)
        message = str(failure.exception).splitlines()
        self.assertEqual(message[0],
                         f"the guest said nothing for {silence} s (QEMU ended by the stage)")
        self.assertIn("--- the guest's transcript so far:", message)
        self.assertIn("--- QEMU's standard error:", message)
        self.assertFalse(failure.exception.qemu_crashed)

    def test_a_qemu_that_crashes_is_told_apart_from_one_the_stage_ended(self):
        # Only QEMU's ending by a signal the stage did not send (a crash; here one from outside,
        # which leaves no core dump) lets the stage run its guest once more.
        with self.silent_guest() as qemu:
            qemu.process.send_signal(signal.SIGKILL)
            qemu.process.wait()
            failure = qemu.failure("the guest ended before its last run")
        self.assertTrue(failure.qemu_crashed)
        self.assertEqual(str(failure).splitlines()[0],
                         "the guest ended before its last run (QEMU ended by itself, status "
                         f"{-signal.SIGKILL})")


if __name__ == "__main__":
    if not shutil.which("qemu-system-x86_64"):
        sys.exit("qemu-system-x86 is not installed")
    # Ended from outside, the stage still ends QEMU and removes its folders on the way out
    # (unittest records an exit in a test and goes on; an interrupt ends the run).
    def interrupt(*_):
        raise KeyboardInterrupt("ended by SIGTERM")
    signal.signal(signal.SIGTERM, interrupt)
    unittest.main(verbosity=2)
