"""The data home against what can go wrong around it: a second service started
on it, other users on the machine, a disk that fills up."""

import os
import resource
import signal
import stat
import tempfile
import unittest

from harness import Service, free_port, run_cli, vector

ENV = {"VISTREL_LOAD": "home"}
# A tag this long makes each save's record over 4 KiB.
LONG_TAG = "x" * 4000


def files_limited_to(size):
    """For preexec_fn: files the service writes stop growing at size bytes,
    as on a full disk (writes past it fail with EFBIG, not a signal)."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


class DataHomeTest(unittest.TestCase):
    def test_a_second_service_on_one_data_home_refuses_to_start(self):
        with tempfile.TemporaryDirectory(prefix="vistrel-home-") as cwd:
            with Service(cwd=cwd, env=ENV) as first:
                first.call("/save_embedding", {"embedding": vector(1), "meta": "kept"})
                before = {name: open(os.path.join(cwd, name), "rb").read()
                          for name in ("home.index", "home.db", "home.journal")}
                code, out, _ = run_cli("-s", "-p", free_port(), cwd=cwd, env=ENV, stdin=b"\n")
                self.assertEqual(code, 1)
                self.assertIn("VISTREL_LOAD: the data home home is in use by another service "
                              "(process %d), which holds home.lock;  Exited" % first.proc.pid, out)
                for name, data in before.items():
                    with open(os.path.join(cwd, name), "rb") as f:
                        self.assertEqual(f.read(), data, name + " was changed")
                first.kill()
            # The kernel released the killed service's lock: no stale lock.
            with Service(cwd=cwd, env=ENV) as again:
                self.assertEqual(again.call("/count_embeddings", {})["entries"], 2)

    def test_data_home_files_are_private_whatever_the_umask(self):
        previous = os.umask(0o022)
        try:
            with tempfile.TemporaryDirectory(prefix="vistrel-home-") as cwd:
                with Service(cwd=cwd, env=ENV) as service:
                    service.call("/save_embedding", {"embedding": vector(1), "meta": "a"})
                    service.call("/dump_database", {"filename": "other"})
                for name in ("home.index", "home.db", "home.journal", "home.lock",
                             "other.index", "other.db"):
                    mode = stat.S_IMODE(os.stat(os.path.join(cwd, name)).st_mode)
                    self.assertEqual(mode, 0o600, "%s has mode %o" % (name, mode))
        finally:
            os.umask(previous)

    def test_a_change_the_journal_cannot_hold_is_never_seen(self):
        with tempfile.TemporaryDirectory(prefix="vistrel-home-") as cwd:
            journal = os.path.join(cwd, "home.journal")
            acknowledged = []
            with Service(cwd=cwd, env=ENV, preexec_fn=files_limited_to(32 * 1024)) as service:
                for seed in range(40):
                    size_before = os.path.getsize(journal)
                    tag = "%s%d" % (LONG_TAG, seed)
                    reply = service.call("/save_embedding", {"embedding": vector(seed), "meta": tag})
                    if "error" in reply:
                        break
                    acknowledged.append(tag)
                self.assertGreater(len(acknowledged), 2)
                self.assertEqual(reply, {"error": "Unable to write the journal home.journal: "
                                                  "File too large"})
                entries = 1 + len(acknowledged)
                self.assertEqual(service.call("/count_embeddings", {})["entries"], entries)
                self.assertEqual(service.call("/get_embedding", {"index": entries}),
                                 {"error": "requested index exceeds db size"})
                self.assertEqual(os.path.getsize(journal), size_before,
                                 "what the failed write left in the journal was not cut")
                refused = service.call("/save_embedding", {"embedding": vector(99), "meta": "r"})
                self.assertIn("changes are refused until a dump to home succeeds",
                              refused["error"])
                self.assertNotIn("error", service.call("/search_embedding",
                                                       {"embedding": vector(1)}))
                service.kill()
            with Service(cwd=cwd, env=ENV) as restarted:
                self.assertNotIn("cut short", restarted.stdout())
                self.assertEqual(restarted.call("/count_embeddings", {})["entries"], entries)
                self.assertEqual(restarted.call("/get_embedding", {"index": entries - 1})["meta"],
                                 acknowledged[-1])


if __name__ == "__main__":
    unittest.main()
