"""The Debian package: built by CPack from this build, unpacked into a scratch root, checked for
what lands where, validated like a distribution would, and started from where it landed."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from zolta_drive import CAPTION, start_xvfb, wait_until  # noqa: E402

APP_ID = "org.setzolta2dry.SetZolta2Dry"
PROGRAMS = ("/usr/bin/SetZolta2Dry", "/usr/bin/setzolta2dry-cli")


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zolta-package-")
        cls.addClassCleanup(shutil.rmtree, cls.work)
        subprocess.run(["cpack", "-G", "DEB", "-B", cls.work, "--config",
                        os.environ["ZOLTA_CPACK_CONFIG"]], check=True, stdout=subprocess.DEVNULL)
        debs = [name for name in os.listdir(cls.work) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, debs[0])
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    def installed(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_files_land_in_the_usual_places(self):
        for path in [*PROGRAMS,
                     f"/usr/share/applications/{APP_ID}.desktop",
                     f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
                     f"/usr/share/icons/hicolor/32x32/apps/{APP_ID}.png",
                     f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                     "/usr/share/man/man1/SetZolta2Dry.1.gz",
                     "/usr/share/man/man1/setzolta2dry-cli.1.gz",
                     "/usr/share/doc/setzolta2dry/copyright",
                     "/usr/share/doc/setzolta2dry/changelog.gz",
                     "/usr/share/doc/setzolta2dry/README.md"]:
            self.assertTrue(os.path.isfile(self.installed(path)), path)
        for program in PROGRAMS:
            self.assertTrue(os.access(self.installed(program), os.X_OK), program)
        # The user's README: nothing of the developers' tools, no link to a file not installed.
        with open(self.installed("/usr/share/doc/setzolta2dry/README.md")) as readme:
            text = readme.read()
        self.assertIn("Messages and what to do", text)
        for developers in ("./scripts/", "Wine", "](", "build/"):
            self.assertNotIn(developers, text)

    def assertEachRelationCanBeMet(self, field):
        """Every relation in the field names, among its alternatives, a package this system's
        archive has (font packages are split differently from one Debian release to the next)."""
        for relation in self.field(field).split(","):
            alternatives = re.findall(r"([a-z0-9][a-z0-9+.-]+)(?: \([^)]*\))?", relation)
            known = [package for package in alternatives if subprocess.run(
                ["apt-cache", "show", package], capture_output=True).returncode == 0]
            self.assertTrue(known, f"{field}: no Debian package for {relation.strip()}")

    def test_dependencies_come_from_the_binary_and_exist(self):
        depends = self.field("Depends")
        for library in ("libqt6widgets6", "libqt6gui6", "libqt6core6", "qt6-qpa-plugins"):
            self.assertIn(library, depends)
        # The port drives the device itself on Linux: Qt Serial Port serves Windows alone.
        self.assertNotIn("libqt6serialport6", depends)
        self.assertEachRelationCanBeMet("Depends")

    def manual(self, name):
        rendered = subprocess.run(
            ["man", "--warnings", "-E", "UTF-8", "-l",
             self.installed(f"/usr/share/man/man1/{name}.1.gz")],
            env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"),
            capture_output=True, text=True, check=True)
        self.assertEqual(rendered.stderr, "")
        return re.sub(".\b", "", rendered.stdout)  # bold and underline are overstruck

    def test_the_manuals_render_without_a_warning(self):
        console = self.manual("setzolta2dry-cli")
        for heading in ("OPTIONS", "SERIAL PORT", "SIGNALS", "EXIT STATUS"):
            self.assertIn(heading, console)
        text = self.manual("SetZolta2Dry")
        for heading in ("SERIAL PORT", "ENVIRONMENT", "DIAGNOSTICS", "PERMISSIONS", "FILES"):
            self.assertIn(heading, text)
        for message in ("Cannot initialize COM port", "Communication error !",
                        '" Connect COM port first !"', "Connect to the UPS before save config!",
                        "ie_NOpen - device not open."):
            self.assertIn(message, text)
        self.assertIn("environment.d", text)
        self.assertIn("dialout", text)

    def test_recommends_the_window_fonts_and_what_a_wayland_desktop_needs(self):
        named = re.findall(r"[a-z0-9][a-z0-9+.-]+", self.field("Recommends"))
        for package in ("fonts-liberation", "fonts-liberation-sans-narrow", "qt6-wayland"):
            self.assertIn(package, named)
        self.assertEachRelationCanBeMet("Recommends")

    def test_the_menu_entry_and_metadata_validate(self):
        desktop = self.installed(f"/usr/share/applications/{APP_ID}.desktop")
        subprocess.run(["desktop-file-validate", desktop], check=True)
        subprocess.run(["appstreamcli", "validate", "--no-net",
                        self.installed(f"/usr/share/metainfo/{APP_ID}.metainfo.xml")],
                       check=True, stdout=subprocess.DEVNULL)
        with open(desktop) as entry:
            text = entry.read()
        self.assertIn("Exec=SetZolta2Dry\n", text)  # found on PATH in /usr/bin
        self.assertIn(f"Icon={APP_ID}\n", text)  # the name the hicolor icons carry

    def test_lintian_finds_no_error_or_warning(self):
        checked = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                                 env=dict(os.environ, TMPDIR=self.work),  # its scratch files
                                 capture_output=True, text=True)
        findings = [line for line in checked.stdout.splitlines()
                    if line.startswith(("E:", "W:"))]
        self.assertEqual(findings, [])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    @unittest.skipUnless(os.environ.get("ZOLTA_HARDENED") == "1",
                         "a debug or sanitizer build has flags of its own")
    def test_the_programs_carry_debian_hardening(self):
        for program in map(self.installed, PROGRAMS):
            report = subprocess.run(["hardening-check", program], capture_output=True,
                                    text=True)
            for protection in ("Position Independent Executable", "Stack protected",
                               "Fortify Source functions", "Read-only relocations",
                               "Immediate binding"):
                line = next(line for line in report.stdout.splitlines() if protection in line)
                self.assertIn(": yes", line, report.stdout)
            sections = subprocess.run(["objdump", "-h", program], capture_output=True,
                                      text=True, check=True).stdout
            for section in (".debug_info", ".symtab", ".comment"):
                self.assertNotIn(section, sections)

    def test_the_installed_console_program_runs_without_a_display(self):
        env = {name: value for name, value in os.environ.items()
               if name not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        ended = subprocess.run([self.installed("/usr/bin/setzolta2dry-cli"), "--version"],
                               env=env, capture_output=True, text=True, timeout=10)
        self.assertEqual((ended.returncode, ended.stderr), (0, ""))
        self.assertEqual(ended.stdout, "setzolta2dry-cli (SetZolta2Dry) 1.0\n")

    def test_the_installed_program_shows_its_window(self):
        xvfb, display = start_xvfb()
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.terminate)
        # Terminated, the window ends in order, and a sanitizer build would then report what
        # the desktop's libraries beneath it keep to the end (the suites check the program's own
        # leaks under their own settings).
        env = dict(os.environ, DISPLAY=display, ZOLTA_COM1="/nonexistent/port",
                   ASAN_OPTIONS="detect_leaks=0")
        env.pop("QT_QPA_PLATFORM", None)
        program = subprocess.Popen([self.installed("/usr/bin/SetZolta2Dry")], env=env,
                                   stderr=subprocess.PIPE, text=True)
        try:
            def window():
                self.assertIsNone(program.poll(), "the program ended at start-up")
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                        str(program.pid), "--name", f"^{CAPTION}$"],
                                       env=env, capture_output=True, text=True)
                return found.stdout.split()
            wait_until(window, 20, "the main window")
        finally:
            program.terminate()
            _, errors = program.communicate(timeout=10)
        self.assertEqual(errors, "")

if __name__ == "__main__":
    unittest.main(verbosity=2)
