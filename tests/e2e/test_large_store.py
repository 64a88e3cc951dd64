"""A store filled to the limit of the binary's build (VISTREL_DBLIMIT): batch
saves up to the limit and its refusal, the last entry, a rebuild, exact
searches with ties, a dump and load round trip, the printed table and a
damaged large pair. `make test` runs it against the default build (limit 50)
and against a binary with a limit of 200000 (build/large/vistrel)."""

import json
import os
import re
import unittest

from harness import DIM, ServiceTestCase, f32

BODY_BYTES = 9 << 20
LIMIT_ERROR = re.compile(r"^DB size limit (\d+) reached! cannot add more embeddings$")

# Entry i (1-based saves) is its signature, three values that differ for
# every i below 64^3, followed by one of 97 tails. Every value is a multiple
# of 1/64 in [-1, 1], so squared distances are exact in 32-bit floats.
TAILS = [[((t * 131 + j * 7) % 97 - 48) / 64 for j in range(3, DIM)] for t in range(97)]
TAIL_TEXTS = [",".join(repr(v) for v in tail) for tail in TAILS]


def signature(i):
    return [(i % 64) / 64, (i // 64 % 64) / 64, (i // 4096 % 64) / 64]


def entry(i):
    return signature(i) + TAILS[i % 97]


def entry_text(i):
    return "[" + ",".join(repr(v) for v in signature(i)) + "," + TAIL_TEXTS[i % 97] + "]"


# Saved twice, as entries 1 and 2, before the others; far from every other entry.
TWIN = [0.96875] * DIM


class LargeStoreTest(ServiceTestCase):
    def path(self, name):
        return os.path.join(self.svc.cwd, name)

    def call(self, endpoint, obj):
        return self.svc.call(endpoint, obj)

    def post_raw(self, endpoint, body):
        return json.loads(self.svc.request(endpoint, body).body)

    def fill_to_the_limit(self):
        """Saves the twins, then batches of entries until the limit refuses
        one; returns the limit its message names."""
        self.assertEqual(self.call("/save_embedding", {"embeddings": [TWIN, TWIN],
                                                       "metas": ["twin a", "twin b"]}),
                         {"index": 2})
        i = 3
        while True:
            rows, tags, size = [], [], 0
            while size < BODY_BYTES:
                rows.append(entry_text(i))
                tags.append('"e%d"' % i)
                size += len(rows[-1]) + len(tags[-1]) + 2
                i += 1
            body = '{"embeddings":[%s],"metas":[%s]}' % (",".join(rows), ",".join(tags))
            reply = self.post_raw("/save_embedding", body)
            if "error" in reply:
                match = LIMIT_ERROR.match(reply["error"])
                self.assertIsNotNone(match, reply)
                return int(match.group(1))
            self.assertEqual(reply, {"index": i - 1})

    def assert_entry(self, index, values, tag):
        reply = self.call("/get_embedding", {"index": index})
        self.assertEqual(reply["meta"], tag)
        self.assertEqual(reply["embedding"], [f32(v) for v in values])

    def assert_searches(self, last):
        """Exact answers over the whole store, the lower index on ties."""
        for k in (3, last // 2, last):
            self.assertEqual(self.call("/search_embedding", {"embedding": entry(k)}),
                             {"distance": 0.0, "index": k, "meta": "e%d" % k})
        near_twins = [0.953125] + TWIN[1:]
        self.assertEqual(self.call("/search_embedding", {"embedding": near_twins}),
                         {"distance": 0.000244140625, "index": 1, "meta": "twin a"})
        # Between two stored entries: the nearest found by a full scan here,
        # from the tails' distances computed once.
        query = [0.5 / 64 + 0.5, 0.25, 0.0] + TAILS[5]
        tail_distance = [sum((a - b) ** 2 for a, b in zip(query[3:], tail)) for tail in TAILS]
        best = min((sum((a - b) ** 2 for a, b in zip(query[:3], signature(i)))
                    + tail_distance[i % 97], i) for i in range(3, last + 1))
        self.assertEqual(self.call("/search_embedding", {"embedding": query}),
                         {"distance": best[0], "index": best[1], "meta": "e%d" % best[1]})

    def test_a_full_store_through_every_endpoint(self):
        limit = self.fill_to_the_limit()
        last = limit  # the placeholder is entry 0
        self.assert_entry(last, entry(last), "e%d" % last)
        self.assertEqual(self.call("/get_embedding", {"index": last + 1}),
                         {"error": "requested index exceeds db size"})
        self.assertEqual(self.call("/save_embedding", {"embedding": TWIN}),
                         {"error": "DB size limit %d reached! cannot add more embeddings"
                          % limit})

        self.assertEqual(self.call("/reindex", {}), {"message": "ok"})
        self.assert_searches(last)

        first = self.call("/dump_database", {"filename": "full"})
        self.assertEqual(first["message"], "ok")
        self.assertEqual(self.call("/clear_database", {}), {"message": "ok"})
        self.assertEqual(self.call("/load_database", {"filename": "full"}), {"message": "ok"})
        self.assert_entry(last, entry(last), "e%d" % last)
        self.assert_entry(1, TWIN, "twin a")
        self.assert_searches(last)
        with open(self.path("full.db"), "rb") as f:
            entries = f.read()
        self.assertEqual(self.call("/dump_database", {"filename": "again"}), first)
        with open(self.path("again.db"), "rb") as f:
            self.assertEqual(f.read(), entries)

        # A damaged large pair is refused and the store stays as it was.
        with open(self.path("cut.db"), "wb") as f:
            f.write(entries[:-5])
        os.link(self.path("full.index"), self.path("cut.index"))
        self.assertIn("error", self.call("/load_database", {"filename": "cut"}))
        self.assert_entry(last, entry(last), "e%d" % last)

        self.assertEqual(self.call("/print_database", {}), {"message": "ok"})
        self.svc.stop()
        # Each row ends with the two spaces after its last value.
        self.assertEqual(self.svc.stdout().count("  \n"), last + 1)


if __name__ == "__main__":
    unittest.main()
