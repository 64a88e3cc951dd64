"""Counting, listing, re-tagging and deleting entries: the real binary
against a model of what it should hold."""

import collections
import math
import os
import random
import subprocess
import sys
import threading
import time
import unittest

from harness import Service, f32, squared_distance, vector

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

from vistrel_client import (Counts, Deleted, MetaCount, MetaPage, VistrelClient,  # noqa: E402
                            VistrelError)

LIMIT = 51
LIMIT_ERROR = "DB size limit 50 reached! cannot add more embeddings"
NO_INDEX = "Index %d names no entry; the store holds %d entries"
NO_TAG = 'No entry is tagged "%s"'
TOO_LONG = "The tag holds 4097 bytes; a tag may hold at most 4096 bytes"

# The fixture: seeds 1-6 saved and indexed, then seeds 7 and 8 saved after
# the rebuild. Entry 0 is the placeholder (seed None).
FIXTURE = [(1, "alan"), (2, "alan"), (3, "bob"), (4, "bob"), (5, "bob"), (6, "carl"),
           (7, "dave"), (8, "")]
INDEXED = 6


class Model:
    """What the store should hold: entries as [seed, tag] in index order, and
    the seeds the index holds."""

    def __init__(self, placeholder):
        self.placeholder = placeholder
        self.entries = [[None, ""]] + [[seed, tag] for seed, tag in FIXTURE]
        self.searchable = {None} | {seed for seed, _ in FIXTURE[:INDEXED]}
        self.ever = [seed for seed, _ in FIXTURE]

    def values(self, seed):
        return self.placeholder if seed is None else vector(seed)

    def delete(self, indices):
        gone = set(indices)
        self.entries = [e for i, e in enumerate(self.entries) if i not in gone]

    def retag(self, old, new):
        for entry in self.entries:
            if entry[1] == old:
                entry[1] = new


class PeopleTableTest(unittest.TestCase):
    """Each case starts from the fixture, applies its request and compares
    the whole store with the model: every entry, the counts, the tag list,
    and every search answer against /get_embedding of the index it names;
    then once more after a dump and a load."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__(None, None, None)

    def call(self, path, request):
        return self.svc.call(path, request)

    def fresh_fixture(self):
        self.call("/clear_database", {})
        self.call("/reindex", {})
        placeholder = self.call("/get_embedding", {"index": 0})["embedding"]
        for seed, tag in FIXTURE[:INDEXED]:
            self.call("/save_embedding", {"embedding": vector(seed), "meta": tag})
        self.call("/reindex", {})
        for seed, tag in FIXTURE[INDEXED:]:
            self.call("/save_embedding", {"embedding": vector(seed), "meta": tag})
        return Model(placeholder)

    def assertStoreIs(self, model, where):
        entries = model.entries
        searchable = sum(1 for seed, _ in entries if seed in model.searchable)
        self.assertEqual(self.call("/count_embeddings", {}),
                         {"entries": len(entries), "limit": LIMIT, "searchable": searchable},
                         where)
        for i, (seed, tag) in enumerate(entries):
            self.assertEqual(self.call("/get_embedding", {"index": i}),
                             {"embedding": [f32(v) for v in model.values(seed)], "meta": tag},
                             "%s: entry %d" % (where, i))
        self.assertEqual(self.call("/get_embedding", {"index": len(entries)}),
                         {"error": "requested index exceeds db size"}, where)
        counts = collections.Counter(tag for _, tag in entries)
        self.assertEqual(self.call("/list_metas", {}),
                         {"metas": [{"meta": t, "entries": counts[t]} for t in sorted(counts)],
                          "total": len(counts)}, where)

        position = {seed: i for i, (seed, _) in enumerate(entries)}
        for seed in [None] + model.ever:
            query = model.values(seed)
            found = self.call("/search_embedding", {"embedding": query})
            if found["index"] == -1:
                self.assertEqual(searchable, 0, "%s: seed %s found nothing" % (where, seed))
                continue
            # The answer agrees with what its index holds ...
            entry = self.call("/get_embedding", {"index": found["index"]})
            self.assertEqual(found["meta"], entry["meta"], where)
            self.assertDistance(found["distance"], squared_distance(query, entry["embedding"]),
                                where)
            # ... and an entry is found exactly when it is searchable.
            if seed in position and seed in model.searchable:
                self.assertEqual((found["index"], found["distance"]), (position[seed], 0.0),
                                 "%s: seed %s" % (where, seed))
            else:
                self.assertGreater(found["distance"], 0.0, "%s: seed %s" % (where, seed))

    def assertDistance(self, answered, expected, where):
        # The placeholder's random values make sums that float rounding
        # changes with their order; between vector()s they are exact.
        self.assertTrue(math.isclose(answered, expected, rel_tol=1e-5),
                        "%s: distance %r, expected %r" % (where, answered, expected))

    def assertRoundTripKeeps(self, model, where):
        self.assertEqual(self.call("/dump_database", {"filename": "people"})["message"], "ok")
        self.call("/clear_database", {})
        self.assertEqual(self.call("/load_database", {"filename": "people"}), {"message": "ok"})
        self.assertStoreIs(model, where + " after a dump and a load")

    def test_changes(self):
        last = len(FIXTURE)
        # (name, path, request, reply, change to the model)
        cases = [
            ("one index", "/delete_embeddings", {"indices": [2]},
             {"deleted": 1, "first_moved": 2}, lambda m: m.delete([2])),
            ("several indices, unsorted, repeated", "/delete_embeddings",
             {"indices": [6, 1, 6, 3]}, {"deleted": 3, "first_moved": 1},
             lambda m: m.delete([1, 3, 6])),
            ("by name", "/delete_embeddings", {"meta": "bob"},
             {"deleted": 3, "first_moved": 3}, lambda m: m.delete([3, 4, 5])),
            ("the placeholder", "/delete_embeddings", {"indices": [0]},
             {"deleted": 1, "first_moved": 0}, lambda m: m.delete([0])),
            ("the untagged, placeholder included", "/delete_embeddings", {"meta": ""},
             {"deleted": 2, "first_moved": 0}, lambda m: m.delete([0, last])),
            ("the last entry, not yet searchable", "/delete_embeddings", {"indices": [last]},
             {"deleted": 1, "first_moved": last}, lambda m: m.delete([last])),
            ("every entry", "/delete_embeddings", {"indices": list(range(last + 1))},
             {"deleted": last + 1, "first_moved": 0}, lambda m: m.delete(range(last + 1))),
            ("no index", "/delete_embeddings", {"indices": []},
             {"deleted": 0, "first_moved": last + 1}, lambda m: None),
            ("an unknown index among known ones", "/delete_embeddings", {"indices": [1, 9]},
             {"error": NO_INDEX % (9, last + 1)}, lambda m: None),
            ("a negative index", "/delete_embeddings", {"indices": [-1]},
             {"error": '"indices": an entry index is a whole number from 0 to '
                       '9223372036854775807'}, lambda m: None),
            ("an unknown name", "/delete_embeddings", {"meta": "zed"},
             {"error": NO_TAG % "zed"}, lambda m: None),
            ("indices and a name", "/delete_embeddings", {"meta": "bob", "indices": [1]},
             {"error": 'Give either "indices" (a list of entry indices) or "meta" (a tag)'},
             lambda m: None),
            ("rename", "/rename_meta", {"from": "bob", "to": "robert"},
             {"renamed": 3}, lambda m: m.retag("bob", "robert")),
            ("rename onto a name in use merges", "/rename_meta", {"from": "bob", "to": "alan"},
             {"renamed": 3}, lambda m: m.retag("bob", "alan")),
            ("rename the untagged, placeholder included", "/rename_meta",
             {"from": "", "to": "nobody"}, {"renamed": 2}, lambda m: m.retag("", "nobody")),
            ("rename an unknown name", "/rename_meta", {"from": "zed", "to": "alan"},
             {"error": NO_TAG % "zed"}, lambda m: None),
            ("rename to a tag too long", "/rename_meta", {"from": "bob", "to": "x" * 4097},
             {"error": TOO_LONG}, lambda m: None),
            ("set one tag", "/set_meta", {"index": 4, "meta": "zoe"},
             {"message": "ok"}, lambda m: m.entries[4].__setitem__(1, "zoe")),
            ("set the longest tag", "/set_meta", {"index": 0, "meta": "x" * 4096},
             {"message": "ok"}, lambda m: m.entries[0].__setitem__(1, "x" * 4096)),
            ("set an unknown index", "/set_meta", {"index": last + 1, "meta": "zoe"},
             {"error": NO_INDEX % (last + 1, last + 1)}, lambda m: None),
            ("set a tag too long", "/set_meta", {"index": 1, "meta": "x" * 4097},
             {"error": TOO_LONG}, lambda m: None),
            ("set without a tag", "/set_meta", {"index": 1},
             {"error": '"meta" is missing: it must be a string'}, lambda m: None),
        ]
        for name, path, request, reply, change in cases:
            with self.subTest(name):
                model = self.fresh_fixture()
                self.assertEqual(self.call(path, request), reply)
                change(model)
                self.assertStoreIs(model, name)
                self.assertRoundTripKeeps(model, name)

    def test_emptied_store_searches_nothing_until_saves_and_a_rebuild(self):
        model = self.fresh_fixture()
        self.call("/delete_embeddings", {"indices": list(range(len(model.entries)))})
        self.assertEqual(self.call("/search_embedding", {"embedding": vector(1)}),
                         {"distance": 3.4028234663852886e+38, "index": -1, "meta": ""})
        self.assertEqual(self.call("/save_embedding", {"embedding": vector(9), "meta": "new"}),
                         {"index": 0})
        self.call("/reindex", {})
        self.assertEqual(self.call("/search_embedding", {"embedding": vector(9)}),
                         {"distance": 0.0, "index": 0, "meta": "new"})
        self.assertEqual(self.call("/count_embeddings", {}),
                         {"entries": 1, "limit": LIMIT, "searchable": 1})

    def test_a_delete_at_the_limit_makes_room_for_a_save(self):
        self.call("/clear_database", {})
        self.call("/reindex", {})
        batch = [vector(100 + i) for i in range(LIMIT - 1)]
        self.assertEqual(self.call("/save_embedding", {"embeddings": batch,
                                                       "metas": ["full"] * len(batch)}),
                         {"index": LIMIT - 1})
        refused = {"embedding": vector(99), "meta": "late"}
        self.assertEqual(self.call("/save_embedding", refused), {"error": LIMIT_ERROR})
        self.assertEqual(self.call("/delete_embeddings", {"indices": [3]}),
                         {"deleted": 1, "first_moved": 3})
        self.assertEqual(self.call("/save_embedding", refused), {"index": LIMIT - 1})
        self.assertEqual(self.call("/save_embedding", refused), {"error": LIMIT_ERROR})

    def test_paging_and_refused_pages(self):
        self.fresh_fixture()
        tags = ["", "alan", "bob", "carl", "dave"]
        for offset, count in [(0, 2), (2, 2), (4, 2), (5, 1), (1, 0), (99, 1000)]:
            page = self.call("/list_metas", {"offset": offset, "count": count})
            self.assertEqual([m["meta"] for m in page["metas"]], tags[offset:offset + count])
            self.assertEqual(page["total"], len(tags))
        for request, message in [
                ({"count": 1001}, '"count" must be a whole number from 0 to 1000'),
                ({"count": -1}, '"count" must be a whole number from 0 to 1000'),
                ({"offset": 1.5}, '"offset" must be a whole number from 0 to '
                                  '9223372036854775807'),
                ([1], "The request must be a JSON object")]:
            self.assertEqual(self.call("/list_metas", request), {"error": message})


class PeopleUnderLoadTest(unittest.TestCase):
    """Saves, searches, reindexes and deletes (by tag and by index) from many
    clients at once. Entry k is vector(k) tagged "p<k>", so every search
    answer can be checked against what was stored: its tag names the vector,
    whose distance to the query must be the one answered, and no search sent
    after the delete of p<k> was answered may name it."""

    # vector(k) repeats with a period of 97: seeds stay within 1-96.
    CLIENTS = 8
    ROUNDS = 12

    def test_no_search_answers_a_deleted_or_mismatched_entry(self):
        with Service() as svc:
            failures = []
            deleted_at = {}  # seed -> time its delete was answered
            searches = []  # (sent at, query seed, reply)
            lock = threading.Lock()
            start = threading.Barrier(self.CLIENTS)

            def client(n):
                rng = random.Random(n)
                mine = []
                try:
                    start.wait()
                    for r in range(self.ROUNDS):
                        seed = 1 + n * self.ROUNDS + r
                        saved = svc.call("/save_embedding",
                                         {"embedding": vector(seed), "meta": "p%d" % seed})
                        if "index" in saved:
                            mine.append(seed)
                        elif saved != {"error": LIMIT_ERROR}:
                            failures.append(("save", saved))
                        for query in (seed, rng.randrange(1, self.CLIENTS * self.ROUNDS + 1)):
                            sent = time.monotonic()
                            reply = svc.call("/search_embedding", {"embedding": vector(query)})
                            with lock:
                                searches.append((sent, query, reply))
                        if r % 4 == n % 4:
                            svc.call("/reindex", {})
                        if r % 3 == 2 and mine:
                            victim = mine.pop(rng.randrange(len(mine)))
                            reply = svc.call("/delete_embeddings", {"meta": "p%d" % victim})
                            if reply == {"deleted": 1, "first_moved": reply.get("first_moved")}:
                                with lock:
                                    deleted_at[victim] = time.monotonic()
                            elif reply != {"error": NO_TAG % ("p%d" % victim)}:
                                # Only an untracked delete by index may have taken it first.
                                failures.append(("delete", victim, reply))
                        if r % 5 == 4:
                            # Whichever entry sits there now: not tracked.
                            reply = svc.call("/delete_embeddings",
                                             {"indices": [rng.randrange(1, 8)]})
                            if "deleted" not in reply and not reply.get("error", "").startswith(
                                    "Index "):
                                failures.append(("delete by index", reply))
                except Exception as e:  # reported by the main thread
                    failures.append(repr(e))

            threads = [threading.Thread(target=client, args=(n,)) for n in range(self.CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(failures, [])

            for sent, query, reply in searches:
                meta = reply["meta"]
                if reply["index"] == -1 or meta == "":
                    continue
                seed = int(meta[1:])
                self.assertEqual(reply["distance"],
                                 squared_distance(vector(query), vector(seed)),
                                 "the answer %s is not the vector tagged %s" % (reply, meta))
                if seed in deleted_at:
                    self.assertLess(sent, deleted_at[seed],
                                    "a search sent after p%d was deleted answered it" % seed)

            # What is left is coherent: each entry is its tag's vector, found
            # at its own index, and the counts agree.
            svc.call("/reindex", {})
            count = svc.call("/count_embeddings", {})
            self.assertEqual(count["entries"], count["searchable"])
            listed = svc.call("/list_metas", {})
            self.assertEqual(sum(m["entries"] for m in listed["metas"]), count["entries"])
            for i in range(count["entries"]):
                entry = svc.call("/get_embedding", {"index": i})
                if entry["meta"] == "":
                    continue
                seed = int(entry["meta"][1:])
                self.assertNotIn(seed, deleted_at)
                self.assertEqual(entry["embedding"], [f32(v) for v in vector(seed)])
                self.assertEqual(svc.call("/search_embedding", {"embedding": vector(seed)}),
                                 {"distance": 0.0, "index": i, "meta": entry["meta"]})


class PeopleClientTest(unittest.TestCase):
    """The Python client's people methods and the example that uses them."""

    def test_methods_answer_what_the_service_does(self):
        with Service() as svc:
            client = VistrelClient("127.0.0.1", svc.port)
            client.save_batch([vector(1), vector(2), vector(3)], ["ann", "bob", "bob"])
            self.assertEqual(client.count(), Counts(4, 1, LIMIT))
            self.assertEqual(client.list_metas(1, 1), MetaPage([MetaCount("ann", 1)], 3))
            self.assertEqual(client.rename_meta("ann", "bob"), 1)
            client.set_meta(0, "zed")
            self.assertEqual(client.all_metas(), {"bob": 3, "zed": 1})
            self.assertEqual(client.delete([2, 2]), Deleted(1, 2))
            self.assertEqual(client.delete_meta("bob"), Deleted(2, 1))
            self.assertEqual(client.all_metas(), {"zed": 1})
            for call, message in [(lambda: client.delete_meta("bob"), NO_TAG % "bob"),
                                  (lambda: client.delete([5]), NO_INDEX % (5, 1)),
                                  (lambda: client.set_meta(0, "x" * 4097), TOO_LONG)]:
                with self.assertRaises(VistrelError) as raised:
                    call()
                self.assertEqual(raised.exception.message, message)

    def test_example_renames_and_forgets_and_leaves_other_tags(self):
        with Service() as svc:
            client = VistrelClient("127.0.0.1", svc.port)
            client.save(vector(1), "someone else")
            client.reindex()
            example = os.path.join(ROOT, "examples", "people.py")
            for _ in range(2):
                done = subprocess.run([sys.executable, example, "--port", str(svc.port)],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertIn("people: example:alan (3), example:robert (1)\n", done.stdout)
                self.assertIn("forgot example:robert: 1 face(s)", done.stdout)
                self.assertIn("a new photo of him is unknown\n", done.stdout)
                self.assertEqual(client.all_metas(), {"": 1, "someone else": 1})
            self.assertEqual(client.search(vector(1)).meta, "someone else")


if __name__ == "__main__":
    unittest.main()
