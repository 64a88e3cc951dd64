"""Saving, fetching, searching and reindexing embeddings over HTTP."""

import json
import unittest

from harness import (DIM, Service, ServiceTestCase, compact, f32, load_faces,
                     squared_distance, vector)

ARRAY_REQUEST = ("[json.exception.type_error.305] cannot use operator[] with a string argument "
                 "with array")
DIMENSIONS = "Invalid embedding dimensions.  Must be 128"
LIMIT = "DB size limit 50 reached! cannot add more embeddings"
NOT_FINITE = "Embedding values must be finite numbers"
OUT_OF_RANGE = "requested index exceeds db size"
NO_INDEX = "There is no index to search: call /reindex or /load_database first"
FLT_MAX = 3.4028234663852886e+38
MAX_TAG_BYTES = 4096


def tag_too_long(size):
    return "The tag holds %d bytes; a tag may hold at most %d bytes" % (size, MAX_TAG_BYTES)


def type_error(expected, found):
    return "[json.exception.type_error.302] type must be %s, but is %s" % (expected, found)


class ServiceCase(ServiceTestCase):
    def post(self, path, obj):
        """The raw reply body for obj sent as JSON."""
        reply = self.svc.request(path, json.dumps(obj).encode())
        self.assertEqual(reply.status, 200)
        return reply.body

    def entry(self, index):
        return json.loads(self.post("/get_embedding", {"index": index}))

    def assert_entries(self, expected):
        """The store holds exactly these (values, tag) pairs after the placeholder."""
        for i, (values, tag) in enumerate(expected, start=1):
            self.assertEqual(self.entry(i), {"embedding": [f32(v) for v in values], "meta": tag})
        self.assertEqual(self.entry(len(expected) + 1), {"error": OUT_OF_RANGE})

    def error_lines(self, ignore=OUT_OF_RANGE):
        """The "Error: " lines on standard error, without those of ignore."""
        return [line for line in self.svc.stderr().splitlines()
                if line.startswith("Error: ") and line != "Error: %s" % ignore]


class SaveAndGetTest(ServiceCase):
    def test_single_save_then_get_returns_doubles_and_tag(self):
        values = [0.1, 0.5, -2.25, 3.0] * 32
        self.assertEqual(self.post("/save_embedding", {"embedding": values, "meta": "ann"}),
                         b'{"index":1}')
        expected = (b'{"embedding":[' + b",".join([b"0.10000000149011612,0.5,-2.25,3.0"] * 32)
                    + b'],"meta":"ann"}')
        self.assertEqual(self.post("/get_embedding", {"index": 1}), expected)
        self.assertEqual(self.post("/save_embedding", {"embedding": vector(2), "meta": None}),
                         b'{"index":2}')
        self.assertEqual(self.post("/save_embedding",
                                   {"embedding": vector(3), "meta": "\u00e9\u20ac"}),
                         b'{"index":3}')
        self.assertEqual(self.post("/get_embedding", {"index": 3}),
                         compact({"embedding": vector(3), "meta": "\u00e9\u20ac"}))
        self.assert_entries([(values, "ann"), (vector(2), ""), (vector(3), "\u00e9\u20ac")])
        self.assertEqual(self.error_lines(), [])

    def test_placeholder_is_entry_zero_and_the_same_in_every_run(self):
        first = self.entry(0)
        self.assertEqual(first["meta"], "")
        self.assertEqual(len(first["embedding"]), DIM)
        self.assertTrue(all(0 <= v < 1 for v in first["embedding"]))
        with Service() as other:
            again = json.loads(other.request("/get_embedding", b'{"index":0}').body)
        self.assertEqual(first, again)

    def test_batches(self):
        a, b, c, d = (vector(i) for i in range(4))
        cases = [
            # (request, reply, entries stored by it)
            ({"embeddings": [a, b], "metas": ["x", "y"]}, {"index": 2}, [(a, "x"), (b, "y")]),
            ({"embeddings": [c]}, {"index": 3}, [(c, "")]),
            ({"embeddings": [d], "metas": None}, {"index": 4}, [(d, "")]),
            ({"embeddings": [a], "metas": ["p", "q", "r"]}, {"index": 5}, [(a, "p")]),
            ({"embedding": b, "meta": "single", "embeddings": "not converted"}, {"index": 6},
             [(b, "single")]),
            ({"embedding": c, "embeddings": [a, b], "metas": ["no", "no"]}, {"index": 7},
             [(c, "")]),
            ({}, {"index": 7}, []),
            (None, {"index": 7}, []),
            ({"embedding": None, "embeddings": None}, {"index": 7}, []),
            ({"embeddings": []}, {"index": 7}, []),
            ({"embeddings": [a, b], "metas": ["only one"]},
             {"error": "metas holds 1 tags for 2 embeddings"}, []),
            ({"embeddings": [a], "metas": []}, {"error": "metas holds 0 tags for 1 embeddings"},
             []),
        ]
        stored = []
        for request, reply, added in cases:
            with self.subTest(request=request):
                self.assertEqual(self.post("/save_embedding", request), compact(reply))
                stored += added
                self.assert_entries(stored)
        self.assertEqual(self.error_lines(), ["Error: metas holds 1 tags for 2 embeddings",
                                              "Error: metas holds 0 tags for 1 embeddings"])
        metas_lines = [line for line in self.svc.stdout().splitlines() if line.startswith("[")]
        self.assertEqual(metas_lines, ['["x","y"]', '["p","q","r"]', '["only one"]', "[]"])

    def test_empty_batch_with_metas_writes_the_metas_line(self):
        self.assertEqual(self.post("/save_embedding", {"embeddings": [], "metas": []}),
                         b'{"index":0}')
        self.assertEqual(self.svc.stdout().splitlines()[2:], ["[]"])

    def test_failing_batch_keeps_the_entries_before_the_failure(self):
        a, c = vector(1), vector(3)
        request = {"embeddings": [a, vector(2)[:127], c], "metas": ["a", "b", "c"]}
        self.assertEqual(self.post("/save_embedding", request), compact({"error": DIMENSIONS}))
        self.assert_entries([(a, "a")])
        self.assertEqual(self.error_lines(), ["Error: " + DIMENSIONS])

    def test_store_limit_is_51_entries(self):
        first = [vector(i) for i in range(1, 49)]
        self.assertEqual(self.post("/save_embedding", {"embeddings": first}), b'{"index":48}')
        # 49 entries now: two more fit, the third is refused.
        last = {"embeddings": [vector(49), vector(50), vector(51)], "metas": ["49", "50", "51"]}
        self.assertEqual(self.post("/save_embedding", last), compact({"error": LIMIT}))
        self.assertEqual(self.entry(50), {"embedding": vector(50), "meta": "50"})
        self.assertEqual(self.entry(51), {"error": OUT_OF_RANGE})
        for request, error in [({"embedding": vector(52)}, LIMIT),
                               ({"embedding": vector(52)[:127]}, DIMENSIONS),
                               ({"embedding": [1e39] * DIM}, NOT_FINITE),
                               ({"embeddings": [vector(52)]}, LIMIT)]:
            with self.subTest(request=request):
                self.assertEqual(self.post("/save_embedding", request), compact({"error": error}))
        self.assertEqual(self.post("/save_embedding", {}), b'{"index":50}')
        self.assertEqual(self.entry(51), {"error": OUT_OF_RANGE})
        self.assertEqual(self.post("/reindex", {}), b'{"message":"ok"}')
        self.assertEqual(json.loads(self.post("/search_embedding", {"embedding": vector(50)})),
                         {"distance": 0.0, "index": 50, "meta": "50"})

    def test_refused_saves_store_nothing(self):
        good = vector(1)
        cases = [
            ([1, 2], ARRAY_REQUEST),
            ("text", ARRAY_REQUEST.replace("array", "string")),
            ({"embedding": "x"}, type_error("array", "string")),
            ({"embedding": {"a": 1}}, type_error("array", "object")),
            ({"embedding": good[:-1] + ["1"]}, type_error("number", "string")),
            ({"embedding": good[:-1] + [None]}, type_error("number", "null")),
            ({"embedding": good, "meta": 5}, type_error("string", "number")),
            ({"embedding": good, "meta": ["a"]}, type_error("string", "array")),
            ({"embeddings": good}, type_error("array", "number")),
            ({"embeddings": [good, "x"]}, type_error("array", "string")),
            ({"embeddings": [good], "metas": "a"}, type_error("array", "string")),
            ({"embeddings": [good], "metas": ["a", 1]}, type_error("string", "number")),
            ({"embedding": []}, DIMENSIONS),
            ({"embedding": good + [0]}, DIMENSIONS),
            ({"embedding": good[:-1] + [1e39]}, NOT_FINITE),
            ({"embedding": good[:-1] + [-1e39]}, NOT_FINITE),
            ({"embeddings": [good[:-1] + [3.5e38]]}, NOT_FINITE),
            ({"embedding": good, "meta": "x" * (MAX_TAG_BYTES + 1)}, tag_too_long(4097)),
            ({"embeddings": [good], "metas": ["\u00e9" * 2049]}, tag_too_long(4098)),
            ({"embedding": good, "meta": "x" * 10_000_000}, tag_too_long(10_000_000)),
        ]
        for request, error in cases:
            with self.subTest(request=request):
                self.assertEqual(self.post("/save_embedding", request), compact({"error": error}))
        self.assertEqual(self.post("/save_embedding", {}), b'{"index":0}')
        self.assertEqual(self.error_lines(), ["Error: " + error for _, error in cases])
        self.assertIn('\n["a",1]\n', self.svc.stdout())

    def test_a_tag_may_hold_up_to_4096_bytes(self):
        tag = "\u00e9" * (MAX_TAG_BYTES // 2)
        self.assertEqual(self.post("/save_embedding", {"embedding": vector(1), "meta": tag}),
                         b'{"index":1}')
        self.assert_entries([(vector(1), tag)])

    def test_booleans_in_an_embedding_count_as_one_and_zero(self):
        values = [True, False] * 64
        self.assertEqual(self.post("/save_embedding", {"embedding": values}), b'{"index":1}')
        self.assertEqual(self.entry(1)["embedding"], [1.0, 0.0] * 64)

    def test_get_embedding_index_conversion(self):
        self.post("/save_embedding", {"embedding": vector(1), "meta": "one"})
        one = compact({"embedding": vector(1), "meta": "one"})
        out_of_range = compact({"error": OUT_OF_RANGE})
        handled = [
            ({"index": 1}, one),
            ({"index": 1.9}, one),
            ({"index": 2}, out_of_range),
            ({"index": -1}, out_of_range),
            ({"index": 1e300}, out_of_range),
            ({"index": -1e300}, out_of_range),
            ({"index": 18446744073709551615}, out_of_range),
            ({"index": 9223372036854775808}, out_of_range),
        ]
        for request, reply in handled:
            with self.subTest(request=request):
                self.assertEqual(self.post("/get_embedding", request), reply)
        self.assertEqual(self.error_lines(ignore=None), ["Error: " + OUT_OF_RANGE] * 6)
        dispatcher = [
            ({"index": "1"}, type_error("number", "string")),
            ({}, type_error("number", "null")),
            (None, type_error("number", "null")),
            ({"index": True}, type_error("number", "boolean")),
            ({"index": [1]}, type_error("number", "array")),
            ([1, 2], ARRAY_REQUEST),
        ]
        for request, message in dispatcher:
            with self.subTest(request=request):
                self.assertEqual(self.post("/get_embedding", request),
                                 compact({"error": message}) + b"\n")
        self.assertEqual(self.error_lines(ignore=None), ["Error: " + OUT_OF_RANGE] * 6)


class SearchTest(ServiceCase):
    def search(self, values):
        return json.loads(self.post("/search_embedding", {"embedding": values}))

    def test_index_is_a_snapshot_until_reindex(self):
        a, b = vector(1), vector(2)
        self.post("/save_embedding", {"embedding": a, "meta": "a"})
        placeholder = self.entry(0)["embedding"]
        stale = self.search(a)
        self.assertEqual(stale["index"], 0)
        self.assertEqual(stale["meta"], "")
        self.assertAlmostEqual(stale["distance"], squared_distance(a, placeholder), places=3)
        self.assertEqual(self.post("/reindex", {}), b'{"message":"ok"}')
        self.assertEqual(self.post("/search_embedding", {"embedding": a}),
                         b'{"distance":0.0,"index":1,"meta":"a"}')
        self.post("/save_embedding", {"embedding": b, "meta": "b"})
        self.assertEqual(self.search(b), {"distance": squared_distance(a, b), "index": 1,
                                          "meta": "a"})
        self.post("/reindex", [1, 2])
        self.assertEqual(self.search(b), {"distance": 0.0, "index": 2, "meta": "b"})
        out = self.svc.stdout().splitlines()[2:]
        self.assertEqual(out, ["search complete", "I=0 D=%g" % stale["distance"],
                               "search complete", "I=1 D=0",
                               "search complete", "I=1 D=%g" % squared_distance(a, b),
                               "search complete", "I=2 D=0"])
        self.assertEqual(self.error_lines(), [])

    def test_nearest_entry_and_ties(self):
        a, b = vector(1), vector(2)
        for values, tag in [(a, "first"), (b, "other"), (a, "second")]:
            self.post("/save_embedding", {"embedding": values, "meta": tag})
        self.post("/reindex", {})
        self.assertEqual(self.search(a), {"distance": 0.0, "index": 1, "meta": "first"})
        # Nearer to b than to a; more than 128 values: only the first 128 count.
        query = [x + 0.25 for x in b] + [1000.0, -7]
        self.assertEqual(self.search(query), {"distance": squared_distance(query[:DIM], b),
                                              "index": 2, "meta": "other"})
        middle = [(x + y) / 2 for x, y in zip(a, b)]
        self.assertEqual(self.search(middle)["index"], 1)

    def test_refused_searches(self):
        cases = [
            ({}, type_error("array", "null")),
            ({"embedding": "x"}, type_error("array", "string")),
            ({"embedding": [1, "x"]}, type_error("number", "string")),
            ([1, 2], ARRAY_REQUEST),
            ({"embedding": vector(1)[:127]}, DIMENSIONS),
            ({"embedding": []}, DIMENSIONS),
        ]
        for request, error in cases:
            with self.subTest(request=request):
                self.assertEqual(self.post("/search_embedding", request),
                                 compact({"error": error}))
        self.assertEqual(self.error_lines(), ["Error: " + error for _, error in cases])
        self.assertNotIn("search complete", self.svc.stdout())

    def test_overflowing_float_distances_answer_the_float64_nearest(self):
        # Every float distance overflows; float64 ranks the entries all the
        # same, and a search of a non-empty index answers its nearest.
        near, far = [1e18] * DIM, [-1e18] * DIM
        self.post("/save_embedding", {"embedding": far})
        self.post("/save_embedding", {"embedding": near, "meta": "near"})
        self.post("/reindex", {})
        placeholder = self.entry(0)["embedding"]
        cases = [([3e18] * DIM, 2, near), ([-3e18] * DIM, 1, far), ([1e20] * DIM, 2, near),
                 ([3e18] * (DIM - 1) + [0.5], 2, near)]
        for query, index, nearest in cases:
            with self.subTest(query=query[0]):
                found = self.search(query)
                self.assertEqual(found["index"], index)
                self.assertEqual(found["distance"], squared_distance(query, nearest))
                self.assertGreater(found["distance"], FLT_MAX)
        # The placeholder alone against a query far from it.
        self.post("/delete_embeddings", {"indices": [1, 2]})
        self.assertEqual(self.search([3e18] * DIM),
                         {"distance": squared_distance([3e18] * DIM, placeholder), "index": 0,
                          "meta": ""})

    def test_a_rebuild_over_values_whose_squares_overflow_keeps_serving(self):
        # Finite values are accepted however large; faiss's clustering over
        # 39 or more of them, some near FLT_MAX, used to abort the service.
        entries = [[x * (4e38 if seed % 4 == 0 else 1) for x in vector(seed)]
                   for seed in range(44)]
        self.assertEqual(self.post("/save_embedding", {"embeddings": entries}), b'{"index":44}')
        self.assertEqual(self.post("/reindex", {}), b'{"message":"ok"}')
        for seed in (0, 1, 8, 43):
            with self.subTest(seed=seed):
                self.assertEqual(self.search(entries[seed])["index"], seed + 1)
        self.assertEqual(self.post("/reindex", {}), b'{"message":"ok"}')

    def test_search_that_finds_nothing_answers_index_minus_one(self):
        # An infinite query (1e39 is no 32-bit float) has no nearest entry.
        for value in (1e39, -1e39):
            with self.subTest(value=value):
                self.assertEqual(self.post("/search_embedding", {"embedding": [value] * DIM}),
                                 compact({"distance": FLT_MAX, "index": -1, "meta": ""}))
        self.assertIn("I=-1 D=3.40282e+38", self.svc.stdout())

    def test_after_clear_search_needs_an_index(self):
        before = self.entry(0)
        self.post("/save_embedding", {"embedding": vector(1)})
        self.assertEqual(self.post("/clear_database", {}), b'{"message":"ok"}')
        self.assertEqual(self.post("/save_embedding", {}), b'{"index":-1}')
        self.assertEqual(self.post("/search_embedding", {"embedding": vector(1)}),
                         compact({"error": NO_INDEX}))
        self.assertEqual(self.error_lines(), ["Error: " + NO_INDEX])
        self.assertEqual(self.entry(0), {"error": OUT_OF_RANGE})
        self.assertEqual(self.post("/reindex", "anything"), b'{"message":"ok"}')
        placeholder = self.entry(0)
        self.assertEqual(placeholder["meta"], "")
        self.assertNotEqual(placeholder["embedding"], before["embedding"])
        self.assertEqual(self.entry(1), {"error": OUT_OF_RANGE})
        self.assertEqual(self.post("/save_embedding", {"embedding": vector(2)}), b'{"index":1}')
        self.assertEqual(self.search(placeholder["embedding"]),
                         {"distance": 0.0, "index": 0, "meta": ""})

    def test_entries_saved_after_clear_are_indexed_without_placeholder(self):
        self.post("/clear_database", None)
        self.assertEqual(self.post("/save_embedding", {"embeddings": [vector(1), vector(2)],
                                                       "metas": ["p", "q"]}), b'{"index":1}')
        self.post("/reindex", {})
        self.assertEqual(self.search(vector(1)), {"distance": 0.0, "index": 0, "meta": "p"})
        self.assertEqual(self.entry(2), {"error": OUT_OF_RANGE})

    def test_reindex_answers_ok_for_any_body(self):
        for body in (b"{}", b"[1,2]", b'"x"', b"3", b"null", b"true"):
            with self.subTest(body=body):
                self.assertEqual(self.svc.request("/reindex", body).body, b'{"message":"ok"}')


class FaceRecognitionTest(ServiceCase):
    """Real face descriptors: one photo enrolled per person identifies the others."""

    MATCH = 0.6 ** 2  # squared Euclidean distance under which two faces are one person

    def test_enrolled_people_are_identified_and_strangers_are_not(self):
        faces = load_faces()
        enrolled = {}
        for face in faces:
            if face["person"] and face["person"] not in enrolled:
                enrolled[face["person"]] = face
                self.post("/save_embedding", {"embedding": face["descriptor"],
                                              "meta": face["person"]})
        self.assertEqual(len(enrolled), 2)
        self.post("/reindex", {})
        for face in faces:
            with self.subTest(photo=face["photo"], face=face["face"]):
                found = json.loads(self.post("/search_embedding",
                                             {"embedding": face["descriptor"]}))
                nearest = min(enrolled.values(),
                              key=lambda e: squared_distance(e["descriptor"], face["descriptor"]))
                self.assertEqual(found["meta"], nearest["person"])
                self.assertAlmostEqual(found["distance"], squared_distance(
                    nearest["descriptor"], face["descriptor"]), places=5)
                if face["person"]:
                    self.assertEqual(found["meta"], face["person"])
                    self.assertLess(found["distance"], self.MATCH)
                else:
                    self.assertGreater(found["distance"], self.MATCH)


if __name__ == "__main__":
    unittest.main()
