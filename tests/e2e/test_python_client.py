"""The Python client and its example, against the real service."""

import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir, os.pardir)
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

from vistrel_client import (Match, VistrelClient, VistrelError, VistrelUnauthorized,  # noqa: E402
                            VistrelUnreachable)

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

    def test_search_many_gives_runners_up_and_verify_reads_one_person(self):
        c = self.client
        alice, bob = vector(1), vector(2)
        c.save_batch([alice, bob, [x + 0.01 for x in alice]], ["alice", "bob", "alice"])
        c.reindex()
        near_alice = [x + 0.004 for x in alice]
        found = c.search_many([near_alice, bob], k=3)
        self.assertEqual([m.index for m in found[0]], [1, 3, 2])
        self.assertEqual(found[1][0], Match(2, 0.0, "bob"))
        self.assertEqual(sorted(m.index for m in found[1][1:]), [1, 3])
        for each in found:
            self.assertEqual(each, sorted(each, key=lambda m: (m.distance, m.index)))
        self.assertEqual(found[0][0], c.search(near_alice))
        self.assertEqual(c.search_many([near_alice], k=5, metas=["alice"])[0],
                         [found[0][0], found[0][1]])
        self.assertEqual(c.search_many([bob], k=5, max_distance=0.0), [[Match(2, 0.0, "bob")]])
        self.assertEqual(c.search_many([]), [])
        # 1:1: the nearest of that person's entries within the threshold, or None.
        self.assertEqual(c.verify(near_alice, "alice"), found[0][0])
        self.assertIsNone(c.verify(near_alice, "bob"))
        self.assertIsNone(c.verify(near_alice, "nobody"))
        self.assertIsNone(c.verify(near_alice, "alice", max_distance=found[0][0].distance / 2))
        with self.assertRaises(VistrelError) as refused:
            c.search_many([alice], k=0)
        self.assertEqual(refused.exception.message, "k must be an integer from 1 to 100")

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

    def test_the_longest_tag_fits_the_reply_limit(self):
        # Every byte of the tag comes back escaped as \u0001: a reply of about 27 KiB.
        tag = "\x01" * 4096
        index = self.client.save(vector(11), tag)
        self.assertEqual(self.client.get(index), (as_float32(vector(11)), tag))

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


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"content-length: *(\d+)", head, re.IGNORECASE).group(1))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return
        body += chunk


class HostileServer:
    """A loopback listener that reads one request and answers it with
    respond(conn, server); `sent` counts what the streaming answers sent."""

    def __init__(self, respond):
        self.respond = respond
        self.sent = 0
        self.stopped = threading.Event()
        self.answered = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(30)
                read_request(conn)
                self.respond(conn, self)
        except OSError:
            pass
        self.answered.set()

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=60)
        self.listener.close()


def http_reply(body, head=None):
    if head is None:
        head = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/html\r\n\r\n"
                % len(body))

    def respond(conn, server):
        conn.sendall(head + body)
    return respond


def endless(head, chunked=False, most=64 << 20):
    """Sends `head`, then filler until the client leaves or `most` bytes went."""
    def respond(conn, server):
        conn.sendall(head)
        chunk = b"x" * 65536
        if chunked:
            chunk = b"10000\r\n" + chunk + b"\r\n"
        while server.sent < most:
            conn.sendall(chunk)
            server.sent += len(chunk)
    return respond


def drip(data, interval=0.5, at_once=0):
    """Sends the first `at_once` bytes, then one byte every `interval` seconds."""
    def respond(conn, server):
        conn.sendall(data[:at_once])
        for i in range(at_once, len(data)):
            if server.stopped.wait(interval):
                return
            conn.sendall(data[i:i + 1])
    return respond


def with_length(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


OK_REPLY = with_length(b'{"message":"ok"}')
PADDED_OK_REPLY = with_length(b'{"message":"ok"' + b" " * 64 + b"}")
HUGE_HEAD = b"HTTP/1.1 200 OK\r\nContent-Length: 600000000\r\n\r\n"


def embedding_reply(values):
    return json.dumps({"embedding": values, "meta": "a"}).encode()


class HostileReplyTest(unittest.TestCase):
    """Replies the service never sends, from a fake server: each must end the
    call with the client's own error, soon, and with bounded memory."""

    def test_every_hostile_reply_is_a_vistrel_error(self):
        v = vector(10)
        save = lambda c: c.save(v, "a")  # noqa: E731
        identify = lambda c: c.identify(v)  # noqa: E731
        search = lambda c: c.search(v)  # noqa: E731
        get = lambda c: c.get(1)  # noqa: E731
        reindex = lambda c: c.reindex()  # noqa: E731
        dump = lambda c: c.dump()  # noqa: E731
        # (name, call, answer, client options, error class, text in its message)
        cases = [
            ("no index", save, http_reply(b"{}"), {}, VistrelError, "'index'"),
            ("index a string", save, http_reply(b'{"index":"1"}'), {}, VistrelError, "'index'"),
            ("index true", save, http_reply(b'{"index":true}'), {}, VistrelError, "'index'"),
            ("distance null", identify, http_reply(b'{"distance":null,"index":1,"meta":"a"}'),
             {}, VistrelError, "'distance'"),
            ("distance NaN", search, http_reply(b'{"distance":NaN,"index":1,"meta":"a"}'),
             {}, VistrelError, "NaN"),
            ("meta a number", search, http_reply(b'{"distance":0.5,"index":1,"meta":5}'),
             {}, VistrelError, "'meta'"),
            ("index below -1", search, http_reply(b'{"distance":0.5,"index":-2,"meta":""}'),
             {}, VistrelError, "'index'"),
            ("a null value", get, http_reply(embedding_reply([0.5] * 127 + [None])),
             {}, VistrelError, "'embedding'"),
            ("127 values", get, http_reply(embedding_reply([0.5] * 127)),
             {}, VistrelError, "'embedding'"),
            ("no filesize", dump, http_reply(b'{"message":"ok"}'), {}, VistrelError, "'filesize'"),
            ("no message", reindex, http_reply(b"{}"), {}, VistrelError, "'message'"),
            ("nested 100000 deep", reindex, http_reply(b"[" * 100000), {}, VistrelError, "[[["),
            ("not HTTP", reindex, http_reply(b"", head=b"SSH-2.0-OpenSSH_9.2\r\n"), {},
             VistrelError, "malformed HTTP reply"),
            ("over max_reply_bytes", reindex, http_reply(b'{"message":"ok"}' + b" " * 2000),
             {"max_reply_bytes": 1000}, VistrelError, "larger than 1000 bytes"),
            ("600 MB announced", reindex, endless(HUGE_HEAD), {}, VistrelError, "larger than"),
            ("no length, endless", reindex, endless(b"HTTP/1.1 200 OK\r\n\r\n"), {},
             VistrelError, "larger than"),
            ("chunked, endless", reindex,
             endless(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked=True),
             {}, VistrelError, "larger than"),
            # Each byte comes well within the timeout; the whole reply does not.
            ("dripped head", reindex, drip(OK_REPLY), {"timeout": 2},
             VistrelUnreachable, "no complete reply within the timeout of 2 s"),
            ("dripped body", reindex, drip(PADDED_OK_REPLY, at_once=PADDED_OK_REPLY.index(b"{")),
             {"timeout": 2}, VistrelUnreachable, "no complete reply within the timeout of 2 s"),
            ("closed halfway", reindex,
             http_reply(b"", head=b'HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{"mess'),
             {}, VistrelUnreachable, "closed 10 bytes before the end of the reply"),
        ]
        for name, call, answer, options, error, text in cases:
            with self.subTest(name):
                server = HostileServer(answer)
                self.addCleanup(server.close)
                client = VistrelClient("127.0.0.1", server.port, **dict({"timeout": 30}, **options))
                started = time.monotonic()
                with self.assertRaises(VistrelError) as caught:
                    call(client)
                elapsed = time.monotonic() - started
                self.assertIs(type(caught.exception), error, caught.exception)
                self.assertIn(text, caught.exception.message)
                # The dripped replies take about 30 s to arrive in full.
                self.assertLess(elapsed, 15)
                # The client stops reading at its limit: what the server sent
                # beyond that sat in socket buffers when the client hung up.
                self.assertTrue(server.answered.wait(30))
                self.assertLess(server.sent, 32 << 20)


class TokenTest(unittest.TestCase):
    """A service that requires a token, and the ways the client is given one."""

    TOKEN = "right-token-" + "7" * 20

    @classmethod
    def setUpClass(cls):
        directory = cls.enterClassContext(tempfile.TemporaryDirectory())
        cls.right_file = os.path.join(directory, "right")
        cls.wrong_file = os.path.join(directory, "wrong")
        for path, token in ((cls.right_file, cls.TOKEN), (cls.wrong_file, "wrong-" + cls.TOKEN)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(token + "\n")
        cls.service = cls.enterClassContext(
            harness.Service(env={"VISTREL_TOKEN_FILE": cls.right_file}))

    def test_the_token_from_each_source_and_what_a_refusal_says(self):
        right, wrong = self.TOKEN, "wrong-" + self.TOKEN
        # (name, token parameter, environment, text of the refusal or None)
        cases = [
            ("parameter", right, {}, None),
            ("VISTREL_TOKEN", None, {"VISTREL_TOKEN": right}, None),
            ("VISTREL_TOKEN_FILE", None, {"VISTREL_TOKEN_FILE": self.right_file}, None),
            ("parameter before the environment", right, {"VISTREL_TOKEN": wrong}, None),
            ("VISTREL_TOKEN before VISTREL_TOKEN_FILE", None,
             {"VISTREL_TOKEN": right, "VISTREL_TOKEN_FILE": self.wrong_file}, None),
            ("none", None, {}, "the service requires a token: pass VistrelClient(token=...), "
                               "or set VISTREL_TOKEN or VISTREL_TOKEN_FILE"),
            ("wrong parameter", wrong, {}, "refused the token from the token parameter"),
            ("wrong VISTREL_TOKEN", None, {"VISTREL_TOKEN": wrong},
             "refused the token from VISTREL_TOKEN"),
            ("wrong VISTREL_TOKEN_FILE", None, {"VISTREL_TOKEN_FILE": self.wrong_file},
             "refused the token from VISTREL_TOKEN_FILE (%s)" % self.wrong_file),
        ]
        saved = 0
        for name, token, environment, refusal in cases:
            with self.subTest(name), mock.patch.dict(os.environ, environment):
                for variable in {"VISTREL_TOKEN", "VISTREL_TOKEN_FILE"} - set(environment):
                    os.environ.pop(variable, None)
                client = VistrelClient("127.0.0.1", self.service.port, token=token)
                if refusal is None:
                    saved += 1
                    self.assertEqual(client.save(vector(saved), name), saved)
                    continue
                with self.assertRaises(VistrelUnauthorized) as caught:
                    client.save(vector(99), name)
                self.assertIn(refusal, str(caught.exception))
                self.assertNotIn(right, str(caught.exception))
                self.assertNotIn(wrong, str(caught.exception))
        client = VistrelClient("127.0.0.1", self.service.port, token=right)
        self.assertEqual(client.get(saved)[1], cases[saved - 1][0])
        self.assertRaises(VistrelError, client.get, saved + 1)

    def test_health_is_told_to_anyone_its_details_with_the_token(self):
        with mock.patch.dict(os.environ):
            os.environ.pop("VISTREL_TOKEN", None)
            os.environ.pop("VISTREL_TOKEN_FILE", None)
            self.assertEqual(VistrelClient("127.0.0.1", self.service.port).health(),
                             {"status": "ok"})
            health = VistrelClient("127.0.0.1", self.service.port, token=self.TOKEN).health()
        self.assertEqual(health["status"], "ok")
        self.assertEqual(health["limit"], 51)
        self.assertGreaterEqual(health["searchable"], 1)
        self.assertIsNone(health["last_checkpoint"])

    def test_a_refusal_sent_before_the_body_is_read_is_reported(self):
        # As the service refuses a request without the token when the body is
        # still on its way: the reply, then a close that resets the send.
        refusal = (b"HTTP/1.0 401 Unauthorized\r\nContent-Length: 33\r\n"
                   b"WWW-Authenticate: Bearer\r\n\r\n{\"error\":\"The token was refused\"}")
        with socket.create_server(("127.0.0.1", 0)) as server:
            def answer_unread():
                conn, _ = server.accept()
                with conn:
                    conn.recv(1024)
                    conn.sendall(refusal)
            thread = threading.Thread(target=answer_unread)
            thread.start()
            client = VistrelClient("127.0.0.1", server.getsockname()[1],
                                   token="wrong-" + self.TOKEN)
            with self.assertRaises(VistrelUnauthorized) as caught:
                client.save_batch([vector(1)] * 8000)
            thread.join()
        self.assertIn("refused the token from the token parameter", str(caught.exception))

    def test_a_token_that_cannot_be_sent_is_refused_before_anything_is_sent(self):
        secret = "a secret\r\nX-Injected: 1"
        cases = [({"token": secret}, {}, "from the token parameter may hold only visible ASCII"),
                 ({}, {"VISTREL_TOKEN_FILE": "/nonexistent/token"},
                  "VISTREL_TOKEN_FILE: cannot read '/nonexistent/token'")]
        for options, environment, message in cases:
            with self.subTest(message), mock.patch.dict(os.environ, environment):
                os.environ.pop("VISTREL_TOKEN", None)
                with self.assertRaises(ValueError) as caught:
                    VistrelClient("127.0.0.1", self.service.port, **options)
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("secret", str(caught.exception))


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

    def test_tags_reach_the_terminal_with_control_characters_escaped(self):
        stranger = next(face for face in harness.load_faces() if face["person"] is None)
        # Retitles the window and clears the screen; a new line, a C1 control
        # (CSI), a right-to-left override and a backslash of its own.
        tag = "\x1b]0;owned\x07\x1b[2J\nbald_A\x9b\u202eevil\\x1b"
        shown = r"\x1b]0;owned\x07\x1b[2J\x0abald_A\x9b\u202eevil\\x1b"
        with harness.Service() as service:
            client = VistrelClient("127.0.0.1", service.port)
            client.save(stranger["descriptor"], tag)
            client.reindex()
            done = run_example(service.port)
        self.assertEqual(done.returncode, 0, done.stderr)
        line = "%s face %d: %s (distance 0.000)" % (stranger["photo"], stranger["face"], shown)
        self.assertIn(line, done.stdout.splitlines())
        self.assertIsNone(re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202e]", done.stdout),
                          done.stdout)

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
