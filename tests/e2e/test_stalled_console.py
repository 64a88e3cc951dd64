"""A service whose standard output is a pipe that nobody reads: the store
stays usable by every request that writes nothing there."""

import os
import subprocess
import threading
import time
import unittest

from harness import Service, free_port, vector

PRINTS = 4  # each prints ~60 KB: more than a pipe holds


class StalledConsoleService(Service):
    """The service with its standard output on a pipe that is read only up to
    the start-up lines, and again when the test drains it."""

    def _start(self, extra_args):
        self.port = free_port()
        self._out_path = os.devnull
        self._err_path = os.path.join(self._log_dir, "stderr")
        with open(self._err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [os.environ["VISTREL_BIN"], "-s", "-p", str(self.port)], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=err, cwd=self.cwd, env=self._env)
        for _ in range(2):
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("service ended at start-up")

    def drain(self):
        threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True).start()


class StalledConsoleTest(unittest.TestCase):
    def test_a_blocked_print_does_not_hold_the_store(self):
        with StalledConsoleService() as svc:
            for i in range(50):
                svc.call("/save_embedding", {"embedding": vector(i), "meta": "p%d" % i})
            svc.call("/reindex", {})
            printers = [threading.Thread(target=svc.call, args=("/print_database", {}),
                                         daemon=True) for _ in range(PRINTS)]
            for printer in printers:
                printer.start()
            time.sleep(1)
            self.assertTrue(any(p.is_alive() for p in printers), "the pipe never filled")

            answered = []

            def use_the_store():
                answered.append(svc.call("/get_embedding", {"index": 7})["meta"])
                answered.append(svc.call("/clear_database", {})["message"])
                answered.append(svc.call("/reindex", {})["message"])

            worker = threading.Thread(target=use_the_store, daemon=True)
            worker.start()
            worker.join(20)
            stalled = worker.is_alive()
            svc.drain()
            for printer in printers:
                printer.join(20)
            worker.join(20)
            self.assertFalse(stalled, "requests waited for the console")
            self.assertEqual(answered, ["p6", "ok", "ok"])


if __name__ == "__main__":
    unittest.main()
