"""The Debian package: built with CPack from the build directory of the binary
under test, then read back with dpkg-deb, checked with lintian and used the
way an installed copy is used (Debian's python3, the example, the man page).
Also the plain `cmake --install` under another prefix.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, os.pardir, os.pardir))
BUILD_DIR = os.path.dirname(os.path.abspath(harness.binary())) if os.environ.get(
    "VISTREL_BIN") else None
DEBIAN_PYTHON = "/usr/bin/python3"

EXPECTED_FILES = {
    "etc/default/vistrel",
    "usr/bin/vistrel",
    "usr/lib/python3/dist-packages/vistrel_client.py",
    "usr/lib/systemd/system/vistrel.service",
    "usr/lib/systemd/system/vistrel-dump.service",
    "usr/lib/systemd/system/vistrel-dump.timer",
    "usr/libexec/vistrel/vistrel-state",
    "usr/share/doc/vistrel/README.md",
    "usr/share/doc/vistrel/changelog.gz",
    "usr/share/doc/vistrel/copyright",
    "usr/share/doc/vistrel/examples/face-descriptors.json",
    "usr/share/doc/vistrel/examples/identify_faces.py",
    "usr/share/doc/vistrel/openapi.yaml",
    "usr/share/man/man1/vistrel.1.gz",
}
EXECUTABLES = {"usr/bin/vistrel", "usr/libexec/vistrel/vistrel-state",
               "usr/share/doc/vistrel/examples/identify_faces.py"}


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv, done.returncode, done.stdout,
                                                         done.stderr))
    return done.stdout


@unittest.skipIf(shutil.which("cpack") is None or shutil.which("dpkg-deb") is None,
                 "cpack or dpkg-deb is not installed")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vistrel-package-")
        run(["cpack", "-G", "DEB", "-B", cls.tmp,
             "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")])
        debs = [name for name in os.listdir(cls.tmp) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def control_file(self, name):
        return subprocess.run(["dpkg-deb", "-I", self.deb, name], capture_output=True,
                              text=True, timeout=60).stdout

    def test_files_and_modes(self):
        files = set()
        for line in run(["dpkg-deb", "-c", self.deb]).splitlines():
            mode, path = line.split()[0], line.split()[-1]
            path = path[2:] if path.startswith("./") else path
            if mode.startswith("-"):
                files.add(path)
                with self.subTest(path):
                    self.assertEqual(mode, "-rwxr-xr-x" if path in EXECUTABLES else "-rw-r--r--")
            else:
                self.assertTrue(mode.startswith("d"), line)
        self.assertEqual(files, EXPECTED_FILES)

    def test_control_conffile_dependencies_and_maintainer_scripts(self):
        self.assertEqual(self.control_file("conffiles").split(), ["/etc/default/vistrel"])
        depends = self.control_file("control")
        # The units' helper talks to the service with curl.
        self.assertRegex(depends, r"(?m)^ ?Depends: .*\bcurl\b")
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                text = self.control_file(script)
                self.assertTrue(text.startswith("#!/bin/sh\n"), text)
                done = subprocess.run(["sh", "-n"], input=text, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_units_name_only_commands_the_system_has(self):
        # The helper by its packaged path, the shell, and vistrel from PATH.
        unit_dir = os.path.join(self.root, "usr/lib/systemd/system")
        for unit in sorted(os.listdir(unit_dir)):
            with open(os.path.join(unit_dir, unit), encoding="utf-8") as f:
                for line in f:
                    match = re.match(r"Exec\w+=[-@:+!]*(\S+)", line)
                    if not match:
                        continue
                    with self.subTest(unit=unit, command=match.group(1)):
                        command = match.group(1)
                        if command.startswith("/usr/"):
                            self.assertTrue(os.access(self.root + command, os.X_OK))
                        else:
                            self.assertEqual(command, "/bin/sh")

    @unittest.skipIf(shutil.which("man") is None, "man-db is not installed")
    def test_man_page_lists_every_option_and_endpoint_of_the_binary(self):
        page = os.path.join(self.root, "usr/share/man/man1/vistrel.1.gz")
        done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, MANWIDTH="200"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        text = done.stdout
        for section in ("SYNOPSIS", "OPTIONS", "ENDPOINTS", "FILES", "ENVIRONMENT",
                        "EXIT STATUS", "DAEMON UNIT"):
            self.assertRegex(text, r"(?m)^%s$" % section)
        code, help_text, _ = harness.run_cli("-h")
        self.assertEqual(code, 0)
        options = re.findall(r"(?m)^  (-\w), (--\w+)", help_text)
        endpoints = re.findall(r"(?m)^(/\w+):", help_text)
        self.assertEqual(len(options), 3)
        self.assertEqual(len(endpoints), 9)
        for short, long in options:
            self.assertRegex(text, r"(?m)^\s+%s, %s\b" % (short, long))
        for endpoint in endpoints:
            self.assertRegex(text, r"(?m)^\s+%s(\s|$)" % endpoint)
        for name in ("VISTREL_PORT", "VISTREL_REQUEST_TIMEOUT", "VISTREL_ALLOWED_ORIGINS"):
            self.assertRegex(text, r"(?m)^\s+%s$" % name)

    @unittest.skipIf(shutil.which("lintian") is None, "lintian is not installed")
    def test_lintian_finds_no_error_or_warning(self):
        done = subprocess.run(["lintian", self.deb], capture_output=True, text=True, timeout=300)
        findings = [line for line in done.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(findings, [], done.stdout + done.stderr)
        self.assertNotIn("E: ", done.stderr)

    @unittest.skipIf(not os.access(DEBIAN_PYTHON, os.X_OK), "Debian's python3 is not installed")
    def test_the_packaged_example_runs_with_debian_python(self):
        # The package's module directory is one that Debian's python3 searches.
        search_path = run([DEBIAN_PYTHON, "-c", "import sys; print('\\n'.join(sys.path))"])
        self.assertIn("/usr/lib/python3/dist-packages", search_path.splitlines())

        env = dict(os.environ, PYTHONPATH=os.path.join(self.root, "usr/lib/python3/dist-packages"),
                   PYTHONDONTWRITEBYTECODE="1")
        example = os.path.join(self.root, "usr/share/doc/vistrel/examples/identify_faces.py")
        with harness.Service() as service:
            done = subprocess.run([DEBIAN_PYTHON, example, "--port", str(service.port)],
                                  capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("enrolled bald_B", done.stdout)
        self.assertEqual(len(re.findall(r"(?m)^\S+ face \d+: ", done.stdout)), 21)


@unittest.skipIf(shutil.which("cmake") is None, "cmake is not installed")
class InstallTest(unittest.TestCase):
    def test_another_prefix_gets_its_own_helper_path_and_keeps_the_settings(self):
        destdir = tempfile.mkdtemp(prefix="vistrel-install-")
        self.addCleanup(shutil.rmtree, destdir, ignore_errors=True)
        env = dict(os.environ, DESTDIR=destdir)
        install = ["cmake", "--install", BUILD_DIR, "--prefix", "/opt/vistrel"]
        run(install, env=env)
        with open(os.path.join(destdir, "opt/vistrel/lib/systemd/system/vistrel.service"),
                  encoding="utf-8") as f:
            unit = f.read()
        self.assertIn("ExecStop=-/opt/vistrel/libexec/vistrel/vistrel-state final", unit)
        self.assertNotIn("/usr/libexec", unit)
        self.assertTrue(os.access(os.path.join(destdir, "opt/vistrel/libexec/vistrel/vistrel-state"),
                                  os.X_OK))

        settings = os.path.join(destdir, "etc/default/vistrel")
        with open(settings, encoding="utf-8") as f:
            self.assertIn("VISTREL_PORT=5100", f.read())
        with open(settings, "w", encoding="utf-8") as f:
            f.write("VISTREL_PORT=6000\n")
        run(install, env=env)
        with open(settings, encoding="utf-8") as f:
            self.assertEqual(f.read(), "VISTREL_PORT=6000\n")


if __name__ == "__main__":
    unittest.main()
