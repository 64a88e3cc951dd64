"""The Python client and its example, against the real service."""

import os
import random
import re
import struct
import subprocess
import sys
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir, os.pardir)
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

from vistrel_client import Match, VistrelClient, VistrelError  # noqa: E402

EXAMPLE = os.path.join(ROOT, "examples", "identify_faces.py")


def vector(seed):
    rng = random.Random(seed)
    return [rng.uniform(-0.3, 0.3) for _ in range(128)]


def as_float32(values):
    return [struct.unpack("f", struct.pack("f", v))[0] for v in values]


def offset(first):
    return [first] + [0.0] * 127


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.service = harness.Service()
        self.addCleanup(self.service.__exit__, None, None, None)
        self.client = VistrelClient("127.0.0.1", self.service.port)

    def test_enrol_then_search_only_after_reindex(self):
        c = self.client
        alice, bob, carol, dave = vector(1), vector(2), vector(3), vector(4)
        self.assertEqual(c.save(alice, "alice"), 1)
        self.assertEqual(c.save_batch([bob, carol], ["bob", "carol"]), 3)
        self.assertEqual(c.save_batch([dave]), 4)

        self.assertEqual(c.get(1), (as_float32(alice), "alice"))
        self.assertEqual(c.get(3), (as_float32(carol), "carol"))
        self.assertEqual(c.get(4)[1], "")

        # The start-up index holds only the placeholder, far from every vector here.
        self.assertEqual(c.search(bob).index, 0)
        self.assertIsNone(c.identify(bob))

        c.reindex()
        self.assertEqual(c.search(bob), Match(2, 0.0, "bob"))
        self.assertEqual(c.identify(carol), "carol")
        self.assertEqual(c.identify(dave), "")

    def test_identify_compares_the_squared_distance(self):
        c = self.client
        c.save([0.0] * 128, "origin")
        c.reindex()
        # (first value of the query, threshold, answer); the squared distance is
        # first ** 2 and must lie strictly below the threshold.
        cases = [
            (0.5, 0.36, "origin"),   # 0.25: Euclidean 0.5 would be over 0.36
            (0.65, 0.36, None),      # 0.4225: squaring again would give 0.18
            (0.5, 0.25, None),       # exactly at the threshold
            (0.5, 0.2501, "origin"),
            (0.0, 0.36, "origin"),
        ]
        for first, threshold, expected in cases:
            with self.subTest(first=first, threshold=threshold):
                self.assertAlmostEqual(c.search(offset(first)).distance, first * first, places=6)
                self.assertEqual(c.identify(offset(first), max_distance=threshold), expected)

    def test_refusals_raise_with_the_service_message(self):
        c = self.client
        v = vector(5)
        cases = [
            ("/save_embedding", lambda: c.save(v[:127], "short"),
             "Invalid embedding dimensions.  Must be 128"),
            ("/save_embedding", lambda: c.save_batch([v, v], ["only one"]),
             "metas holds 1 tags for 2 embeddings"),
            ("/save_embedding", lambda: c.save(v, 7), "type must be string, but is number"),
            ("/search_embedding", lambda: c.search(v[:5]),
             "Invalid embedding dimensions.  Must be 128"),
            ("/get_embedding", lambda: c.get(1), "requested index exceeds db size"),
            ("/get_embedding", lambda: c.get(-1), "requested index exceeds db size"),
            ("/load_database", lambda: c.load("no-such-pair"),
             "both .index and .db files should exist for no-such-pair"),
            # Answered under "message", not "error".
            ("/load_database", lambda: c.load(7), "type must be string, but is number"),
            ("/echo", lambda: c.echo([1, 2]), "cannot use operator[]"),
        ]
        for path, call, message in cases:
            with self.subTest(path=path, message=message):
                with self.assertRaises(VistrelError) as caught:
                    call()
                self.assertEqual(caught.exception.path, path)
                self.assertIn(message, caught.exception.message)
        # Nothing of the refused saves was stored.
        self.assertRaises(VistrelError, c.get, 1)

    def test_not_finite_values_are_refused_before_sending(self):
        with self.assertRaises(ValueError):
            self.client.save([float("nan")] * 128)

    def test_echo_keeps_an_error_member_of_the_request(self):
        self.assertEqual(self.client.echo({"error": "mine", "n": 1}),
                         {"echoed": True, "error": "mine", "n": 1})

    def test_dump_clear_load_round_trip(self):
        c = self.client
        alice, bob = vector(6), vector(7)
        c.save_batch([alice, bob], ["alice", "bob"])
        c.reindex()

        size = c.dump("snapshot")
        self.assertEqual(size, os.path.getsize(os.path.join(self.service.cwd, "snapshot.db")))
        c.dump()
        self.assertTrue(os.path.exists(os.path.join(self.service.cwd, "database.index")))

        c.clear()
        with self.assertRaises(VistrelError):
            c.search(alice)
        with self.assertRaises(VistrelError):
            c.dump("after-clear")
        c.print_database()

        c.load("snapshot")
        # A loaded pair is searchable without a reindex.
        self.assertEqual(c.identify(bob), "bob")
        self.assertEqual(c.get(1), (as_float32(alice), "alice"))
        self.assertRaises(VistrelError, c.get, 3)


class ExampleTest(unittest.TestCase):
    def test_example_identifies_every_face_correctly(self):
        faces = harness.load_faces()
        with harness.Service() as service:
            done = subprocess.run(
                [sys.executable, EXAMPLE, "--host", "127.0.0.1", "--port", str(service.port)],
                capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            client = VistrelClient("127.0.0.1", service.port)
            # The placeholder and one entry per enrolled person.
            self.assertEqual(client.get(2)[1], "bald_B")
            self.assertRaises(VistrelError, client.get, 3)

        enrolled = {}
        for face in faces:
            if face["person"] is not None:
                enrolled.setdefault(face["person"], (face["photo"], face["face"]))
        self.assertEqual(sorted(enrolled), ["bald_A", "bald_B"])

        answers = {}
        for line in done.stdout.splitlines():
            match = re.match(r"^(\S+) face (\d+): (\S+) \(distance [0-9.]+\)$", line)
            if match:
                answers[(match.group(1), int(match.group(2)))] = match.group(3)
        expected = {(face["photo"], face["face"]): face["person"] or "unknown"
                    for face in faces
                    if (face["photo"], face["face"]) not in enrolled.values()}
        self.assertEqual(len(expected), 21)
        self.assertEqual(answers, expected, done.stdout)


if __name__ == "__main__":
    unittest.main()
