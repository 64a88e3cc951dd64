"""A pair is loaded only when its two files belong together and hold nothing
but what their headers announce: an index from one dump with the entries of
another, or bytes after either file's end, are refused before the store
changes, and the bytes after an end are never read into memory."""

import os
import struct
import unittest

from harness import DIM, sanitized, vector
from test_hostile_files import PairFilesTestCase


class PairChecksTest(PairFilesTestCase):
    def dump(self, base, entries, indexed=None):
        """A pair of entries ((seed, tag) each) whose index holds the first
        indexed of them (all by default)."""
        self.call("/clear_database", {})
        indexed = len(entries) if indexed is None else indexed
        for i, (seed, tag) in enumerate(entries):
            if i == indexed:
                self.call("/reindex", {})
            self.call("/save_embedding", {"embedding": vector(seed), "meta": tag})
        if indexed == len(entries):
            self.call("/reindex", {})
        self.assertEqual(self.call("/dump_database", {"filename": base})["message"], "ok")

    def copy(self, source, target):
        with open(self.path(source), "rb") as src, open(self.path(target), "wb") as dst:
            dst.write(src.read())

    def assert_store_is_the_marker(self):
        reply = self.call("/get_embedding", {"index": 0})
        self.assertEqual(reply["meta"], "marker")
        reply = self.call("/search_embedding", {"embedding": vector(99)})
        self.assertEqual((reply["index"], reply["distance"]), (0, 0.0))

    def load_marker(self):
        self.dump("marker", [(99, "marker")])
        self.assertEqual(self.call("/load_database", {"filename": "marker"}), {"message": "ok"})

    def test_an_index_from_another_dump_is_refused(self):
        self.dump("first", [(1, "alice"), (2, "carol")])
        self.dump("second", [(3, "bob"), (4, "dave")])
        # The same vectors in another order, and one vector off by its last bit.
        self.dump("swapped", [(2, "carol"), (1, "alice")])
        self.dump("shorter", [(1, "alice")])
        self.load_marker()
        cases = [("second.db", "other vectors"), ("swapped.db", "same vectors, other order")]
        for db, name in cases:
            with self.subTest(name):
                self.copy("first.index", "mixed.index")
                self.copy(db, "mixed.db")
                self.assert_error(self.call("/load_database", {"filename": "mixed"}),
                                  "mixed.index", "mixed.db", "do not belong together")
                self.assert_store_is_the_marker()
        with self.subTest("an index of more vectors than entries"):
            self.copy("first.index", "mixed.index")
            self.copy("shorter.db", "mixed.db")
            self.assert_error(self.call("/load_database", {"filename": "mixed"}))
            self.assert_store_is_the_marker()
        with self.subTest("one bit of one value"):
            with open(self.path("first.index"), "rb") as f:
                index = bytearray(f.read())
            at = index.find(struct.pack("<%df" % DIM, *vector(2)))
            self.assertGreater(at, 0)
            index[at] ^= 1
            with open(self.path("mixed.index"), "wb") as f:
                f.write(index)
            self.copy("first.db", "mixed.db")
            self.assert_error(self.call("/load_database", {"filename": "mixed"}),
                              "do not belong together")
            self.assert_store_is_the_marker()

    def test_an_index_of_the_first_entries_still_loads(self):
        """Entries saved after the last rebuild are in the entries file only."""
        self.dump("partial", [(1, "alice"), (2, "carol"), (3, "bob")], indexed=2)
        self.load_marker()
        self.assertEqual(self.call("/load_database", {"filename": "partial"}), {"message": "ok"})
        reply = self.call("/search_embedding", {"embedding": vector(2)})
        self.assertEqual((reply["index"], reply["meta"], reply["distance"]), (1, "carol", 0.0))
        self.assertEqual(self.call("/get_embedding", {"index": 2})["meta"], "bob")

    def test_bytes_after_either_file_are_refused_unread(self):
        self.dump("pair", [(1, "alice"), (2, "carol")])
        self.load_marker()
        big = 512 << 20
        for suffix in (".index", ".db"):
            for extra in (1, 4096, big):
                with self.subTest(suffix=suffix, extra=extra):
                    self.copy("pair.index", "long.index")
                    self.copy("pair.db", "long.db")
                    # Sparse: the zeros take no disk, but a load that read
                    # them would hold them all.
                    size = os.path.getsize(self.path("long" + suffix))
                    os.truncate(self.path("long" + suffix), size + extra)
                    with open("/proc/%d/clear_refs" % self.svc.proc.pid, "w") as f:
                        f.write("5")
                    before = self.svc.rss_kib("VmHWM")
                    self.assert_error(self.call("/load_database", {"filename": "long"}),
                                      "long" + suffix, "%d bytes after its end" % extra)
                    if not sanitized():
                        grown = (self.svc.rss_kib("VmHWM") - before) << 10
                        self.assertLess(grown, 32 << 20)
                    self.assert_store_is_the_marker()
        self.assertEqual(self.call("/load_database", {"filename": "pair"}), {"message": "ok"})


if __name__ == "__main__":
    unittest.main()
