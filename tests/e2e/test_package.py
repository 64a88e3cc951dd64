"""The Debian package: built with CPack from the build directory of the binary
under test, then read back with dpkg-deb, checked with lintian and used the
way an installed copy is used (Debian's python3, the example, the man page,
the install script's token). Also the plain `cmake --install` under another
prefix, and the store limit of what the package and `make serve` run.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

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
    "usr/lib/systemd/system/vistrel-photos.service.d/vistrel-token.conf",
    "usr/share/doc/vistrel/README.md",
    "usr/share/doc/vistrel/changelog.gz",
    "usr/share/doc/vistrel/copyright",
    "usr/share/doc/vistrel/examples/face-descriptors.json",
    "usr/share/doc/vistrel/examples/identify_faces.py",
    "usr/share/doc/vistrel/openapi.yaml",
    "usr/share/doc/vistrel/operations.md",
    "usr/share/doc/vistrel/security.md",
    "usr/share/man/man1/vistrel.1.gz",
}
EXECUTABLES = {"usr/bin/vistrel", "usr/share/doc/vistrel/examples/identify_faces.py"}
# The limit of the binary the package holds and `make serve` runs: a user's
# photos, not the default build's 50.
USER_DBLIMIT = 1000000


def store_limit(binary):
    """The store limit the binary reports when asked (VISTREL_SHOW_LIMIT); it
    serves on a free port until the end of its standard input."""
    done = subprocess.run([binary, "-s", "-p", str(harness.free_port())], input=b"",
                          capture_output=True, timeout=120,
                          env=dict(os.environ, VISTREL_SHOW_LIMIT="1"))
    out = done.stdout.decode("utf-8", "replace")
    match = re.search(r"(?m)^Store limit: (\d+) entries besides the placeholder "
                      r"\(VISTREL_DBLIMIT of this build\)$", out)
    if done.returncode != 0 or match is None:
        raise AssertionError("no store limit reported (%d): %s" % (done.returncode, out))
    return int(match.group(1))


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv, done.returncode, done.stdout,
                                                         done.stderr))
    return done.stdout


def control_field(control, name):
    """One field of a control file, its continuation lines joined."""
    match = re.search(r"(?m)^ ?%s: (.*(?:\n  .*)*)" % re.escape(name), control)
    if match is None:
        raise AssertionError("no %s in:\n%s" % (name, control))
    return " ".join(match.group(1).split())


def owning_package(soname):
    """The installed package whose file the dynamic linker loads for soname
    (through the symbolic links of update-alternatives)."""
    cache = run(["/sbin/ldconfig", "-p"])
    paths = re.findall(r"(?m)^\s+%s \(libc6,x86-64[^)]*\) => (\S+)$" % re.escape(soname), cache)
    if not paths:
        raise AssertionError("%s is not in the linker's cache" % soname)
    real = os.path.realpath(paths[0])
    # dpkg knows a file of a merged /usr under the path its package gave it.
    for path in (real, re.sub(r"^/usr/lib/", "/lib/", real)):
        owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True,
                               timeout=60)
        if owner.returncode == 0:
            return owner.stdout.split(":")[0]
    raise AssertionError("no package holds %s (%s)" % (paths[0], real))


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
        self.assertRegex(self.control_file("control"), r"(?m)^ ?Depends: .*\blibc6\b")
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                text = self.control_file(script)
                self.assertTrue(text.startswith("#!/bin/sh\n"), text)
                done = subprocess.run(["sh", "-n"], input=text, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)

    @unittest.skipIf(shutil.which("objdump") is None or shutil.which("dpkg-query") is None,
                     "objdump or dpkg-query is not installed")
    def test_depends_name_the_package_of_every_library_the_binary_links(self):
        """The machine that built the binary has every library; the Depends
        must bring each of them to one that has only the package."""
        depends = set()
        for alternatives in control_field(self.control_file("control"), "Depends").split(","):
            depends |= {re.match(r"\s*([^\s(]+)", alternative).group(1)
                        for alternative in alternatives.split("|")}
        dynamic = run(["objdump", "-p", os.path.join(self.root, "usr/bin/vistrel")])
        needed = re.findall(r"(?m)^\s+NEEDED\s+(\S+)$", dynamic)
        self.assertIn("libc.so.6", needed)
        for soname in needed:
            with self.subTest(soname):
                package = owning_package(soname)
                provides = run(["dpkg-query", "-W", "-f", "${Provides}", package])
                names = {package} | {re.match(r"\s*([^\s(]+)", name).group(1)
                                     for name in provides.split(",") if name.strip()}
                self.assertTrue(names & depends, "%s (%s) is not in Depends: %s"
                                % (soname, package, sorted(depends)))

    def test_units_name_only_commands_the_system_has(self):
        # The packaged binary, and systemd's own systemctl.
        unit_dir = os.path.join(self.root, "usr/lib/systemd/system")
        for unit in sorted(os.listdir(unit_dir)):
            if os.path.isdir(os.path.join(unit_dir, unit)):
                continue
            with open(os.path.join(unit_dir, unit), encoding="utf-8") as f:
                for line in f:
                    match = re.match(r"Exec\w+=[-@:+!]*(\S+)", line)
                    if not match:
                        continue
                    with self.subTest(unit=unit, command=match.group(1)):
                        command = match.group(1)
                        if command != "/usr/bin/systemctl":
                            self.assertTrue(os.access(self.root + command, os.X_OK), command)

    def test_the_packaged_binary_holds_a_million_entries(self):
        self.assertEqual(store_limit(os.path.join(self.root, "usr/bin/vistrel")), USER_DBLIMIT)

    def test_the_install_writes_a_token_for_root_only_once_and_a_purge_removes_it(self):
        # The scripts as the package holds them, their /etc/vistrel moved into
        # a temporary directory.
        etc = os.path.join(self.tmp, "etc-vistrel")
        token_path = os.path.join(etc, "token")
        scripts = {}
        for name in ("postinst", "postrm"):
            scripts[name] = os.path.join(self.tmp, name)
            with open(scripts[name], "w", encoding="utf-8") as f:
                f.write(self.control_file(name).replace("/etc/vistrel", etc))
        run(["sh", scripts["postinst"], "configure", ""])
        self.assertEqual(os.stat(token_path).st_mode & 0o777, 0o600)
        with open(token_path, encoding="utf-8") as f:
            token = f.read()
        self.assertRegex(token, r"^[0-9a-f]{64}\n$")
        # An upgrade keeps it; another install writes another.
        run(["sh", scripts["postinst"], "configure", "0.1.0"])
        with open(token_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), token)
        run(["sh", scripts["postrm"], "remove"])
        self.assertTrue(os.path.exists(token_path))
        run(["sh", scripts["postrm"], "purge"])
        self.assertFalse(os.path.exists(etc))
        run(["sh", scripts["postinst"], "configure", ""])
        with open(token_path, encoding="utf-8") as f:
            self.assertNotEqual(f.read(), token)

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
        # The nine of the first release, and those added since.
        self.assertLessEqual({"/clear_database", "/dump_database", "/echo", "/get_embedding",
                              "/load_database", "/print_database", "/reindex",
                              "/save_embedding", "/search_embedding"}, set(endpoints))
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
        self.assertIn("ExecStart=/opt/vistrel/bin/vistrel -s -p ${VISTREL_PORT}\n", unit)
        self.assertNotIn("/usr/bin/vistrel", unit)
        self.assertEqual(store_limit(os.path.join(destdir, "opt/vistrel/bin/vistrel")),
                         USER_DBLIMIT)

        settings = os.path.join(destdir, "etc/default/vistrel")
        with open(settings, encoding="utf-8") as f:
            self.assertIn("VISTREL_PORT=5100", f.read())
        with open(settings, "w", encoding="utf-8") as f:
            f.write("VISTREL_PORT=6000\n")
        run(install, env=env)
        with open(settings, encoding="utf-8") as f:
            self.assertEqual(f.read(), "VISTREL_PORT=6000\n")


    def test_packaging_builds_nothing(self):
        """cpack runs the build directory's preinstall step, which must not
        build: the suite packages the build directory whose binaries the
        other tests are running."""
        makefile = os.path.join(BUILD_DIR, "Makefile")
        if not os.path.exists(makefile):
            self.skipTest("not a Makefile build")
        with open(makefile, encoding="utf-8") as f:
            rule = re.search(r"(?m)^preinstall: (.*)$", f.read())
        self.assertIsNotNone(rule)
        self.assertNotIn("all", rule.group(1).split())


class LimitTest(unittest.TestCase):
    def test_the_default_build_keeps_its_limit_and_says_it_only_when_asked(self):
        self.assertEqual(store_limit(harness.binary()), 50)
        code, out, _ = harness.run_cli("-s", "-p", harness.free_port())
        self.assertEqual(code, 0)
        self.assertNotIn("Store limit", out)

    def test_a_pair_larger_than_the_limit_is_refused_with_the_limit(self):
        """A pair written by a build of a larger limit (the tests' large
        binary) loads into the default build up to 51 entries; one more is
        refused, at start and by /load_database."""
        large = os.path.join(os.path.dirname(os.path.abspath(harness.binary())), "large",
                             "vistrel")
        if not os.access(large, os.X_OK):
            self.skipTest("no large binary in this build")
        home = tempfile.mkdtemp(prefix="vistrel-limit-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        vectors = [harness.vector(seed) for seed in range(51)]
        with mock.patch.dict(os.environ, VISTREL_BIN=large):
            with harness.Service(cwd=home) as service:
                service.call("/save_embedding", {"embeddings": vectors[:50],
                                                 "metas": ["p%d" % i for i in range(50)]})
                service.call("/reindex", {})
                service.call("/dump_database", {"filename": "fits"})
                service.call("/save_embedding", {"embedding": vectors[50], "meta": "p50"})
                service.call("/dump_database", {"filename": "larger"})
        refusal = ("the entries file holds 52 entries; this build's store holds at most 51 "
                   "(DB size limit 50, besides the placeholder)")

        code, out, _ = harness.run_cli("-s", "-p", harness.free_port(), cwd=home,
                                       env={"VISTREL_LOAD": "larger"})
        self.assertEqual(code, 1)
        self.assertIn(refusal, out)
        with harness.Service(cwd=home, env={"VISTREL_LOAD": "fits"}) as service:
            self.assertEqual(service.call("/get_embedding", {"index": 50})["meta"], "p49")
            self.assertIn(refusal, service.call("/load_database", {"filename": "larger"})["error"])
            self.assertEqual(service.call("/get_embedding", {"index": 50})["meta"], "p49")

    @unittest.skipIf(shutil.which("make") is None, "make is not installed")
    def test_make_serve_builds_and_serves_the_users_limit_unless_told_otherwise(self):
        """What `make serve` would run (make -n runs nothing): a build of that
        limit, whose own binary it runs, asking it to report its limit. That
        a build's binary has the build's limit, the packaged one shows."""
        for args, limit in (([], USER_DBLIMIT), (["DBLIMIT=50"], 50)):
            with self.subTest(args=args):
                commands = run(["make", "--no-print-directory", "-n", "-C", ROOT, "serve",
                                *args]).splitlines()
                configure = " ".join(line.rstrip("\\") for line in commands
                                     if "cmake -S . -B build " in line or line.startswith("  -D"))
                self.assertIn(" -DVISTREL_DBLIMIT=%d " % limit, configure + " ")
                self.assertIn(" -DVISTREL_PACKAGE_DBLIMIT=%d " % limit, configure + " ")
                self.assertRegex(commands[-1],
                                 r"(^|&& )VISTREL_SHOW_LIMIT=1 (\S+=\S+ )*build/vistrel -s -p 5100$")


if __name__ == "__main__":
    unittest.main()
