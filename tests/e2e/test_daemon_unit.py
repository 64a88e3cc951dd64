"""packaging/vistrel.service and the dump timer: their commands, run the way
systemd runs them.

systemd itself is not needed: the units' Exec*= commands are parsed and run in
systemd's order with what systemd would give them (standard input from
/dev/null, the unit's Environment= with its %d specifier, the shipped
/etc/default/vistrel, the credential of LoadCredential= in
CREDENTIALS_DIRECTORY, the working directory, and for Type=notify a notify
socket of the test's own and WATCHDOG_USEC of WatchdogSec=), with the state
directory in a temporary directory and /usr/bin/vistrel being the binary
under test. A Type=notify start is over when the service sends READY=1. A stop
sends the unit's kill signal to the service and waits, up to TimeoutStopSec,
for it to end; `systemctl kill` of the timer's unit sends its signal to the
service the same way.
"""

import errno
import glob
import http.client
import os
import re
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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
PHOTOS_PACKAGING = os.path.join(ROOT, "clients", "photos", "packaging")
PHOTOS_UNIT_FILE = os.path.join(PHOTOS_PACKAGING, "vistrel-photos.service")
PHOTOS_DEFAULTS_FILE = os.path.join(PHOTOS_PACKAGING, "default")
# The vistrel package's drop-in for the photos unit.
PHOTOS_TOKEN_DROP_IN = os.path.join(PACKAGING, "vistrel-photos-token.conf")
INSTALLED_PHOTOS_CLIENT = "/usr/bin/vistrel-photos"
# Where the package installs the binary; the unit names it by this path.
INSTALLED_BINARY = "/usr/bin/vistrel"
KEPT_PAIR = ("vistrel.index", "vistrel.db")
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

from vistrel_client import VistrelClient, VistrelError  # noqa: E402
from photos_client import CLIENT, check_client  # noqa: E402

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


def with_drop_ins(settings, *drop_ins):
    """A unit's settings with those of its drop-ins, as systemd merges them:
    each drop-in's values after the unit's."""
    merged = {key: list(values) for key, values in settings.items()}
    for drop_in in drop_ins:
        for key, values in drop_in.items():
            merged.setdefault(key, []).extend(values)
    return merged


def command_argv(command, env):
    """An Exec*= value (without its prefixes) as the argument vector systemd
    would run, with the installed binary's path mapped to the one under test.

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
    return [os.path.abspath(harness.binary()) if word == INSTALLED_BINARY else word
            for word in argv]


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


class HeldConnections:
    """count connections to a port, held open without a byte sent; each one
    the service closes is opened again at once, as a hostile client would."""

    def __init__(self, port, count):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        for _ in range(count):
            self.open_one()
        self.thread = threading.Thread(target=self.hold, daemon=True)
        self.thread.start()

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if sock.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
            sock.close()
            return False
        self.selector.register(sock, selectors.EVENT_READ)
        return True

    def hold(self):
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                if not self.open_one():
                    # The service no longer listens.
                    time.sleep(0.05)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()
        return False


class DaemonUnitTest(unittest.TestCase):
    def setUp(self):
        self.settings = read_unit(UNIT_FILE)
        self.tmp = tempfile.mkdtemp(prefix="vistrel-unit-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.state_dir = os.path.join(self.tmp, "state")
        self.credentials_dir = os.path.join(self.tmp, "credentials")
        for d in (self.state_dir, self.credentials_dir):
            os.mkdir(d)
        self.install_credentials()
        self.notify = None
        if self.one("Service.Type") == "notify":
            self.notify = harness.NotifySocket(self.tmp)
            self.addCleanup(self.notify.close)

        self.port = harness.free_port()
        self.assertIn("VISTREL_PORT", unit_environment(self.settings),
                      "the unit sets no default port")
        self.assertEqual(self.one("Service.EnvironmentFile"), "-/etc/default/vistrel")
        # The shipped settings with every example value switched on: they must
        # all be values the service accepts.
        self.env = self.environment(environment_file(DEFAULTS_FILE, uncomment=True))
        self.proc = None
        self.starts = 0
        # strace's options when the unit's commands are traced, else None.
        self.trace = None

    def environment(self, settings_file):
        """The service's environment under systemd: the unit's Environment=
        (with %d, the credentials' directory), then settings_file (the
        assignments of /etc/default/vistrel), then what systemd sets."""
        env = {name: value.replace("%d", self.credentials_dir)
               for name, value in unit_environment(self.settings).items()}
        env.update(settings_file)
        env.update({
            "PATH": os.environ.get("PATH", os.defpath),
            "CREDENTIALS_DIRECTORY": self.credentials_dir,
            "STATE_DIRECTORY": self.state_dir,
            "VISTREL_PORT": str(self.port),
        })
        if self.notify is not None:
            env["NOTIFY_SOCKET"] = self.notify.path
            watchdog = self.settings.get("Service.WatchdogSec")
            if watchdog:
                env["WATCHDOG_USEC"] = str(int(float(watchdog[-1].rstrip("s")) * 1000000))
        return env

    def install_credentials(self):
        """The files of LoadCredential=, as systemd hands them to the service:
        copies readable by the service's user only. The token is one the
        package's install would write."""
        self.token = os.urandom(32).hex()
        for value in self.settings.get("Service.LoadCredential", []):
            name, _, source = value.partition(":")
            self.assertEqual((name, source), ("token", "/etc/vistrel/token"))
            path = os.path.join(self.credentials_dir, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(self.token + "\n")
            os.chmod(path, 0o400)

    def client(self):
        return VistrelClient("127.0.0.1", self.port, token=self.token)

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
        """(may fail, completed process) for one Exec*= value. `systemctl
        kill` is done as systemd would: its signal goes to the service."""
        may_fail, command = split_prefix(command)
        argv = command_argv(command, self.env)
        if argv[:2] == ["/usr/bin/systemctl", "kill"]:
            return may_fail, self.systemctl_kill(argv[2:])
        done = subprocess.run(self.argv(command), cwd=self.state_dir, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        return may_fail, done

    def systemctl_kill(self, args):
        options = dict(arg[2:].split("=", 1) for arg in args if arg.startswith("--"))
        units = [arg for arg in args if not arg.startswith("--")]
        self.assertEqual(units, ["vistrel.service"])
        self.assertEqual(options.pop("kill-whom"), "main")
        signum = getattr(signal, options.pop("signal"))
        self.assertEqual(options, {})
        running = self.proc is not None and self.proc.poll() is None
        if running:
            os.kill(self.service_pid(), signum)
        return subprocess.CompletedProcess(args, 0 if running else 1, "",
                                           "" if running else "vistrel.service is not running")

    def listens(self, proc):
        """True once the service listens, False if it ends first."""
        deadline = time.monotonic() + START_TIMEOUT
        while "Serving on port %d" % self.port not in self.output():
            if proc.poll() is not None:
                return False
            self.assertLess(time.monotonic(), deadline, "did not start: " + self.output())
            time.sleep(0.05)
        return True

    def ready(self, proc):
        """For Type=notify: True once the service sends READY=1, which it must
        send only once it listens; False if it ends first."""
        deadline = time.monotonic() + START_TIMEOUT
        while proc.poll() is None:
            self.assertLess(time.monotonic(), deadline, "not ready: " + self.output())
            message = self.notify.receive(0.05)
            if message is not None and message.get("READY") == "1":
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return True
        return False

    def start(self, first_client=None):
        """ExecStart, then each ExecStartPost once the start is over: right
        away for Type=simple (the service need not listen yet), at READY=1
        for Type=notify. With first_client,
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
            first_client(self.client())
        if self.notify is not None and not self.ready(proc):
            return self.output()
        for command in self.settings.get("Service.ExecStartPost", []):
            may_fail, done = self.run_command(command, START_TIMEOUT)
            if done.returncode != 0 and not may_fail:
                return done.stderr
        return None if self.listens(proc) else self.output()

    def start_ok(self, first_client=None):
        failed = self.start(first_client)
        self.assertIsNone(failed, failed)
        return self.client()

    def stop(self, status=0):
        """As systemd stops the unit: each ExecStop in order (one that fails
        without the "-" prefix ends the list), then the unit's kill signal to
        the service, which must end with status within TimeoutStopSec."""
        timeout = float(self.one("Service.TimeoutStopSec"))
        began = time.monotonic()
        for command in self.settings.get("Service.ExecStop", []):
            may_fail, done = self.run_command(command, timeout)
            if done.returncode != 0:
                self.assertTrue(may_fail, done.stderr)
        if self.proc.poll() is None:
            kill_signal = self.settings.get("Service.KillSignal", ["SIGTERM"])[-1]
            os.kill(self.service_pid(), getattr(signal, kill_signal))
        try:
            returncode = self.proc.wait(timeout=max(0.0, timeout - (time.monotonic() - began)))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.fail("still running after TimeoutStopSec: " + self.output())
        self.assertEqual(returncode, status, self.output())

    def service_pid(self):
        """The service's process: the started one, or strace's child when
        the commands are traced."""
        if self.trace is None:
            return self.proc.pid
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            return int(f.read().split()[0])

    def checkpoint_by_timer(self):
        """The timer's unit, run once; returns when the service reports the
        write it asked for."""
        written = self.output().count("Checkpoint: wrote vistrel.index and vistrel.db")
        _, done = self.run_command(self.one("Service.ExecStart", read_unit(DUMP_UNIT_FILE)),
                                   STOP_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        deadline = time.monotonic() + STOP_TIMEOUT
        while self.output().count("Checkpoint: wrote vistrel.index and vistrel.db") == written:
            self.assertLess(time.monotonic(), deadline, "no checkpoint: " + self.output())
            time.sleep(0.05)

    def kept_pair(self):
        return [os.path.join(self.state_dir, name) for name in KEPT_PAIR]

    def test_directories_agree(self):
        state = self.one("Service.StateDirectory")
        self.assertEqual(self.one("Service.WorkingDirectory"), "/var/lib/" + state)

    def test_started_like_the_unit_it_stays_up_answers_and_stops_cleanly(self):
        client = self.start_ok()
        # A service that read its standard input, /dev/null, would be gone by now.
        time.sleep(2.5)
        self.assertIsNone(self.proc.poll(), "ended on its own: " + self.output())

        self.assertEqual(client.save([0.25] * 128, "someone"), 1)
        client.reindex()
        self.assertEqual(client.identify([0.25] * 128), "someone")
        # Relative file names land in the working directory, the state directory.
        size = client.dump("nightly")
        self.assertEqual(os.path.getsize(os.path.join(self.state_dir, "nightly.db")), size)
        self.stop()

    def test_systemd_hears_of_readiness_and_the_stop_and_the_journal_of_no_search(self):
        client = self.start_ok()
        ready = [m for m in self.notify.messages if "READY" in m][0]
        self.assertEqual(ready["STATUS"][:len("Serving on port %d: " % self.port)],
                         "Serving on port %d: " % self.port)
        self.assertEqual(client.save([0.25] * 128, "someone"), 1)
        client.reindex()
        lines = len(self.output().splitlines())
        for _ in range(200):
            self.assertEqual(client.identify([0.25] * 128), "someone")
        self.assertEqual(client.health()["status"], "ok")
        self.stop()
        self.assertEqual(self.notify.wait_for("STOPPING")["STOPPING"], "1")
        written = self.output().splitlines()[lines:]
        self.assertEqual(len(written), 1, written)
        self.assertRegex(written[0], r"^Stopped: wrote vistrel\.index and vistrel\.db "
                                     r"\(2 entries, [\d,]+ bytes\) in \d+\.\d+ s$")
        self.assertNotIn("Press enter", self.output())

    def test_entries_survive_a_stop_and_a_start_as_they_were(self):
        alice, bob, carol = harness.vector(1), harness.vector(2), harness.vector(3)
        client = self.start_ok()
        # The first start writes the empty store as the pair its journal extends.
        self.assertTrue(os.path.exists(os.path.join(self.state_dir, "vistrel.journal")))
        client.save(alice, "alice")
        client.save_batch([bob], ["bob"])
        client.reindex()
        # Saved after the last rebuild: kept too, and searchable after the
        # next rebuild, as before the stop.
        client.save(carol, "carol")
        self.stop()
        self.assertTrue(all(map(os.path.exists, self.kept_pair())))

        client = self.start_ok()
        for index, (values, tag) in enumerate([(alice, "alice"), (bob, "bob"), (carol, "carol")],
                                              start=1):
            self.assertEqual(client.get(index), ([harness.f32(v) for v in values], tag))
        self.assertEqual(client.identify(bob), "bob")
        self.assertNotEqual(client.identify(carol), "carol")
        client.reindex()
        self.assertEqual(client.identify(carol), "carol")
        self.assertRaises(VistrelError, client.get, 4)

        # Emptying the database is kept as well.
        client.clear()
        self.stop()
        client = self.start_ok()
        self.assertRaises(VistrelError, client.get, 1)
        self.stop()

    def test_a_failed_write_at_stop_is_reported_and_the_older_pair_kept(self):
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
        self.stop(status=1)
        self.assertIn("At the stop, could not write vistrel.index and vistrel.db: ", self.output())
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

    def status_of_echo(self, address, token):
        """The status of an /echo sent to address with token (None: none),
        or None when nothing listens there."""
        connection = http.client.HTTPConnection(address, self.port, timeout=30)
        headers = {} if token is None else {"Authorization": "Bearer " + token}
        try:
            connection.request("POST", "/echo", body=b"{}", headers=headers)
            return connection.getresponse().status
        except ConnectionRefusedError:
            return None
        finally:
            connection.close()

    def test_as_shipped_only_this_machine_reaches_it_and_every_request_needs_the_token(self):
        """As installed, the service listens on 127.0.0.1 only; one line of
        /etc/default/vistrel opens it to every address, and on each the token
        the unit hands over is required."""
        with open(DEFAULTS_FILE, encoding="utf-8") as f:
            listen_lines = [line for line in f if line.startswith("#VISTREL_LISTEN=")]
        self.assertEqual(len(listen_lines), 1)
        opened = dict(environment_file(DEFAULTS_FILE),
                      **dict([listen_lines[0][1:].strip().split("=", 1)]))
        for name, settings_file, other_address_served in (
                ("as shipped", environment_file(DEFAULTS_FILE), False),
                ("with the VISTREL_LISTEN line", opened, True)):
            with self.subTest(name):
                # A case that failed left its service running.
                if self.proc is not None and self.proc.poll() is None:
                    self.proc.kill()
                    self.proc.wait()
                self.env = self.environment(settings_file)
                self.start_ok()
                for address in ("127.0.0.1", "127.0.0.2"):
                    served = address == "127.0.0.1" or other_address_served
                    self.assertEqual(self.status_of_echo(address, self.token),
                                     200 if served else None, address)
                    for token in (None, "0" * 64, self.token[:-1]):
                        self.assertEqual(self.status_of_echo(address, token),
                                         401 if served else None, address)
                self.stop()

    def test_the_timer_checkpoints_the_running_service_so_a_crash_keeps_that_write(self):
        dump_unit = read_unit(DUMP_UNIT_FILE)
        timer = read_unit(TIMER_FILE)
        self.assertIn("vistrel.service", self.one("Unit.PartOf", timer))
        self.assertIn("vistrel.service", self.one("Install.WantedBy", timer))
        self.assertIn("vistrel.service", self.one("Unit.Requisite", dump_unit))
        self.assertTrue(timer.get("Timer.OnUnitActiveSec"))

        alice = harness.vector(6)
        client = self.start_ok()
        client.save(alice, "alice")
        self.checkpoint_by_timer()
        client.save(harness.vector(7), "after the checkpoint")

        self.proc.kill()
        self.proc.wait()
        # With the service gone, the timer's unit fails and changes nothing.
        kept = list(map(read_bytes, self.kept_pair()))
        _, done = self.run_command(self.one("Service.ExecStart", dump_unit), STOP_TIMEOUT)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(list(map(read_bytes, self.kept_pair())), kept)
        client = self.start_ok()
        self.assertEqual(client.get(1)[1], "alice")
        # Saved after the dump, and kept by the journal.
        self.assertEqual(client.get(2)[1], "after the checkpoint")
        self.stop()

    def test_clients_holding_every_connection_delay_neither_the_checkpoint_nor_the_stop(self):
        # Four thousand connections held open, each opened again when the
        # service closes it: requests to the port wait behind them for
        # longer than any client of the unit would.
        alice, bob = harness.vector(15), harness.vector(16)
        client = self.start_ok()
        client.save(alice, "alice")
        with HeldConnections(self.port, 4000):
            self.checkpoint_by_timer()
            self.proc.kill()
            self.proc.wait()
        client = self.start_ok()
        self.assertEqual(client.get(1)[1], "alice")
        client.save(bob, "bob")
        with HeldConnections(self.port, 4000):
            self.stop()
        client = self.start_ok()
        self.assertEqual(client.get(2)[1], "bob")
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
    def test_the_sandbox_allows_everything_the_service_does(self):
        """The unit's command, traced while the service loads its pair,
        answers every endpoint, writes its pair when the timer asks and at
        the stop, makes only the calls and opens only the files that its
        sandbox allows: a call it filters out would fail or end the service
        under systemd, which runs nothing sandboxed here. (The timer's unit
        only runs systemctl, which needs systemd.)"""
        # A sanitizer's runtime makes calls the packaged binary does not (the
        # leak checker traces the process with ptrace at exit).
        if harness.sanitized():
            self.skipTest("the binary runs under a sanitizer")
        service_trace = os.path.join(self.tmp, "trace")
        os.mkdir(service_trace)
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
        connection.request("POST", "/search_embedding", body=b"{not json",
                           headers={"Authorization": "Bearer " + self.token})
        self.assertIn(b"error", connection.getresponse().read())
        connection.close()
        self.checkpoint_by_timer()
        client.clear()
        self.stop()

        calls = traced_calls(service_trace)
        self.assertIn("accept", {name for name, _ in calls})
        # The pair was written, at the timer's request and at the stop.
        self.assertTrue(any(name.startswith("rename") for name, _ in calls))
        self.assert_sandbox_allows(self.settings, calls)

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_the_exposure_scores_are_low(self):
        for path in (UNIT_FILE, DUMP_UNIT_FILE):
            name = os.path.basename(path)
            with self.subTest(name):
                copy = os.path.join(self.tmp, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read().replace(INSTALLED_BINARY,
                                            os.path.abspath(harness.binary()))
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
        # Copies that name the helper and the photos client where they are
        # here, with the vistrel package's drop-in for the photos unit, and a
        # man path that holds the pages the units give as their documentation.
        unit_dir = os.path.join(self.tmp, "units")
        man_dir = os.path.join(self.tmp, "man", "man1")
        os.makedirs(os.path.join(unit_dir, "vistrel-photos.service.d"))
        os.makedirs(man_dir)
        shutil.copy(MAN_PAGE, man_dir)
        shutil.copy(os.path.join(PHOTOS_PACKAGING, "vistrel-photos.1"), man_dir)
        shutil.copy(PHOTOS_TOKEN_DROP_IN, os.path.join(unit_dir, "vistrel-photos.service.d",
                                                       "vistrel-token.conf"))
        copies = []
        for path in (UNIT_FILE, DUMP_UNIT_FILE, TIMER_FILE, PHOTOS_UNIT_FILE):
            with open(path, encoding="utf-8") as f:
                text = f.read().replace(INSTALLED_PHOTOS_CLIENT, os.path.abspath(CLIENT))
                text = text.replace(INSTALLED_BINARY, os.path.abspath(harness.binary()))
            copies.append(os.path.join(unit_dir, os.path.basename(path)))
            with open(copies[-1], "w", encoding="utf-8") as f:
                f.write(text)
        env = dict(os.environ, MANPATH=os.path.dirname(man_dir))
        done = subprocess.run(["systemd-analyze", "verify", *copies], capture_output=True,
                              text=True, timeout=60, env=env)
        complaints = [line for line in (done.stdout + done.stderr).splitlines()
                      if "vistrel" in line]
        self.assertEqual(complaints, [])


class PhotosUnitTest(unittest.TestCase):
    """vistrel-photos.service (the photos page, a dynamic user) run as systemd
    runs it: with the vistrel package installed beside it (its drop-in
    merged into the unit), and alone."""

    def setUp(self):
        check_client()
        self.tmp = tempfile.mkdtemp(prefix="vistrel-photos-unit-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # The token as the vistrel package's install writes it: root only.
        self.token_file = os.path.join(self.tmp, "token")
        with open(os.open(self.token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(os.urandom(32).hex() + "\n")

    def page_status(self, settings, service_port):
        """(HTTP status, reply) of the page's /api/status, its server started
        by the unit's ExecStart with the unit's environment and credentials,
        the shipped settings pointed at the service's port."""
        credentials = os.path.join(self.tmp, "credentials-%d" % service_port)
        os.mkdir(credentials)
        for value in settings.get("Service.LoadCredential", []):
            name, _, source = value.partition(":")
            # The source is the service's own token, as its unit loads it.
            self.assertIn("token:" + source, read_unit(UNIT_FILE)["Service.LoadCredential"])
            shutil.copyfile(self.token_file, os.path.join(credentials, name))
            os.chmod(os.path.join(credentials, name), 0o400)
        env = {name: value.replace("%d", credentials)
               for name, value in unit_environment(settings).items()}
        env.update(environment_file(PHOTOS_DEFAULTS_FILE))
        page_port = harness.free_port()
        env.update({"PATH": os.environ["PATH"], "CREDENTIALS_DIRECTORY": credentials,
                    "XDG_CACHE_HOME": self.tmp, "VISTREL_PHOTOS_PORT": str(page_port),
                    "VISTREL_URL": env["VISTREL_URL"].replace(":5100", ":%d" % service_port)})
        _, command = split_prefix(settings["Service.ExecStart"][-1])
        argv = [CLIENT if word == INSTALLED_PHOTOS_CLIENT else word
                for word in command_argv(command, env)]
        out_path = os.path.join(self.tmp, "page-%d.out" % service_port)
        with open(out_path, "wb") as out:
            page = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + START_TIMEOUT
            while b"Serving the page at" not in read_bytes(out_path):
                self.assertIsNone(page.poll(), read_bytes(out_path))
                self.assertLess(time.monotonic(), deadline, read_bytes(out_path))
                time.sleep(0.1)
            connection = http.client.HTTPConnection("127.0.0.1", page_port, timeout=60)
            try:
                connection.request("GET", "/api/status")
                reply = connection.getresponse()
                return reply.status, reply.read().decode("utf-8", "replace")
            finally:
                connection.close()
        finally:
            page.terminate()
            page.wait()

    def test_installed_with_the_service_the_page_gets_its_token_as_a_credential(self):
        photos = read_unit(PHOTOS_UNIT_FILE)
        self.assertEqual(photos["Service.DynamicUser"], ["yes"])
        together = with_drop_ins(photos, read_unit(PHOTOS_TOKEN_DROP_IN))
        # Nothing but the credential hands the token over: the shipped
        # settings name no token file, which a dynamic user could not read.
        self.assertNotIn("VISTREL_TOKEN_FILE", environment_file(PHOTOS_DEFAULTS_FILE))
        for case, settings, service_env, answer in (
                ("with the vistrel package", together,
                 {"VISTREL_TOKEN_FILE": self.token_file}, '"faces":0'),
                ("alone, against a service without a token", photos, {}, '"faces":0'),
                ("alone, against a service that wants one", photos,
                 {"VISTREL_TOKEN_FILE": self.token_file}, "wants a token")):
            with self.subTest(case):
                with harness.Service(env=dict(service_env, VISTREL_LISTEN="127.0.0.1")) as svc:
                    status, body = self.page_status(settings, svc.port)
                self.assertIn(answer, body)
                self.assertEqual(status, 200 if answer.startswith('"faces"') else 502, body)


if __name__ == "__main__":
    unittest.main()
