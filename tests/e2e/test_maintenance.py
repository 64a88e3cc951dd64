"""Printing, clearing, dumping and loading the database over HTTP."""

import json
import math
import os
import random
import struct
import time
import unittest

from harness import DIM, ServiceTestCase, compact, f32, vector

NO_INDEX_TO_SAVE = "There is no index to save: call /reindex or /load_database first"
OUT_OF_RANGE = "requested index exceeds db size"
HEADER = "\nDB Contents; Each row is an embedding\n"
# What a search with a one-value embedding writes to standard error.
STDERR_FENCE = "Error: Invalid embedding dimensions.  Must be 128\n"


def type_error(number, text):
    return "[json.exception.type_error.%d] %s" % (number, text)


def error_reply(message):
    return compact({"error": message}) + b"\n"


# The entries file is three vectors in dlib's serialisation: db (floats),
# dbids (64-bit ints), dbmeta (strings). Integers are a control byte (the
# byte count, 0x80 for a negative value) and the magnitude little-endian; a
# float is its mantissa and exponent as two such integers.

def pack_int(value):
    magnitude = abs(value)
    body = bytearray()
    while True:
        body.append(magnitude & 0xFF)
        magnitude >>= 8
        if magnitude == 0:
            break
    return bytes([len(body) | (0x80 if value < 0 else 0)]) + bytes(body)


def unpack_int(data, pos):
    control = data[pos]
    size = control & 0x0F
    if not 1 <= size <= 8 or pos + 1 + size > len(data):
        raise ValueError("no integer at %d" % pos)
    magnitude = int.from_bytes(data[pos + 1:pos + 1 + size], "little")
    return (-magnitude if control & 0x80 else magnitude), pos + 1 + size


def pack_float(value):
    fraction, exp = math.frexp(f32(value))
    mantissa, exponent = int(fraction * (1 << 24)), exp - 24
    for _ in range(8):
        if mantissa & 0xFF:
            break
        mantissa >>= 8
        exponent += 8
    return pack_int(mantissa) + pack_int(exponent)


def encode_entries(values, ids, tags):
    out = [pack_int(len(values))] + [pack_float(v) for v in values]
    out += [pack_int(len(ids))] + [pack_int(i) for i in ids]
    out.append(pack_int(len(tags)))
    for tag in tags:
        raw = tag.encode("utf-8")
        out += [pack_int(len(raw)), raw]
    return b"".join(out)


def decode_entries(data):
    """(values, ids, tags, offsets): offsets are where each integer starts."""
    pos, offsets = 0, []

    def integer():
        nonlocal pos
        offsets.append(pos)
        value, pos = unpack_int(data, pos)
        return value

    values = []
    for _ in range(integer()):
        mantissa = integer()
        values.append(math.ldexp(mantissa, integer()))
    ids = [integer() for _ in range(integer())]
    tags = []
    for _ in range(integer()):
        size = integer()
        tags.append(data[pos:pos + size].decode("utf-8"))
        pos += size
    if pos != len(data):
        raise ValueError("%d bytes after the third vector" % (len(data) - pos))
    return values, ids, tags, offsets


class ServiceCase(ServiceTestCase):
    def path(self, name):
        return os.path.join(self.svc.cwd, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def post(self, path, obj):
        reply = self.svc.request(path, json.dumps(obj).encode())
        self.assertEqual(reply.status, 200)
        return reply.body

    def save(self, values, tag):
        return json.loads(self.post("/save_embedding", {"embedding": values, "meta": tag}))

    def search(self, values):
        return json.loads(self.post("/search_embedding", {"embedding": values}))

    def entries(self):
        """Every entry of the live store as get_embedding answers it."""
        found = []
        while True:
            reply = json.loads(self.post("/get_embedding", {"index": len(found)}))
            if reply == {"error": OUT_OF_RANGE}:
                return found
            found.append(reply)

    def console_through_fences(self):
        """(stdout, stderr) through a line written on each after every line
        that earlier requests queued: each stream writes its lines in the
        order they were queued, however late its writer thread runs, so a
        line missing before the fence is not merely late."""
        fences = [(self.svc.stdout, HEADER), (self.svc.stderr, STDERR_FENCE)]
        seen = [read().count(line) for read, line in fences]
        self.post("/print_database", {})
        self.post("/search_embedding", {"embedding": [1]})
        texts = []
        for (read, line), count in zip(fences, seen):
            deadline = time.monotonic() + 60
            text = read()
            while text.count(line) <= count:
                self.assertLess(time.monotonic(), deadline, "%r never reached the console" % line)
                text = read()
            texts.append(line.join(text.split(line)[:count + 1]) + line)
        return texts

    def state(self):
        """The store and what a search answers for each entry."""
        entries = self.entries()
        return entries, [self.search(e["embedding"]) for e in entries]


class DumpAndLoadTest(ServiceCase):
    def test_round_trip(self):
        tagged = [(vector(1), "ann"), (vector(2), ""), (vector(3), "\u00e9\u20ac")]
        for values, tag in tagged:
            self.save(values, tag)
        self.post("/reindex", {})
        self.save(vector(4), "late")  # stored, not indexed
        placeholder = self.entries()[0]["embedding"]

        reply = self.post("/dump_database", {"filename": "snap"})
        size = os.path.getsize(self.path("snap.db"))
        self.assertEqual(reply, b'{"filesize":%d,"message":"ok"}' % size)
        self.assertEqual(sorted(os.listdir(self.svc.cwd)), ["snap.db", "snap.index"])
        values = placeholder + [v for vs, _ in tagged + [(vector(4), "late")] for v in vs]
        ids, tags = [0, 1, 2, 3, 4], ["", "ann", "", "\u00e9\u20ac", "late"]
        self.assertEqual(decode_entries(self.read("snap.db"))[:3], (values, ids, tags))
        self.assertEqual(self.read("snap.db"), encode_entries(values, ids, tags))
        self.assertEqual(self.read("snap.index")[:4], b"IwFl")

        before = self.entries()
        self.assertEqual(self.post("/clear_database", {}), b'{"message":"ok"}')
        self.assertEqual(self.entries(), [])
        self.assertEqual(self.post("/load_database", {"filename": "snap"}), b'{"message":"ok"}')
        self.assertEqual(self.entries(), before)
        # The loaded index answers at once and is the dumped snapshot.
        self.assertEqual(self.search(vector(3)), {"distance": 0.0, "index": 3,
                                                  "meta": "\u00e9\u20ac"})
        self.assertNotEqual(self.search(vector(4))["index"], 4)
        self.post("/reindex", {})
        self.assertEqual(self.search(vector(4)), {"distance": 0.0, "index": 4, "meta": "late"})
        self.assertEqual(self.svc.stdout().count("load_database()"), 1)
        self.assertIn("\nload_database()\n", self.svc.stdout())

    def test_dump_replaces_an_older_pair(self):
        self.post("/dump_database", {"filename": "snap"})
        first = self.read("snap.db")
        self.save(vector(1), "x" * 300)
        self.post("/reindex", {})
        reply = json.loads(self.post("/dump_database", {"filename": "snap"}))
        self.assertEqual(reply, {"filesize": os.path.getsize(self.path("snap.db")),
                                 "message": "ok"})
        self.assertGreater(reply["filesize"], len(first))
        self.assertEqual(decode_entries(self.read("snap.db"))[2], ["", "x" * 300])
        self.assertEqual(sorted(os.listdir(self.svc.cwd)), ["snap.db", "snap.index"])

    def test_unusable_filename_dumps_under_database(self):
        for request in ({}, None, {"filename": 5}, {"filename": None}, {"filename": []},
                        {"filename": {"a": "b"}}, [1, 2], "name"):
            with self.subTest(request=request):
                reply = self.post("/dump_database", request)
                self.assertEqual(reply, b'{"filesize":%d,"message":"ok"}'
                                 % os.path.getsize(self.path("database.db")))
                self.assertEqual(sorted(os.listdir(self.svc.cwd)),
                                 ["database.db", "database.index"])
                for name in os.listdir(self.svc.cwd):
                    os.remove(self.path(name))

    def test_base_name_with_a_directory(self):
        os.mkdir(self.path("sub"))
        reply = json.loads(self.post("/dump_database", {"filename": "sub/snap"}))
        self.assertEqual(reply["filesize"], os.path.getsize(self.path("sub/snap.db")))
        self.assertEqual(sorted(os.listdir(self.path("sub"))), ["snap.db", "snap.index"])
        self.assertEqual(self.post("/load_database", {"filename": "sub/snap"}),
                         b'{"message":"ok"}')

        reply = self.svc.request("/dump_database", b'{"filename":"nowhere/snap"}').body
        self.assertTrue(reply.startswith(b'{"error":"') and reply.endswith(b"}\n"), reply)
        self.assertIn("nowhere/snap", json.loads(reply)["error"])
        self.assertEqual(sorted(os.listdir(self.svc.cwd)), ["sub"])

    def test_load_without_a_usable_filename(self):
        before = self.state()
        _, errors = self.console_through_fences()
        cases = [
            ({}, type_error(302, "type must be string, but is null")),
            (None, type_error(302, "type must be string, but is null")),
            ({"filename": None}, type_error(302, "type must be string, but is null")),
            ({"filename": 3}, type_error(302, "type must be string, but is number")),
            ({"filename": ["a"]}, type_error(302, "type must be string, but is array")),
            ([1], type_error(305, "cannot use operator[] with a string argument with array")),
            ("snap", type_error(305, "cannot use operator[] with a string argument with string")),
        ]
        for request, message in cases:
            with self.subTest(request=request):
                self.assertEqual(self.post("/load_database", request),
                                 compact({"message": message}))
        printed, errors_after = self.console_through_fences()
        self.assertEqual(errors_after[len(errors):], STDERR_FENCE)
        self.assertNotIn("load_database()", printed)
        self.assertEqual(self.state(), before)

    def test_load_of_an_incomplete_pair(self):
        self.post("/dump_database", {"filename": "full"})
        self.write("only_index.index", self.read("full.index"))
        self.write("only_db.db", self.read("full.db"))
        self.write("dir.index", self.read("full.index"))
        os.mkdir(self.path("dir.db"))
        self.save(vector(1), "live")
        self.post("/reindex", {})
        before = self.state()
        for name in ("only_index", "only_db", "dir", "none", "full.db", ""):
            with self.subTest(name=name):
                self.assertEqual(self.post("/load_database", {"filename": name}),
                                 error_reply("both .index and .db files should exist for " + name))
        self.assertEqual(self.state(), before)
        self.assertNotIn("load_database()", self.console_through_fences()[0])

    def test_dump_without_an_index_keeps_the_older_pair(self):
        self.save(vector(1), "kept")
        self.post("/reindex", {})
        self.post("/dump_database", {"filename": "keep"})
        older = self.read("keep.index"), self.read("keep.db")
        self.post("/clear_database", {})
        for request in ({"filename": "keep"}, {"filename": "fresh"}, {}):
            with self.subTest(request=request):
                self.assertEqual(self.post("/dump_database", request),
                                 error_reply(NO_INDEX_TO_SAVE))
        self.assertEqual((self.read("keep.index"), self.read("keep.db")), older)
        self.assertEqual(sorted(os.listdir(self.svc.cwd)), ["keep.db", "keep.index"])
        # The older pair is still whole: it loads.
        self.assertEqual(self.post("/load_database", {"filename": "keep"}), b'{"message":"ok"}')
        self.assertEqual(self.search(vector(1)), {"distance": 0.0, "index": 1, "meta": "kept"})

    def test_failed_dump_keeps_the_older_pair(self):
        self.post("/dump_database", {"filename": "keep"})
        older = self.read("keep.index"), self.read("keep.db")
        self.save(vector(1), "newer")
        self.post("/reindex", {})
        os.mkdir(self.path("keep.db.part"))  # where the new entries file would be written
        reply = self.svc.request("/dump_database", b'{"filename":"keep"}').body
        self.assertTrue(reply.startswith(b'{"error":"') and reply.endswith(b"}\n"), reply)
        self.assertEqual((self.read("keep.index"), self.read("keep.db")), older)
        self.assertEqual(sorted(os.listdir(self.svc.cwd)), ["keep.db", "keep.db.part",
                                                            "keep.index"])


class DamagedPairTest(ServiceCase):
    """Every refused load leaves the live store, its index and searches as they were."""

    def setUp(self):
        super().setUp()
        self.post("/save_embedding", {"embeddings": [vector(i) for i in range(1, 4)],
                                      "metas": ["a", "b", "c"]})
        self.post("/reindex", {})
        self.post("/dump_database", {"filename": "three"})  # 4 entries, all indexed
        self.post("/save_embedding", {"embeddings": [vector(4), vector(5)],
                                      "metas": ["d", "e"]})
        self.post("/reindex", {})
        self.post("/dump_database", {"filename": "good"})  # 6 entries, all indexed
        self.good_db, self.good_index = self.read("good.db"), self.read("good.index")
        # A live store that differs from the dumped one.
        self.post("/clear_database", {})
        self.save(vector(7), "live")
        self.save(vector(8), "")
        self.post("/reindex", {})

    def assert_refused(self, cases):
        before = self.state()
        printed = self.svc.stdout().count("load_database()")
        for what, db, index in cases:
            with self.subTest(what=what):
                self.write("bad.db", db)
                self.write("bad.index", index)
                reply = self.svc.request("/load_database", b'{"filename":"bad"}').body
                self.assertTrue(reply.startswith(b'{"error":"') and reply.endswith(b"}\n"),
                                reply)
                self.assertEqual(list(json.loads(reply)), ["error"])
                self.assertEqual(self.state(), before)
        self.assertEqual(self.console_through_fences()[0].count("load_database()"), printed)

    def test_truncated_files(self):
        db, index = self.good_db, self.good_index
        cases = [("db[:%d]" % n, db[:n], index)
                 for n in (0, 1, 2, 3, 7, len(db) // 3, len(db) // 2, len(db) - 2, len(db) - 1)]
        cases += [("index[:%d]" % n, db, index[:n])
                  for n in (0, 3, 4, 20, 60, 93, 100, len(index) // 2, len(index) - 9,
                            len(index) - 1)]
        self.assert_refused(cases)

    def test_flipped_structure_bytes(self):
        db, index = self.good_db, self.good_index
        # Every integer of the entries file starts with its control byte; a
        # flipped one claims more than 8 bytes and cannot be read.
        starts = decode_entries(db)[3]
        picked = starts[:6] + starts[len(starts) // 2:len(starts) // 2 + 3] + starts[-6:]

        def flipped(data, at):
            data = bytearray(data)
            data[at] ^= 0xFF
            return bytes(data)

        cases = [("db control byte at %d" % at, flipped(db, at), index) for at in picked]
        # The type tags of the index and its parts, its dimension and its count.
        for at in (0, 3, index.find(b"IxF2"), index.find(b"ilar"), 4, 8, 15):
            cases.append(("index byte %d" % at, db, flipped(index, at)))
        self.assert_refused(cases)

    def test_foreign_content(self):
        noise = random.Random(7).randbytes(len(self.good_db))
        cases = [
            ("empty files", b"", b""),
            ("noise as entries", noise, self.good_index),
            ("noise as index", self.good_db, noise),
            ("index as entries", self.good_index, self.good_index),
            ("entries as index", self.good_db, self.good_db),
            ("trailing garbage in index", self.good_db, b"XXXX" + self.good_index),
        ]
        self.assert_refused(cases)

    def test_parts_that_disagree(self):
        values, ids, tags, _ = decode_entries(self.good_db)
        self.assertEqual(len(ids), 6)
        cases = [
            ("ids out of order", encode_entries(values, [0, 1, 2, 3, 5, 4], tags)),
            ("ids from 1", encode_entries(values, [1, 2, 3, 4, 5, 6], tags)),
            ("fewer tags", encode_entries(values, ids, tags[:-1])),
            ("more tags", encode_entries(values, ids, tags + ["x"])),
            ("one float short", encode_entries(values[:-1], ids, tags)),
            ("one float over", encode_entries(values + [0.5], ids, tags)),
            ("one entry short", encode_entries(values[:-DIM], ids[:-1], tags[:-1])),
            ("nothing", encode_entries([], [], [])),
        ]
        self.assert_refused([(what, db, self.good_index) for what, db in cases])
        # Encoded the same way but consistent, the entries file loads.
        self.write("bad.db", encode_entries(values, ids, tags))
        self.write("bad.index", self.good_index)
        self.assertEqual(self.post("/load_database", {"filename": "bad"}), b'{"message":"ok"}')

    def test_index_over_fewer_entries_loads_and_answers_within_them(self):
        self.write("mixed.db", self.good_db)
        self.write("mixed.index", self.read("three.index"))
        self.assertEqual(self.post("/load_database", {"filename": "mixed"}), b'{"message":"ok"}')
        self.assertEqual(len(self.entries()), 6)
        self.assertEqual(self.search(vector(2)), {"distance": 0.0, "index": 2, "meta": "b"})
        self.assertLess(self.search(vector(5))["index"], 4)
        self.post("/reindex", {})
        self.assertEqual(self.search(vector(5)), {"distance": 0.0, "index": 5, "meta": "e"})
        # The other way round, more indexed vectors than entries, is refused.
        self.write("mixed.db", self.read("three.db"))
        self.write("mixed.index", self.good_index)
        before = self.state()
        reply = self.svc.request("/load_database", b'{"filename":"mixed"}').body
        self.assertEqual(reply, error_reply("the index holds 6 vectors but the entries file only "
                                            "4 entries"))
        self.assertEqual(self.state(), before)

    def test_labels_that_name_no_entry_are_refused(self):
        # The last 48 bytes of the index are the labels of its six vectors.
        index = bytearray(self.good_index)
        self.assertEqual(struct.unpack("<6q", index[-48:]), (0, 1, 2, 3, 4, 5))
        index[-16:] = struct.pack("<2q", 6, 1 << 40)
        self.write("relabelled.db", self.good_db)
        self.write("relabelled.index", bytes(index))
        before = self.state()
        reply = self.svc.request("/load_database", b'{"filename":"relabelled"}').body
        self.assertIn(b"do not belong together", reply)
        self.assertEqual(self.state(), before)


class PrintAndClearTest(ServiceCase):
    def test_print_writes_one_row_per_entry(self):
        self.post("/clear_database", {})
        first = [0.5, 0.25, 1 / 3, 100.0, 1e-7, -2.0, 123456.0, 0.0] * 16
        second = vector(1)
        self.save(first, "a")
        self.save(second, "b")
        self.assertEqual(self.post("/print_database", {}), b'{"message":"ok"}')

        # Five significant digits; the very first value is padded with '0' to six characters.
        first_row = ("0000.5  0.25  0.33333  100  1e-07  -2  1.2346e+05  0  "
                     + "0.5  0.25  0.33333  100  1e-07  -2  1.2346e+05  0  " * 15 + "\n")
        second_row = "".join("%.5g  " % v for v in second) + "\n"
        expected = HEADER + first_row + second_row + "\n"
        self.assertEqual(self.svc.stdout().split("program\n", 1)[1], expected)

    def test_print_after_clear_has_no_rows(self):
        self.post("/clear_database", {})
        self.post("/print_database", {})
        self.assertEqual(self.svc.stdout().split("program\n", 1)[1], HEADER + "\n")

    def test_search_line_has_five_digits_after_print(self):
        base = vector(1)
        self.save(base, "x")
        self.post("/reindex", {})
        query = list(base)
        query[0] += 1.1111
        found = self.search(query)
        self.post("/print_database", {})
        self.assertEqual(self.search(query), found)
        lines = self.svc.stdout().splitlines()
        self.assertNotEqual("%g" % found["distance"], "%.5g" % found["distance"])
        self.assertEqual(lines[3], "I=1 D=%g" % found["distance"])
        self.assertEqual(lines[-1], "I=1 D=%.5g" % found["distance"])

    def test_print_and_clear_ignore_the_request(self):
        errors = self.svc.stderr()
        for body in (b"{}", b"[1,2]", b'"x"', b"null", b"0"):
            with self.subTest(body=body):
                self.assertEqual(self.svc.request("/print_database", body).body,
                                 b'{"message":"ok"}')
                self.assertEqual(self.svc.request("/clear_database", body).body,
                                 b'{"message":"ok"}')
        self.assertEqual(self.svc.stderr(), errors)
        self.assertEqual(self.entries(), [])


if __name__ == "__main__":
    unittest.main()
