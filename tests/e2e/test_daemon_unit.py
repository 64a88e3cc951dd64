"""packaging/vistrel.service and the dump timer: their commands, run the way
systemd runs them.

systemd itself is not needed: the units' Exec*= commands are parsed and run in
systemd's order with what systemd would give them (standard input from
/dev/null, the unit's Environment=, the shipped /etc/default/vistrel,
RUNTIME_DIRECTORY, the working directory), with the state and runtime
directories in a temporary directory, `vistrel` on PATH being the binary under
test and the state helper taken from packaging/.
"""

import glob
import http.client
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir, os.pardir)
PACKAGING = os.path.join(ROOT, "packaging")
UNIT_FILE = os.path.join(PACKAGING, "vistrel.service")
DUMP_UNIT_FILE = os.path.join(PACKAGING, "vistrel-dump.service")
TIMER_FILE = os.path.join(PACKAGING, "vistrel-dump.timer")
DEFAULTS_FILE = os.path.join(PACKAGING, "default")
MAN_PAGE = os.path.join(ROOT, "docs", "vistrel.1")
# Where the package installs the helper; the units name it by this path.
INSTALLED_HELPER = "/usr/libexec/vistrel/vistrel-state"
HELPER = os.path.join(PACKAGING, "vistrel-state")
KEPT_PAIR = ("vistrel.index", "vistrel.db")
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

from vistrel_client import VistrelClient, VistrelError  # noqa: E402

START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0


def read_unit(path):
    """{"Section.Key": [values in order]}, with continuation lines joined."""
    settings = {}
    section = None
    pending = ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = pending + raw.rstrip("\n")
            pending = ""
            stripped = line.strip()
            if not stripped or stripped[0] in "#;":
                continue
            if stripped.endswith("\\"):
                pending = stripped[:-1] + " "
                continue
            if stripped.startswith("["):
                section = stripped.strip("[]")
                continue
            key, sep, value = stripped.partition("=")
            if not sep or section is None:
                raise ValueError("not a setting: %r" % line)
            settings.setdefault("%s.%s" % (section, key.strip()), []).append(value.strip())
    return settings


def command_argv(command, env):
    """An Exec*= value (without its prefixes) as the argument vector systemd
    would run, with the installed helper's path mapped to packaging/.

    Handles the forms the units use: quoting, "$$" for a literal "$" and
    "${NAME}" from the environment; anything else with "$" is refused rather
    than guessed at.
    """

    def expand(word):
        def substitute(match):
            if match.group(0) == "$$":
                return "$"
            if match.group(1) is not None:
                return env.get(match.group(1), "")
            raise ValueError("unsupported substitution %r in %r" % (match.group(0), command))
        return re.sub(r"\$\$|\$\{(\w+)\}|\$", substitute, word)

    argv = [expand(word) for word in shlex.split(command)]
    return [HELPER if word == INSTALLED_HELPER else word for word in argv]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def split_prefix(command):
    """(may fail, command): a leading "-" lets the command fail without
    failing the unit; the other prefixes do not matter here."""
    prefix = command[:len(command) - len(command.lstrip("-@:+!"))]
    return "-" in prefix, command[len(prefix):]


def unit_environment(settings):
    env = {}
    for assignment in settings.get("Service.Environment", []):
        for word in shlex.split(assignment):
            name, _, value = word.partition("=")
            env[name] = value
    return env


def syscall_group(name, known={}):
    """The system calls of one of systemd's groups (@name), nested groups
    resolved, as systemd-analyze lists them."""
    if name not in known:
        listing = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                                 text=True, timeout=60, check=True).stdout
        members = set()
        for line in listing.splitlines()[1:]:
            word = line.strip()
            if word.startswith("@"):
                members |= syscall_group(word)
            elif word and not word.startswith("#"):
                members.add(word)
        known[name] = members
    return known[name]


def allowed_syscalls(filters):
    """The system calls that SystemCallFilter= values let through; the first
    must be an allow list, later "~" values take calls out of it."""
    allowed = set()
    for index, value in enumerate(filters):
        deny = value.startswith("~")
        if index == 0 and deny:
            raise ValueError("the first SystemCallFilter= is not an allow list: " + value)
        names = set()
        for word in value.lstrip("~").split():
            names |= syscall_group(word) if word.startswith("@") else {word}
        allowed = allowed - names if deny else allowed | names
    return allowed


def traced_calls(trace_dir):
    """(system call, its arguments and result) for every call in the strace
    -ff files of trace_dir."""
    calls = []
    for path in glob.glob(os.path.join(trace_dir, "*")):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = re.match(r"(\w+)\((.*)$", line)
                if match:
                    calls.append(match.groups())
    return calls


# The device nodes that PrivateDevices= leaves, and the /proc entries that
# ProcSubset=pid leaves (besides the numbered process directories).
PRIVATE_DEVICES = re.compile(r"/dev/(null|zero|full|random|urandom|tty|ptmx|pts/.*|shm/.*|"
                             r"mqueue/.*|stdin|stdout|stderr|fd/.*)$")
PROC_SUBSET_PID = re.compile(r"/proc/(self|thread-self|\d+)(/.*)?$|"
                             # libselinux (in mkfifo) looks for selinuxfs there
                             # and takes a missing file for no SELinux.
                             r"/proc/filesystems$")


def environment_file(path, uncomment=False):
    """The assignments of an EnvironmentFile=; with uncomment, also those of
    its commented-out "#NAME=value" examples."""
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if uncomment and re.match(r"#[A-Z_]+=", line):
                line = line[1:]
            if line and line[0] not in "#;":
                name, _, value = line.partition("=")
                env[name] = value
    return env


class DaemonUnitTest(unittest.TestCase):
    def setUp(self):
        self.settings = read_unit(UNIT_FILE)
        self.tmp = tempfile.mkdtemp(prefix="vistrel-unit-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.state_dir = os.path.join(self.tmp, "state")
        self.runtime_dir = os.path.join(self.tmp, "run")
        bin_dir = os.path.join(self.tmp, "bin")
        for d in (self.state_dir, self.runtime_dir, bin_dir):
            os.mkdir(d)
        os.symlink(os.path.abspath(harness.binary()), os.path.join(bin_dir, "vistrel"))

        self.port = harness.free_port()
        self.env = dict(unit_environment(self.settings))
        self.assertIn("VISTREL_PORT", self.env, "the unit sets no default port")
        self.assertEqual(self.one("Service.EnvironmentFile"), "-/etc/default/vistrel")
        # The shipped settings with every example value switched on: they must
        # all be values the service accepts.
        self.env.update(environment_file(DEFAULTS_FILE, uncomment=True))
        self.env.update({
            "PATH": bin_dir + os.pathsep + os.environ.get("PATH", os.defpath),
            "RUNTIME_DIRECTORY": self.runtime_dir,
            "STATE_DIRECTORY": self.state_dir,
            "VISTREL_PORT": str(self.port),
        })
        self.proc = None
        self.starts = 0
        # strace's options when the unit's commands are traced, else None.
        self.trace = None

    def one(self, key, settings=None):
        values = (settings or self.settings).get(key, [])
        self.assertEqual(len(values), 1, key)
        return values[0]

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def argv(self, command):
        argv = command_argv(command, self.env)
        if self.trace is None:
            return argv
        self.traced += 1
        return self.trace + [os.path.join(self.trace_dir, str(self.traced)), "--"] + argv

    def run_command(self, command, timeout):
        """(may fail, completed process) for one Exec*= value."""
        may_fail, command = split_prefix(command)
        done = subprocess.run(self.argv(command), cwd=self.state_dir, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        return may_fail, done

    def listens(self, proc):
        """True once the service listens, False if it ends first."""
        deadline = time.monotonic() + START_TIMEOUT
        while "Serving on port %d" % self.port not in self.output():
            if proc.poll() is not None:
                return False
            self.assertLess(time.monotonic(), deadline, "did not start: " + self.output())
            time.sleep(0.05)
        return True

    def start(self, first_client=None):
        """ExecStart, then each ExecStartPost right away, as systemd runs them
        for Type=simple (the service need not listen yet). With first_client,
        a client reaches the service as soon as it listens: first_client(client)
        runs before the ExecStartPost commands, which systemd does not order
        against requests. Answers why the start failed (what a failed
        ExecStartPost wrote on standard error, or the output of a service that
        ended before it listened), or None."""
        self.starts += 1
        self.out_path = os.path.join(self.tmp, "stdout.%d" % self.starts)
        argv = self.argv(self.one("Service.ExecStart"))
        with open(self.out_path, "wb") as out:
            proc = subprocess.Popen(argv, cwd=self.state_dir, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
        self.proc = proc

        def kill_if_running():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(kill_if_running)

        if first_client is not None:
            if not self.listens(proc):
                return self.output()
            first_client(VistrelClient("127.0.0.1", self.port))
        for command in self.settings.get("Service.ExecStartPost", []):
            may_fail, done = self.run_command(command, START_TIMEOUT)
            if done.returncode != 0 and not may_fail:
                return done.stderr
        return None if self.listens(proc) else self.output()

    def start_ok(self, first_client=None):
        failed = self.start(first_client)
        self.assertIsNone(failed, failed)
        return VistrelClient("127.0.0.1", self.port)

    def stop(self):
        """Each ExecStop in order, as systemd runs them: one that fails without
        the "-" prefix ends the list. The service must then end with status
        0 within the unit's TimeoutStopSec. Answers the completed commands."""
        timeout = float(self.one("Service.TimeoutStopSec"))
        began = time.monotonic()
        done_commands = []
        for command in self.settings.get("Service.ExecStop", []):
            may_fail, done = self.run_command(command, timeout)
            done_commands.append(done)
            if done.returncode != 0:
                self.assertTrue(may_fail, done.stderr)
        self.assertEqual(self.proc.wait(timeout=timeout), 0, self.output())
        self.assertLess(time.monotonic() - began, timeout)
        return done_commands

    def stop_without_service(self):
        """The ExecStop commands once the service has ended; answers what
        they wrote on standard error."""
        errors = ""
        for command in self.settings["Service.ExecStop"]:
            may_fail, done = self.run_command(command, STOP_TIMEOUT)
            self.assertTrue(may_fail or done.returncode == 0, done.stderr)
            errors += done.stderr
        return errors

    def kept_pair(self):
        return [os.path.join(self.state_dir, name) for name in KEPT_PAIR]

    def test_directories_agree(self):
        state = self.one("Service.StateDirectory")
        self.assertEqual(self.one("Service.WorkingDirectory"), "/var/lib/" + state)
        self.assertEqual(self.one("Service.RuntimeDirectory"), "vistrel")

    def test_started_like_the_unit_it_stays_up_answers_and_stops_cleanly(self):
        client = self.start_ok()
        # A service whose standard input is at its end would be gone by now.
        time.sleep(2.5)
        self.assertIsNone(self.proc.poll(), "ended on its own: " + self.output())

        self.assertEqual(client.save([0.25] * 128, "someone"), 1)
        client.reindex()
        self.assertEqual(client.identify([0.25] * 128), "someone")
        # Relative file names land in the working directory, the state directory.
        size = client.dump("nightly")
        self.assertEqual(os.path.getsize(os.path.join(self.state_dir, "nightly.db")), size)

        self.stop()
        # Stopping again, with nobody reading the service's input, must not hang.
        self.stop_without_service()

    def test_entries_survive_a_stop_and_a_start(self):
        alice, bob, carol = harness.vector(1), harness.vector(2), harness.vector(3)
        client = self.start_ok()
        # The first start writes the empty store as the pair its journal extends.
        self.assertTrue(os.path.exists(os.path.join(self.state_dir, "vistrel.journal")))
        client.save(alice, "alice")
        client.save_batch([bob], ["bob"])
        client.reindex()
        # Saved after the last rebuild: kept too, and searchable after the restart.
        client.save(carol, "carol")
        self.stop()
        self.assertTrue(all(map(os.path.exists, self.kept_pair())))

        client = self.start_ok()
        for index, (values, tag) in enumerate([(alice, "alice"), (bob, "bob"), (carol, "carol")],
                                              start=1):
            self.assertEqual(client.get(index), ([harness.f32(v) for v in values], tag))
            self.assertEqual(client.identify(values), tag)
        self.assertRaises(VistrelError, client.get, 4)

        # Emptying the database is kept as well.
        client.clear()
        self.stop()
        client = self.start_ok()
        self.assertRaises(VistrelError, client.get, 1)
        self.stop()

    def test_a_failed_dump_at_stop_is_logged_and_the_stop_goes_on(self):
        alice, bob = harness.vector(4), harness.vector(5)
        client = self.start_ok()
        client.save(alice, "alice")
        self.stop()
        kept = list(map(read_bytes, self.kept_pair()))

        client = self.start_ok()
        client.save(bob, "bob")
        # The service cannot write its temporary index file over a directory.
        blocker = os.path.join(self.state_dir, "vistrel.index.next")
        os.mkdir(blocker)
        with open(os.path.join(blocker, "keep"), "w"):
            pass
        dump = self.stop()[0]
        self.assertNotEqual(dump.returncode, 0)
        self.assertIn("vistrel-state: the service refused to dump", dump.stderr)
        self.assertEqual(list(map(read_bytes, self.kept_pair())), kept)

        # What was saved since the last successful dump is in the journal.
        shutil.rmtree(blocker)
        client = self.start_ok()
        self.assertEqual(client.get(1)[1], "alice")
        self.assertEqual(client.get(2)[1], "bob")
        self.stop()

    def test_a_pair_the_service_refuses_fails_the_start_and_is_left_alone(self):
        index_path, db_path = self.kept_pair()
        cases = [
            ("damaged", b"not an index", b"not entries"),
            ("half a pair", None, b"entries without their index"),
        ]
        for name, index_bytes, db_bytes in cases:
            with self.subTest(name):
                for path, data in ((index_path, index_bytes), (db_path, db_bytes)):
                    if os.path.exists(path):
                        os.remove(path)
                    if data is not None:
                        with open(path, "wb") as f:
                            f.write(data)
                failed = self.start()
                self.assertIsNotNone(failed, "the start did not fail")
                self.assertIn("VISTREL_LOAD: could not load vistrel.index and vistrel.db: ",
                              failed)
                self.assertEqual(self.proc.returncode, 1)
                self.assertIn("1", self.one("Service.RestartPreventExitStatus").split())
                # The service ended after systemd took it as started, so systemd
                # runs the ExecStop= commands: they find no service to dump.
                self.assertIn("vistrel-state: could not reach the service",
                              self.stop_without_service())
                self.assertEqual(os.path.exists(index_path), index_bytes is not None)
                self.assertEqual(read_bytes(db_path), db_bytes)

    def test_no_request_is_served_before_the_kept_pair_is_loaded(self):
        alice, bob = harness.vector(8), harness.vector(9)
        client = self.start_ok()
        client.save(alice, "alice")
        self.stop()
        kept = list(map(read_bytes, self.kept_pair()))

        saved = {}

        def save_bob(client):
            saved["bob"] = client.save(bob, "bob")

        def dump_over_the_pair(client):
            client.reindex()
            client.dump("vistrel")

        for name, first_client in (("an acknowledged save", save_bob),
                                   ("a dump over the kept pair", dump_over_the_pair)):
            with self.subTest(name):
                # A case that failed left its service running.
                if self.proc.poll() is None:
                    self.proc.kill()
                    self.proc.wait()
                for path, data in zip(self.kept_pair(), kept):
                    with open(path, "wb") as f:
                        f.write(data)
                saved.clear()
                client = self.start_ok(first_client)
                self.assertEqual(client.get(1)[1], "alice")
                if saved:
                    self.assertEqual(client.get(saved["bob"])[1], "bob")
                self.stop()
                client = self.start_ok()
                self.assertEqual(client.get(1)[1], "alice")
                self.stop()

    def test_a_port_changed_in_the_settings_takes_effect_at_the_restart_without_loss(self):
        alice, bob = harness.vector(10), harness.vector(11)
        client = self.start_ok()
        client.save(alice, "alice")
        # The admin edits /etc/default/vistrel, which the timer's dump and the
        # stop read again, while the service still listens on the old port.
        self.port = harness.free_port()
        self.env["VISTREL_PORT"] = str(self.port)
        # The timer's unit reads the port that the service's start recorded in
        # /run/vistrel, here in RUNTIME_DIRECTORY.
        _, done = self.run_command(self.one("Service.ExecStart", read_unit(DUMP_UNIT_FILE)),
                                   STOP_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        client.save(bob, "bob")
        self.stop()

        client = self.start_ok()
        self.assertEqual(client.get(1)[1], "alice")
        self.assertEqual(client.get(2)[1], "bob")
        self.stop()

    def test_a_service_started_by_a_unit_that_recorded_no_port_is_still_dumped_at_stop(self):
        # After a package upgrade the new unit's stop ends the service that the
        # previous unit started, which recorded no port.
        client = self.start_ok()
        client.save(harness.vector(12), "alice")
        os.remove(os.path.join(self.runtime_dir, "port"))
        self.stop()
        self.assertEqual(self.start_ok().get(1)[1], "alice")
        self.stop()

    def test_the_timer_dumps_the_running_service_so_a_crash_keeps_that_dump(self):
        dump_unit = read_unit(DUMP_UNIT_FILE)
        timer = read_unit(TIMER_FILE)
        self.assertEqual(unit_environment(dump_unit), unit_environment(self.settings))
        self.assertEqual(self.one("Service.EnvironmentFile", dump_unit),
                         self.one("Service.EnvironmentFile"))
        self.assertIn("vistrel.service", self.one("Unit.PartOf", timer))
        self.assertIn("vistrel.service", self.one("Install.WantedBy", timer))
        self.assertTrue(timer.get("Timer.OnUnitActiveSec"))

        alice = harness.vector(6)
        client = self.start_ok()
        client.save(alice, "alice")
        _, done = self.run_command(self.one("Service.ExecStart", dump_unit), STOP_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        client.save(harness.vector(7), "after the dump")

        self.proc.kill()
        self.proc.wait()
        # After a crash the stop's dump finds nobody to ask; the stop goes on.
        self.assertIn("vistrel-state: could not reach the service", self.stop_without_service())
        client = self.start_ok()
        self.assertEqual(client.get(1)[1], "alice")
        # Saved after the dump, and kept by the journal.
        self.assertEqual(client.get(2)[1], "after the dump")
        self.stop()

    def assert_sandbox_allows(self, settings, calls):
        """Each traced call passes the unit's system call filter, socket
        families, memory, device and /proc settings."""
        made = {name for name, _ in calls}
        self.assertEqual(made - allowed_syscalls(settings["Service.SystemCallFilter"]), set())
        families = set(self.one("Service.RestrictAddressFamilies", settings).split())
        no_write_execute = self.one("Service.MemoryDenyWriteExecute", settings) == "yes"
        private_devices = self.one("Service.PrivateDevices", settings) == "yes"
        proc_subset_pid = self.one("Service.ProcSubset", settings) == "pid"
        refused = []
        for name, rest in calls:
            opened = re.match(r'(?:AT_FDCWD, )?"(/[^"]*)".* = \d+$', rest.strip())
            path = opened.group(1) if name in ("open", "openat", "openat2") and opened else ""
            if ((name == "socket" and rest.split(",")[0] not in families) or
                    (no_write_execute and "PROT_EXEC" in rest and
                     (name in ("mprotect", "pkey_mprotect") or
                      (name in ("mmap", "mremap") and "PROT_WRITE" in rest))) or
                    (private_devices and path.startswith("/dev/") and
                     not PRIVATE_DEVICES.match(path)) or
                    (proc_subset_pid and path.startswith("/proc/") and
                     not PROC_SUBSET_PID.match(path))):
                refused.append(name + "(" + rest.strip())
        self.assertEqual(refused, [])

    @unittest.skipIf(shutil.which("systemd-analyze") is None or shutil.which("strace") is None,
                     "systemd-analyze or strace is not installed")
    def test_the_sandbox_allows_everything_the_units_do(self):
        """The units' commands, traced while the service loads its pair and
        answers every endpoint, and while the timer's unit dumps, make only the
        calls and open only the files that their sandbox allows: a call it
        filters out would fail or end the service under systemd, which runs
        nothing sandboxed here."""
        # A sanitizer's runtime makes calls the packaged binary does not (the
        # leak checker traces the process with ptrace at exit).
        if harness.sanitized():
            self.skipTest("the binary runs under a sanitizer")
        service_trace = os.path.join(self.tmp, "trace")
        dump_trace = os.path.join(self.tmp, "dump-trace")
        os.mkdir(service_trace)
        os.mkdir(dump_trace)
        self.trace = ["strace", "-ff", "-qq", "-o"]
        self.trace_dir = service_trace
        self.traced = 0
        alice, bob = harness.vector(13), harness.vector(14)
        client = self.start_ok()
        client.save(alice, "alice")
        self.stop()
        client = self.start_ok()
        self.assertEqual(client.get(1)[1], "alice")
        client.save_batch([bob], ["bob"])
        client.reindex()
        self.assertEqual(client.identify(bob), "bob")
        client.print_database()
        client.echo({"a": 1})
        client.dump("other")
        client.load("other")
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("POST", "/search_embedding", body=b"{not json")
        self.assertIn(b"error", connection.getresponse().read())
        connection.close()
        dump_unit = read_unit(DUMP_UNIT_FILE)
        self.trace_dir = dump_trace
        _, done = self.run_command(self.one("Service.ExecStart", dump_unit), STOP_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.trace_dir = service_trace
        client.clear()
        self.stop()

        self.assertIn("accept", {name for name, _ in traced_calls(service_trace)})
        self.assert_sandbox_allows(self.settings, traced_calls(service_trace))
        self.assertIn("connect", {name for name, _ in traced_calls(dump_trace)})
        self.assert_sandbox_allows(dump_unit, traced_calls(dump_trace))

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_the_exposure_scores_are_low(self):
        for path in (UNIT_FILE, DUMP_UNIT_FILE):
            name = os.path.basename(path)
            with self.subTest(name):
                copy = os.path.join(self.tmp, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read().replace(INSTALLED_HELPER, os.path.abspath(HELPER))
                with open(copy, "w", encoding="utf-8") as f:
                    f.write(text)
                done = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                       "--no-pager", copy],
                                      capture_output=True, text=True, timeout=60)
                score = re.search(r"Overall exposure level for %s: ([\d.]+)" % re.escape(name),
                                  done.stdout)
                self.assertIsNotNone(score, done.stdout + done.stderr)
                self.assertLess(float(score.group(1)), 3.0, done.stdout)

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_systemd_accepts_the_units(self):
        # Copies that name the helper where it is here, and a man path that
        # holds vistrel(1), which the units give as their documentation.
        unit_dir = os.path.join(self.tmp, "units")
        man_dir = os.path.join(self.tmp, "man", "man1")
        os.makedirs(unit_dir)
        os.makedirs(man_dir)
        shutil.copy(MAN_PAGE, man_dir)
        copies = []
        for path in (UNIT_FILE, DUMP_UNIT_FILE, TIMER_FILE):
            with open(path, encoding="utf-8") as f:
                text = f.read().replace(INSTALLED_HELPER, os.path.abspath(HELPER))
            copies.append(os.path.join(unit_dir, os.path.basename(path)))
            with open(copies[-1], "w", encoding="utf-8") as f:
                f.write(text)
        env = dict(os.environ, MANPATH=os.path.dirname(man_dir))
        done = subprocess.run(["systemd-analyze", "verify", *copies], capture_output=True,
                              text=True, timeout=60, env=env)
        complaints = [line for line in (done.stdout + done.stderr).splitlines()
                      if "vistrel" in line]
        self.assertEqual(complaints, [])


if __name__ == "__main__":
    unittest.main()
