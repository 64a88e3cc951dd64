"""The Python client and its example, against the real service."""

import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir, os.pardir)
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

from vistrel_client import Match, VistrelClient, VistrelError, VistrelUnreachable  # noqa: E402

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

    def test_saves_that_could_not_store_anything_are_refused_before_sending(self):
        # Nothing listens on this port: a request would raise VistrelUnreachable.
        offline = VistrelClient("127.0.0.1", harness.free_port())
        cases = [
            ("not finite", lambda: offline.save([float("nan")] * 128)),
            ("empty batch", lambda: offline.save_batch([])),
            ("empty batch with tags", lambda: offline.save_batch([], ["nobody"])),
        ]
        for name, call in cases:
            with self.subTest(name):
                self.assertRaises(ValueError, call)
        # The service stores nothing for a misspelt member; the client has no
        # way to send one.
        self.assertRaises(TypeError, offline.save, embeding=vector(8))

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


class UnreachableTest(unittest.TestCase):
    def test_no_reply_raises_the_clients_error(self):
        # A listener that closes every connection before replying, and a port
        # nobody listens on.
        closer = socket.socket()
        closer.bind(("127.0.0.1", 0))
        closer.listen()
        self.addCleanup(closer.close)

        def close_each():
            while True:
                try:
                    conn, _ = closer.accept()
                except OSError:
                    return
                conn.recv(65536)
                conn.close()
        threading.Thread(target=close_each, daemon=True).start()

        cases = [("closed without a reply", closer.getsockname()[1]),
                 ("nothing listens", harness.free_port())]
        for name, port in cases:
            with self.subTest(name):
                with self.assertRaises(VistrelUnreachable) as caught:
                    VistrelClient("127.0.0.1", port, timeout=10).reindex()
                self.assertIsInstance(caught.exception, VistrelError)
                self.assertEqual(caught.exception.path, "/reindex")
                self.assertIn("no reply from the service at 127.0.0.1:%d" % port,
                              caught.exception.message)


def run_example(port):
    return subprocess.run([sys.executable, EXAMPLE, "--host", "127.0.0.1", "--port", str(port)],
                          capture_output=True, text=True, timeout=120)


def identification_lines(stdout):
    return [line for line in stdout.splitlines() if " face " in line and "enrolled" not in line]


class ExampleTest(unittest.TestCase):
    def test_example_identifies_every_face_correctly(self):
        faces = harness.load_faces()
        with harness.Service() as service:
            done = run_example(service.port)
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


    def test_runs_again_and_again_without_filling_or_clearing_the_store(self):
        with harness.Service() as service:
            client = VistrelClient("127.0.0.1", service.port)
            client.save(vector(9), "carol")
            client.reindex()
            runs = [run_example(service.port) for _ in range(30)]
            for number, done in enumerate(runs, start=1):
                with self.subTest(run=number):
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stderr, "")
                    self.assertEqual(identification_lines(done.stdout),
                                     identification_lines(runs[0].stdout))
            self.assertIn("enrolled bald_A from", runs[0].stdout)
            self.assertIn("bald_B is already enrolled as entry 3", runs[29].stdout)
            self.assertEqual(len(identification_lines(runs[0].stdout)), 21)
            self.assertEqual([client.get(i)[1] for i in (1, 2, 3)], ["carol", "bald_A", "bald_B"])
            self.assertRaises(VistrelError, client.get, 4)

    def test_an_unreachable_service_or_a_refusal_is_one_line_and_status_1(self):
        with harness.Service() as service:
            client = VistrelClient("127.0.0.1", service.port)
            client.save_batch([vector(100 + i) for i in range(50)], ["x%d" % i for i in range(50)])
            client.reindex()
            cases = [
                ("nothing listens", harness.free_port(), "no reply from the service"),
                ("the store is full", service.port, "/save_embedding: "),
            ]
            for name, port, message in cases:
                with self.subTest(name):
                    done = run_example(port)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertTrue(done.stderr.startswith("identify_faces: "), done.stderr)
                    self.assertIn(message, done.stderr)
            # The refused run left the user's entries alone.
            self.assertEqual(client.get(50)[1], "x49")
            self.assertRaises(VistrelError, client.get, 51)


if __name__ == "__main__":
    unittest.main()
