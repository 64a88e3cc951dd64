"""packaging/vistrel.service: its commands, run the way systemd runs them.

systemd itself is not needed: the unit's ExecStart and ExecStop are parsed and
started with what systemd would give them (standard input from /dev/null, the
unit's Environment=, RUNTIME_DIRECTORY, the working directory), with the state
and runtime directories in a temporary directory and `vistrel` on PATH being
the binary under test.
"""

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
UNIT_FILE = os.path.join(ROOT, "packaging", "vistrel.service")
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

from vistrel_client import VistrelClient  # noqa: E402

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
    """An Exec*= value as the argument vector systemd would run.

    Handles the forms the unit uses: optional prefixes, quoting, "$$" for a
    literal "$" and "${NAME}" from the environment; anything else with "$" is
    refused rather than guessed at.
    """
    command = command.lstrip("-@:+!")

    def expand(word):
        def substitute(match):
            if match.group(0) == "$$":
                return "$"
            if match.group(1) is not None:
                return env.get(match.group(1), "")
            raise ValueError("unsupported substitution %r in %r" % (match.group(0), command))
        return re.sub(r"\$\$|\$\{(\w+)\}|\$", substitute, word)

    return [expand(word) for word in shlex.split(command)]


def unit_environment(settings):
    env = {}
    for assignment in settings.get("Service.Environment", []):
        for word in shlex.split(assignment):
            name, _, value = word.partition("=")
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
        self.env.update({
            "PATH": bin_dir + os.pathsep + os.environ.get("PATH", os.defpath),
            "RUNTIME_DIRECTORY": self.runtime_dir,
            "STATE_DIRECTORY": self.state_dir,
            "VISTREL_PORT": str(self.port),
        })

    def one(self, key):
        values = self.settings.get(key, [])
        self.assertEqual(len(values), 1, key)
        return values[0]

    def run_stop(self):
        argv = command_argv(self.one("Service.ExecStop"), self.env)
        done = subprocess.run(argv, cwd=self.state_dir, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=STOP_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_directories_agree(self):
        state = self.one("Service.StateDirectory")
        self.assertEqual(self.one("Service.WorkingDirectory"), "/var/lib/" + state)
        self.assertEqual(self.one("Service.RuntimeDirectory"), "vistrel")

    def test_started_like_the_unit_it_stays_up_answers_and_stops_cleanly(self):
        argv = command_argv(self.one("Service.ExecStart"), self.env)
        out_path = os.path.join(self.tmp, "stdout")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(argv, cwd=self.state_dir, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)

        def output():
            with open(out_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        def kill_if_running():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(kill_if_running)

        deadline = time.monotonic() + START_TIMEOUT
        while "Serving on port %d" % self.port not in output():
            self.assertIsNone(proc.poll(), "ended at start-up: " + output())
            self.assertLess(time.monotonic(), deadline, "did not start: " + output())
            time.sleep(0.05)

        # A service whose standard input is at its end would be gone by now.
        time.sleep(2.5)
        self.assertIsNone(proc.poll(), "ended on its own: " + output())

        client = VistrelClient("127.0.0.1", self.port)
        self.assertEqual(client.save([0.25] * 128, "someone"), 1)
        client.reindex()
        self.assertEqual(client.identify([0.25] * 128), "someone")
        # Relative file names land in the working directory, the state directory.
        size = client.dump("nightly")
        self.assertEqual(os.path.getsize(os.path.join(self.state_dir, "nightly.db")), size)

        self.run_stop()
        self.assertEqual(proc.wait(timeout=STOP_TIMEOUT), 0, output())
        # Stopping again, with nobody reading the service's input, must not hang.
        self.run_stop()

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_systemd_accepts_the_unit(self):
        done = subprocess.run(["systemd-analyze", "verify", UNIT_FILE], capture_output=True,
                              text=True, timeout=60)
        complaints = [line for line in (done.stdout + done.stderr).splitlines()
                      if "vistrel.service" in line]
        self.assertEqual(complaints, [])


if __name__ == "__main__":
    unittest.main()
