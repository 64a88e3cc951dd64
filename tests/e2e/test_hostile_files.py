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

from harness import ServiceTestCase, sanitized, vector
from test_maintenance import encode_entries, pack_int

FILE_TIMEOUT = 20


class PairFilesTestCase(ServiceTestCase):
    """A service in a directory of its own, whose file pairs a test writes
    and damages there."""

    def path(self, name):
        return os.path.join(self.svc.cwd, name)

    def call(self, endpoint, obj):
        return self.svc.call(endpoint, obj)

    def assert_error(self, reply, *fragments):
        self.assertEqual(list(reply), ["error"], reply)
        for fragment in fragments:
            self.assertIn(fragment, reply["error"])


class HostileFilesTest(PairFilesTestCase):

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

    def test_load_refuses_symbolic_links_to_the_pair(self):
        self.call("/save_embedding", {"embedding": vector(1), "meta": "real"})
        self.call("/reindex", {})
        self.assertEqual(self.call("/dump_database", {"filename": "real"})["message"], "ok")
        cases = [("both", ("index", "db")), ("index", ("index",)), ("db", ("db",))]
        for base, linked in cases:
            with self.subTest(linked=linked):
                for suffix in ("index", "db"):
                    name = self.path("%s.%s" % (base, suffix))
                    if suffix in linked:
                        os.symlink("real." + suffix, name)
                    else:
                        with open(self.path("real." + suffix), "rb") as src, \
                                open(name, "wb") as dst:
                            dst.write(src.read())
                self.call("/save_embedding", {"embedding": vector(2), "meta": "unsaved"})
                self.assert_error(self.call("/load_database", {"filename": base}),
                                  "%s.%s" % (base, linked[0]), "not a regular file")
                # The store is as it was: the unsaved entry is still there.
                self.assertEqual(self.call("/get_embedding", {"index": 2})["meta"], "unsaved")
                self.call("/load_database", {"filename": "real"})
        os.symlink("nowhere.index", self.path("dangling.index"))
        os.symlink("real.db", self.path("dangling.db"))
        self.assert_error(self.call("/load_database", {"filename": "dangling"}),
                          "dangling.index", "not a regular file")

    def write_pair_with_tag(self, base, tag):
        """A pair of one entry, vector(1), whose tag is tag."""
        if not os.path.exists(self.path("one.index")):
            self.call("/clear_database", {})
            self.call("/save_embedding", {"embedding": vector(1), "meta": "one"})
            self.call("/reindex", {})
            self.assertEqual(self.call("/dump_database", {"filename": "one"})["message"], "ok")
        with open(self.path("one.index"), "rb") as src, \
                open(self.path(base + ".index"), "wb") as dst:
            dst.write(src.read())
        with open(self.path(base + ".db"), "wb") as f:
            f.write(encode_entries(vector(1), [0], [tag]))

    def test_load_refuses_a_tag_longer_than_the_limit_and_says_which(self):
        # Builds before the limit saved tags of any length.
        for length in (4097, 10 << 20):
            with self.subTest(length=length):
                self.write_pair_with_tag("long", "x" * length)
                self.assert_error(self.call("/load_database", {"filename": "long"}),
                                  "long.db", "entry 0 holds a tag of %d bytes" % length,
                                  "at most 4096 bytes")
                self.assertEqual(self.call("/get_embedding", {"index": 0})["meta"], "one")
        self.write_pair_with_tag("longest", "y" * 4096)
        self.assertEqual(self.call("/load_database", {"filename": "longest"}), {"message": "ok"})
        self.assertEqual(self.call("/get_embedding", {"index": 0})["meta"], "y" * 4096)

    def test_crafted_counts_are_refused_before_memory_follows_them(self):
        """A file of empty elements claims millions of entries: each costs the
        file two bytes but a store far more."""
        self.write_pair_with_tag("crafted", "")
        count = 20_000_000
        empty = pack_int(0) * count
        cases = [
            ("empty tags", pack_int(0) + pack_int(0) + pack_int(count) + empty),
            ("ids", pack_int(0) + pack_int(count) + empty + pack_int(0)),
            ("zero floats", pack_int(count) + (pack_int(0) + pack_int(0)) * (count // 2)),
        ]
        for name, entries in cases:
            with self.subTest(name=name):
                with open(self.path("crafted.db"), "wb") as f:
                    f.write(entries)
                # Resets the peak (VmHWM) to the current resident size.
                with open("/proc/%d/clear_refs" % self.svc.proc.pid, "w") as f:
                    f.write("5")
                before = self.svc.rss_kib("VmHWM")
                reply = self.call("/load_database", {"filename": "crafted"})
                self.assertEqual(list(reply), ["error"], reply)
                if not sanitized():
                    grown_bytes = (self.svc.rss_kib("VmHWM") - before) * 1024
                    self.assertLess(grown_bytes, 2 * len(entries), name)
        self.assertEqual(self.call("/get_embedding", {"index": 0})["meta"], "one")


if __name__ == "__main__":
    unittest.main()
