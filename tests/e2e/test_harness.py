"""The harness itself: a service that does not end as it should fails the test
that ran it. Driven with a stand-in for the binary that stops on Enter, or
does not, as each case asks."""

import os
import signal
import stat
import tempfile
import unittest
from unittest import mock

import harness

# Announces itself as the service does, then waits for Enter unless told to
# ignore it; it ends with the status it is given.
STAND_IN = """#!/usr/bin/env python3
import os, sys, time
print("Serving on port " + sys.argv[sys.argv.index("-p") + 1], flush=True)
if os.environ.get("STAND_IN_IGNORES_ENTER"):
    while True:
        time.sleep(1)
sys.stdin.readline()
sys.exit(int(os.environ.get("STAND_IN_STATUS", "0")))
"""


class HarnessTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="vistrel-stand-in-")
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "vistrel")
        with open(path, "w") as f:
            f.write(STAND_IN)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        patched = mock.patch.dict(os.environ, {"VISTREL_BIN": path})
        patched.start()
        self.addCleanup(patched.stop)

    def test_only_a_clean_stop_or_a_kill_the_test_asked_for_passes(self):
        def killed_by_someone_else(svc):
            os.kill(svc.proc.pid, signal.SIGKILL)
            svc.proc.wait()

        cases = [
            ("stops on Enter", {}, None, None),
            ("killed by the test", {}, lambda svc: svc.kill(), None),
            ("hangs on shutdown", {"STAND_IN_IGNORES_ENTER": "1"}, None,
             "did not stop within 1 s of Enter"),
            ("killed by someone else", {}, killed_by_someone_else, "status -9"),
            ("ends with a failure status", {"STAND_IN_STATUS": "3"}, None, "status 3"),
        ]
        for name, env, act, fault in cases:
            with self.subTest(name), mock.patch.object(harness, "STOP_TIMEOUT", 1):
                try:
                    with harness.Service(env=env) as svc:
                        if act:
                            act(svc)
                except AssertionError as e:
                    self.assertIsNotNone(fault, "reported: %s" % e)
                    self.assertIn(fault, str(e))
                else:
                    self.assertIsNone(fault, "not reported")


if __name__ == "__main__":
    unittest.main()
