"""setzolta2dry-cli on the kernel's real serial drivers: QEMU boots Debian's own kernel with a
busybox initramfs and this machine's root read-only over virtio-9p, with an emulated 16550
(the 8250 driver) and QEMU's FTDI usb-serial adapter on xHCI (ftdi_sio), plugged and pulled
through QMP. At the far end of each, on a pseudo-terminal of this test, a UPS talks every 20 ms
from before the boot until the end. What the hardware saw is read from QEMU's trace of the
UART's registers and from a capture of the adapter's USB traffic.

The kernel package is fetched with apt-get download and unpacked, never installed, into the
cache folder beside the Windows toolkit. KVM is used where it can boot the kernel, TCG else."""

import glob
import gzip
import json
import lzma
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SAVE_BYTES = b"Xw\r\nR38=8007\r\n"
STATUS_LINE = b"#230.0 229.5 050.0 013.6 025 00001001\r\n"
PROGRAM = "setzolta2dry-cli"
BOOT_SECONDS = 600  # the whole guest run, under TCG on two cores
# Folders and files under the kernel's modules folder; a module may be compressed (.ko.xz), and
# one that the kernel has built in is not there.
MODULE_PARTS = ["kernel/fs/9p", "kernel/fs/netfs", "kernel/fs/fscache", "kernel/net/9p",
                "kernel/drivers/virtio", "kernel/drivers/char/virtio_console.ko*",
                "kernel/drivers/usb/core", "kernel/drivers/usb/common", "kernel/drivers/usb/host",
                "kernel/drivers/usb/serial", "modules.builtin", "modules.order"]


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


def make_initramfs(modules, work):
    """busybox, the drivers the stage needs with their module index, and the stage's /init."""
    root = os.path.join(work, "initramfs")
    for folder in ("bin", "proc", "sys", "dev", "host"):
        os.makedirs(os.path.join(root, folder))
    shutil.copy("/bin/busybox", os.path.join(root, "bin", "busybox"))
    shutil.copy(os.path.join(HERE, "init.sh"), os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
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
    # Unpacked here: the kernel refuses a compressed module handed over as it is, and says so
    # on the console, before busybox falls back to unpacking it.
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


class Qmp:
    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.socket.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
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

    def __init__(self, socket_path):
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.connect(socket_path)
        self.handle = self.socket.fileno()
        os.set_blocking(self.handle, False)
        self.received = b""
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
                try:
                    self.received += os.read(self.handle, 4096)
                except OSError:
                    pass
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


class RealDrivers(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.console = os.environ.get("ZOLTA_CONSOLE") or os.path.join(ROOT, "build", "bin", PROGRAM)
        cls.work = tempfile.mkdtemp(prefix="zolta-kernel-")
        try:
            cls.run_guest()
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def run_guest(cls):
        kernel, modules = debian_kernel()
        image = make_initramfs(modules, cls.work)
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
        console_path = os.path.join(cls.work, "console")
        ups0_path = os.path.join(cls.work, "ups0")
        ups1_path = os.path.join(cls.work, "ups1")
        accelerator = "kvm:tcg" if os.access("/dev/kvm", os.W_OK) else "tcg"
        command = [
            "qemu-system-x86_64", "-machine", f"pc,accel={accelerator}", "-m", "1024",
            "-smp", "1", "-display", "none", "-monitor", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", image,
            "-append", "console=hvc0 quiet panic=-1 "
                       f"zolta.guest={os.path.join(HERE, 'guest.py')}",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
            "-virtfs", f"local,path={results},mount_tag=results,security_model=none",
            "-chardev", f"socket,id=ups0,path={ups0_path},server=on,wait=off",
            "-serial", "chardev:ups0",
            "-chardev", f"socket,id=ups1,path={ups1_path},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=console,path={console_path},server=on,wait=off",
            "-device", "virtconsole,chardev=console",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            "-trace", f"events={events}", "-D", trace]
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        cls.results, cls.transcript = {}, []
        upses = {}
        qmp = None
        try:
            qmp = Qmp(qmp_path)
            upses["ups0"] = TalkingUps(ups0_path)
            upses["ups1"] = TalkingUps(ups1_path)
            console = socket.socket(socket.AF_UNIX)
            console.connect(console_path)
            reader = console.makefile("r", errors="replace")
            console.settimeout(BOOT_SECONDS)
            cls.started = time.monotonic()
            for line in reader:
                cls.transcript.append(line.rstrip("\n"))
                words = line.split(None, 2)
                if not words or words[0] != "@@":
                    continue
                if words[1] == "plug":
                    qmp.execute("device_add", driver="usb-serial", id="adapter", bus="xhci.0",
                                chardev="ups1", pcap=capture)
                elif words[1] == "pull":
                    qmp.execute("device_del", id="adapter")
                elif words[1] == "result":
                    result = json.loads(words[2])
                    cls.results[result["name"]] = result
                elif words[1] in ("done", "guest"):
                    break
            reader.close()
            console.close()
            qemu.wait(timeout=60)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
            if qmp:
                qmp.close()
            cls.received = {name: ups.stop() for name, ups in upses.items()}
            qemu.stderr.close()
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
        self.assertLess(pulled["end_after_last_line_ms"], 1000)

    # The first opening after a device appears (the boot, an adapter plugged in) finds the
    # kernel's default mode, and the kernel echoes what arrives from the moment the driver
    # starts reception, inside open(), until the program's settings land a few system calls
    # after it returns; QEMU hands bytes over at once (no FIFO timeout, no latency timer), which
    # widens that on the adapter. From the moment the program sets the line nothing but the two
    # lines goes out, and it leaves the line raw, so later openings echo nothing at all.
    def check_line(self, name, sent, received, is_set, expected, wanted, most_echoed):
        bytes_of = lambda entries: bytes(entry[0] for entry in entries if entry is not OPENED)
        first_set = next(i for i, entry in enumerate(sent) if entry is not OPENED and is_set(entry))
        opened = max((i for i, entry in enumerate(sent[:first_set]) if entry is OPENED), default=0)
        inside, window, after = sent[:opened], sent[opened:first_set], sent[first_set:]
        print(f"\n{name}: echoed at the first opening, before the modem lines were up "
              f"{bytes_of(inside)!r}, after {bytes_of(window)!r}; from the line set on "
              f"{bytes_of(after)!r}", file=sys.stderr)
        self.assertLessEqual(len(bytes_of(sent[:first_set])), most_echoed)
        self.assertEqual(bytes_of(after), expected)
        for entry in after:
            if entry is not OPENED:
                self.assertEqual(entry[1:], wanted, chr(entry[0]))
        self.assertEqual(received, bytes_of(sent))  # as the UPS heard it

    def test_from_the_line_set_on_only_the_two_lines_at_4800_8n1_dtr_rts_no_flow_control(self):
        # The UART: the run alone, a quiet one and three busy ones; the adapter: one run (the pulled one
        # ended before its save). Both UPSes talked all the while.
        self.check_line("16550", self.uart, self.received["ups0"],
                        lambda entry: entry[1] == (4800, "N", 8, 1), SAVE_BYTES * 5,
                        ((4800, "N", 8, 1), True, True, False), most_echoed=16)  # a FIFO
        self.check_line("FTDI", self.adapter, self.received["ups1"],
                        lambda entry: entry[1] == 4800, SAVE_BYTES,
                        (4800, (8, 0, 0), 0, True, True),
                        most_echoed=62)  # one USB packet of the adapter's

    def test_the_program_ends_within_100_ms_of_its_last_line_on_a_busy_processor(self):
        # Emulated, the guest's own processor is a busy machine's at best: the end of a run on
        # an idle one is the baseline, and a busy processor may add no more than 100 ms to it.
        quiet = self.result("quiet")
        print(f"\nend after the last line: quiet {quiet['end_after_last_line_ms']:.1f} ms, busy "
              + ", ".join(f"{self.results[f'busy {n}']['end_after_last_line_ms']:.1f}"
                          for n in (1, 2, 3) if f"busy {n}" in self.results) + " ms",
              file=sys.stderr)
        self.assertEqual(quiet["status"], 0, quiet)
        for attempt in (1, 2, 3):
            busy = self.result(f"busy {attempt}")
            self.assertEqual(busy["status"], 0, busy)
            self.assertLess(busy["end_after_last_line_ms"],
                            quiet["end_after_last_line_ms"] + 100, busy)

if __name__ == "__main__":
    if not shutil.which("qemu-system-x86_64"):
        sys.exit("qemu-system-x86 is not installed")
    unittest.main(verbosity=2)
