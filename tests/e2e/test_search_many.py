"""/search_embeddings: the k nearest entries of many queries in one request, within
a distance and within tags, against a float64 scan of the index."""

import json
import unittest

from harness import DIM, ServiceTestCase, compact, f32, load_faces, squared_distance, vector

NO_INDEX = "There is no index to search: call /reindex or /load_database first"
BAD_K = "k must be an integer from 1 to 100"
FLT_MAX = 3.4028234663852886e+38


def query_grid(seed):
    """A query on the grid of 1/128 (between two stored vectors): float
    distances to the stored vectors are exact, so a float64 scan agrees with
    the service's float scan bit for bit."""
    a, b = vector(seed), vector(seed + 5)
    return [(x + y) / 2 for x, y in zip(a, b)]


class SearchManyCase(ServiceTestCase):
    def post(self, obj):
        reply = self.svc.request("/search_embeddings", json.dumps(obj).encode())
        self.assertEqual(reply.status, 200)
        return reply.body

    def search(self, queries, **members):
        return json.loads(self.post(dict(members, embeddings=queries)))

    def enrol(self, entries):
        """A store of exactly these (values, tag) entries, indexed; no placeholder."""
        self.svc.call("/clear_database", {})
        saved = self.svc.call("/save_embedding", {"embeddings": [v for v, _ in entries],
                                                  "metas": [t for _, t in entries]})
        self.assertEqual(saved, {"index": len(entries) - 1})
        self.svc.call("/reindex", {})

    def error_lines(self):
        return [line for line in self.svc.stderr().splitlines() if line.startswith("Error: ")]


def expected_lists(entries, queries, k=1, max_distance=None, metas=None):
    """What a float64 scan over the entries ranks first for each query."""
    lists = []
    for query in queries:
        ranked = sorted((squared_distance(query, values), index)
                        for index, (values, tag) in enumerate(entries)
                        if metas is None or tag in metas)
        lists.append([{"distance": d, "index": i, "meta": entries[i][1]}
                      for d, i in ranked
                      if max_distance is None or d <= max_distance][:k])
    return lists


class SearchManyTest(SearchManyCase):
    def test_lists_are_a_float64_scans_k_nearest(self):
        # Seven people; copies of entries tie, and the lower index comes first.
        entries = [(vector(seed), "p%d" % (seed % 7)) for seed in range(40)]
        entries += [(vector(3), "copy"), (vector(11), "p4")]
        self.enrol(entries)
        queries = ([vector(seed) for seed in (3, 11, 39, 60)]
                   + [query_grid(seed) for seed in range(0, 40, 4)])
        options = []
        for k in (1, 3, 10, 100):
            for metas in (None, ["p1"], ["p3", "copy", "p3"], ["nobody"], ["", "p4"]):
                options.append({"k": k, "metas": metas})
        distances = sorted(squared_distance(queries[5], v) for v, _ in entries)
        for max_distance in (0, distances[4], distances[30], -1.0, 1e300):
            for metas in (None, ["p2", "p5"]):
                options.append({"k": 8, "max_distance": max_distance, "metas": metas})
        for option in options:
            with self.subTest(**option):
                members = {name: value for name, value in option.items() if value is not None}
                self.assertEqual(self.search(queries, **members),
                                 {"results": expected_lists(entries, queries, **option)})
        self.assertEqual(self.error_lines(), [])
        # One line a request, not a query.
        lines = [line for line in self.svc.stdout().splitlines() if line.startswith("search ")]
        self.assertEqual(len(lines), len(options))
        self.assertEqual(lines[0], "search complete: 14 queries, 14 results")

    def test_distances_are_those_of_search_embedding(self):
        faces = load_faces()
        self.enrol([(face["descriptor"], face["person"] or "") for face in faces])
        queries = [face["descriptor"] for face in faces]
        queries += [[x * 0.9 + 0.01 for x in q] for q in queries[:10]]
        found = self.search(queries, k=5)["results"]
        for query, nearest in zip(queries, found):
            single = self.svc.call("/search_embedding", {"embedding": query})
            self.assertEqual(nearest[0], single)
            self.assertEqual(len(nearest), 5)
            self.assertEqual(nearest, sorted(nearest, key=lambda m: (m["distance"], m["index"])))

    def test_the_index_is_a_snapshot_and_tags_are_read_live(self):
        entries = [(vector(seed), tag) for seed, tag in
                   [(1, "alice"), (2, "bob"), (3, "alice"), (4, "carol")]]
        self.enrol(entries)
        self.svc.call("/save_embedding", {"embedding": vector(5), "meta": "alice"})
        q = [vector(5)]
        self.assertEqual([m["index"] for m in self.search(q, k=9, metas=["alice"])["results"][0]],
                         sorted([0, 2], key=lambda i: squared_distance(vector(5), vector(i + 1))))
        # Re-tagged, renamed, deleted: each tag's entries follow at once.
        self.svc.call("/set_meta", {"index": 1, "meta": "alice"})
        self.svc.call("/rename_meta", {"from": "carol", "to": "alice"})
        self.svc.call("/delete_embeddings", {"indices": [0]})
        # Now: 0 alice (was bob), 1 alice, 2 alice (was carol), 3 unindexed alice.
        expected = expected_lists([(vector(s), "alice") for s in (2, 3, 4)], q, k=9)
        self.assertEqual(self.search(q, k=9, metas=["alice"])["results"], expected)
        self.assertEqual(self.search(q, k=9, metas=["bob", "carol"])["results"], [[]])
        self.svc.call("/reindex", {})
        self.assertEqual(self.search(q, metas=["alice"])["results"][0][0],
                         {"distance": 0.0, "index": 3, "meta": "alice"})

    def test_overflowing_float_distances_rank_by_float64(self):
        entries = [([1e18] * DIM, "near"), ([0.5] * DIM, "small"), ([-1e18] * DIM, "far")]
        self.enrol(entries)
        query = [3e18] * DIM
        # No float distance is finite: all three come, by float64 distance.
        self.assertEqual(self.search([query], k=3)["results"],
                         expected_lists(entries, [query], k=3))
        # Finite float distances come first (2.9e38 before 8e38, which overflows).
        query = [1.5e18] * DIM
        found = self.search([query], k=3)["results"][0]
        self.assertEqual([m["index"] for m in found], [0, 1, 2])
        self.assertLess(found[1]["distance"], FLT_MAX)
        self.assertEqual(found[2], expected_lists(entries, [query], k=3)[0][2])
        self.assertGreater(found[2]["distance"], FLT_MAX)
        self.assertEqual(self.search([query], k=3, max_distance=1e38)["results"][0], found[:1])

    def test_refusals_name_the_member(self):
        v = vector(1)
        cases = [
            ([1, 2], "[json.exception.type_error.305] cannot use operator[] with a string "
                     "argument with array"),
            ({}, "embeddings must be an array of embeddings, but is null"),
            ({"embeddings": v}, "embeddings[0] must be an array of 128 numbers"),
            ({"embeddings": [v, v[:127]]}, "embeddings[1] must be an array of 128 numbers"),
            ({"embeddings": [v + [1]]}, "embeddings[0] must be an array of 128 numbers"),
            ({"embeddings": [v[:5] + ["x"] + v[6:]]}, "embeddings[0][5] is not a number"),
            ({"embeddings": [v[:7] + [1e39] + v[8:]]},
             "embeddings[0][7] is not a finite 32-bit float"),
            ({"embeddings": [v] * 1001},
             "embeddings holds 1001 queries; a request may hold at most 1000"),
            ({"embeddings": [v], "k": 0}, BAD_K),
            ({"embeddings": [v], "k": 101}, BAD_K),
            ({"embeddings": [v], "k": -3}, BAD_K),
            ({"embeddings": [v], "k": 2.5}, BAD_K),
            ({"embeddings": [v], "k": "5"}, BAD_K),
            ({"embeddings": [v], "max_distance": "0.3"}, "max_distance must be a number"),
            ({"embeddings": [v], "metas": "alice"}, "metas must be an array of tags"),
            ({"embeddings": [v], "metas": ["alice", 7]}, "metas[1] is not a string"),
        ]
        for request, error in cases:
            with self.subTest(request=str(request)[:60]):
                self.assertEqual(self.post(request), compact({"error": error}))
        self.assertEqual(self.error_lines(), ["Error: " + error for _, error in cases])
        self.assertNotIn("search complete", self.svc.stdout())
        # The defaults: k 1, no filter; nothing asked, nothing answered.
        self.assertEqual(self.post({"embeddings": []}), b'{"results":[]}')
        self.assertEqual(self.search([v], k=None, max_distance=None, metas=None)["results"][0][0]
                         ["index"], 0)
        self.svc.call("/clear_database", {})
        self.assertEqual(self.post({"embeddings": [v]}), compact({"error": NO_INDEX}))

    def test_the_reply_is_bounded(self):
        long_tag = "\n" * 4096  # escaped, six bytes each
        self.enrol([(vector(seed), long_tag) for seed in range(50)])
        queries = [vector(seed) for seed in range(1000)]
        refused = self.post({"embeddings": queries, "k": 100})
        self.assertEqual(refused, compact({"error": "The reply would hold more than 16777216 "
                                                    "bytes: ask for fewer embeddings or a "
                                                    "smaller k"}))
        # Within the bound, the same request with fewer answers is served.
        # 640 queries: 640 x (80 + 6 x 4096) bytes are 15.05 MiB, within the bound.
        raw = self.post({"embeddings": queries[:640], "k": 1})
        self.assertLess(len(raw), 16 * 1024 * 1024)
        found = json.loads(raw)["results"]
        self.assertEqual(len(found), 640)
        self.assertEqual(found[7][0]["meta"], long_tag)


if __name__ == "__main__":
    unittest.main()
