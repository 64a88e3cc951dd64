"""File names and files that a hostile client or a stranger on the machine
chooses: a dump or a load touches nothing but regular files of the pair, and
never blocks the service."""

import json
import os
import socket
import stat
import threading
import time
import unittest

from harness import ServiceTestCase, vector

FILE_TIMEOUT = 20


class HostileFilesTest(ServiceTestCase):
    def path(self, name):
        return os.path.join(self.svc.cwd, name)

    def call(self, endpoint, obj):
        return self.svc.call(endpoint, obj)

    def assert_error(self, reply, *fragments):
        self.assertEqual(list(reply), ["error"], reply)
        for fragment in fragments:
            self.assertIn(fragment, reply["error"])

    def test_names_holding_nul_touch_no_file(self):
        victim = self.path("victim")
        with open(victim, "wb") as f:
            f.write(b"precious")
        for endpoint in ("/dump_database", "/load_database"):
            for name in (victim + "\u0000", "victim\u0000.txt", "\u0000"):
                with self.subTest(endpoint=endpoint, name=name):
                    self.assert_error(self.call(endpoint, {"filename": name}), "NUL")
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious")
        self.assertEqual(sorted(os.listdir(self.svc.cwd)), ["victim"])

    def test_load_of_a_device_named_with_nul_is_refused_at_once(self):
        started = time.monotonic()
        self.assert_error(self.call("/load_database", {"filename": "/dev/zero\u0000"}), "NUL")
        self.assertLess(time.monotonic() - started, FILE_TIMEOUT)

    def test_load_refuses_files_that_are_not_regular(self):
        self.call("/reindex", {})
        self.assertEqual(self.call("/dump_database", {"filename": "pair"})["message"], "ok")
        os.rename(self.path("pair.index"), self.path("saved.index"))
        os.mkfifo(self.path("pair.index"))
        # A FIFO would block open() until it gets a writer.
        reply = self.call("/load_database", {"filename": "pair"})
        self.assert_error(reply, "pair.index", "not a regular file")
        os.unlink(self.path("pair.index"))
        os.symlink("/dev/zero", self.path("pair.index"))
        self.assert_error(self.call("/load_database", {"filename": "pair"}), "not a regular file")
        # The file lock is free again: the next dump and load go through.
        os.unlink(self.path("pair.index"))
        os.rename(self.path("saved.index"), self.path("pair.index"))
        self.assertEqual(self.call("/dump_database", {"filename": "pair"})["message"], "ok")
        self.assertEqual(self.call("/load_database", {"filename": "pair"}), {"message": "ok"})

    def test_dump_never_replaces_or_removes_what_is_not_a_regular_file(self):
        self.call("/reindex", {})
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(self.path("sock.db"))
        os.mkfifo(self.path("fifo.index"))
        os.mkfifo(self.path("temp.index.next"))
        os.symlink("elsewhere", self.path("link.db.part"))
        cases = [("sock", "sock.db", stat.S_ISSOCK), ("fifo", "fifo.index", stat.S_ISFIFO),
                 ("temp", "temp.index.next", stat.S_ISFIFO), ("link", "link.db.part", stat.S_ISLNK)]
        for base, odd_file, kind in cases:
            with self.subTest(base=base):
                done = []
                worker = threading.Thread(
                    target=lambda: done.append(self.call("/dump_database", {"filename": base})),
                    daemon=True)
                worker.start()
                worker.join(FILE_TIMEOUT)
                self.assertTrue(done, "the dump blocked on " + odd_file)
                self.assert_error(done[0], odd_file, "not a regular file")
                self.assertTrue(kind(os.lstat(self.path(odd_file)).st_mode))
        names = sorted(os.listdir(self.svc.cwd))
        self.assertEqual(names, sorted(name for _, name, _ in cases))

    def test_base_name_too_long_for_the_file_system(self):
        self.call("/reindex", {})
        for length in (245, 249, 300):
            with self.subTest(length=length):
                name = "n" * length
                for endpoint in ("/dump_database", "/load_database"):
                    self.assert_error(self.call(endpoint, {"filename": name}),
                                      "too long", "at most 255 bytes")
        # The longest base name whose temporary names still fit works.
        name = "n" * 244
        self.assertEqual(self.call("/dump_database", {"filename": name})["message"], "ok")
        self.call("/save_embedding", {"embedding": vector(1), "meta": "later"})
        self.assertEqual(self.call("/load_database", {"filename": name}), {"message": "ok"})
        self.assertEqual(json.loads(self.svc.request("/get_embedding", b'{"index":1}').body),
                         {"error": "requested index exceeds db size"})


if __name__ == "__main__":
    unittest.main()
