"""Malformed, oversized, lying and abandoned HTTP requests: each is answered by
the HTTP layer or dropped, and the service keeps serving everyone else."""

import json
import socket
import threading
import time
import unittest

from harness import Service, compact, sanitized, vector

# Short, so that tests of the deadline wait little.
REQUEST_TIMEOUT = "1"
TRUSTED_ORIGIN = "http://trusted.example:8080"


def exchange(port, data, close_write=True, timeout=10):
    """Sends data on a fresh connection; returns every byte the service sends
    back before it closes or resets it. With close_write the service must
    close within the timeout (socket.timeout otherwise); without, the client
    keeps its side open and gets what arrived before the timeout."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if close_write:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except ConnectionResetError:
            pass  # what arrived before the reset is the reply, if any
        except socket.timeout:
            if close_write:
                raise
        return b"".join(chunks)


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else None


class HostileHttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = cls.enterClassContext(Service())

    def assert_still_serving(self):
        reply = self.service.request("/echo", b'{"ok":1}')
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, compact({"ok": 1, "echoed": True}))

    def test_requests_refused_by_the_http_layer(self):
        port = self.service.port
        cases = [
            ("malformed request line", b"GARBAGE\r\n\r\n", 414),
            ("binary garbage", b"\x00\xff\x01\x02binary\xfe\r\n\r\n", 414),
            ("body above 10 MiB",
             b"POST /echo HTTP/1.1\r\nContent-Length: 10485761\r\n\r\n" + b" " * 4096, 413),
            ("Content-Length not a number",
             b"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}", 411),
            ("JSON that takes more memory once parsed than any request may",
             b"POST /echo HTTP/1.1\r\nContent-Length: 9000010\r\n\r\n{\"a\":["
             + b"{}," * 3000000 + b"{}]}", 413),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                self.assertEqual(status_of(exchange(port, data)), status)
                self.assert_still_serving()

    def test_heads_that_other_servers_accept_are_answered_at_once(self):
        # Each is sent with the connection left open: an answer that waits for
        # the request deadline (REQUEST_TIMEOUT) comes too late.
        cases = [
            ("no space after the colon", b"POST /echo HTTP/1.1\r\nContent-Length:7\r\n\r\n"),
            ("tab after the colon", b"POST /echo HTTP/1.1\r\nContent-Length:\t7\r\n\r\n"),
            ("bare line feeds", b"POST /echo HTTP/1.1\nContent-Length: 7\n\n"),
            ("mixed line ends", b"POST /echo HTTP/1.1\r\nContent-Length: 7\n\r\n"),
        ]
        for name, head in cases:
            with self.subTest(name):
                reply = exchange(self.service.port, head + b'{"a":1}', close_write=False,
                                 timeout=0.5)
                self.assertEqual(status_of(reply), 200, reply)
                self.assertTrue(reply.endswith(b'\r\n\r\n{"a":1,"echoed":true}'), reply)

    def test_what_a_client_sent_reaches_the_console_with_control_characters_escaped(self):
        with Service() as svc:
            for raw in (b"POST /echo HTTP/1.1\r\nContent-Length: 1\x1b[2J\x07\r\n\r\n{}",
                        b"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n"
                        b"Content-Length: \x1b]0;title\x07\r\n\r\n{}"):
                self.assertEqual(status_of(exchange(svc.port, raw)), 411)
            svc.call("/save_embedding", {"embeddings": [vector(1)], "metas": ["\x1b]0;t\x07"]})
            self.assertEqual(svc.call("/print_database", {}), {"message": "ok"})
            svc.stop()
            console = svc.stdout() + svc.stderr()
            self.assertIn("Invalid Content-Length of '1\\x1b[2J\\x07'", console)
            self.assertFalse(any(c in console for c in "\x1b\x07"), console)

    def test_content_length_that_lies(self):
        port = self.service.port
        # Shorter than the body: only the announced bytes are the request.
        reply = exchange(port, b"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}trailing")
        self.assertTrue(reply.endswith(b"\r\n\r\n" + compact({"echoed": True})), reply)
        # Longer, and the client then closes its side: refused, not run.
        reply = exchange(port, b"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}")
        self.assertEqual(status_of(reply), 400)
        # Longer, and the client keeps waiting: the service waits too, for this
        # client alone.
        waiting = socket.create_connection(("127.0.0.1", port))
        try:
            waiting.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}")
            self.assert_still_serving()
        finally:
            waiting.close()
        self.assert_still_serving()

    def test_idle_and_abandoned_clients_do_not_block_others(self):
        port = self.service.port
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(50)]
        try:
            self.assert_still_serving()
            half = socket.create_connection(("127.0.0.1", port))
            half.sendall(b"POST /save_embedding HTTP/1.1\r\nContent-Length: 5000\r\n\r\n{\"emb")
            half.close()
            partial_line = socket.create_connection(("127.0.0.1", port))
            partial_line.sendall(b"POST /ec")
            partial_line.close()
            self.assert_still_serving()
        finally:
            for s in idle:
                s.close()
        self.assert_still_serving()

    def test_many_hostile_clients_at_once(self):
        port = self.service.port
        # Each with the status of its answer: a connection closed or reset
        # without one is a failure.
        payloads = [(b"GARBAGE\r\n\r\n", 414), (b"\xff" * 3000, 414),
                    (b"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\n{", 400),
                    (b"POST /search_embedding HTTP/1.1\r\nContent-Length: 3\r\n\r\n[1]", 200)]
        failures = []

        def hammer(i):
            data, status = payloads[i % len(payloads)]
            try:
                reply = exchange(port, data, timeout=30)
                if status_of(reply) != status:
                    failures.append((data[:20], reply[:100]))
            except OSError as e:
                failures.append((data[:20], repr(e)))

        threads = [threading.Thread(target=hammer, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [], "requests not answered with their status")
        self.assert_still_serving()


class FrontDoorTest(unittest.TestCase):
    """What the service refuses before any handler runs."""

    @classmethod
    def setUpClass(cls):
        cls.service = cls.enterClassContext(Service(env={
            "VISTREL_REQUEST_TIMEOUT": REQUEST_TIMEOUT,
            "VISTREL_ALLOWED_ORIGINS": "http://other.example, " + TRUSTED_ORIGIN}))

    def assert_still_serving(self):
        reply = self.service.request("/echo", b'{"ok":1}')
        self.assertEqual(reply.body, compact({"ok": 1, "echoed": True}))

    def test_content_length_is_checked_as_the_body_reader_reads_it(self):
        port = self.service.port
        cases = [
            (b"Content-Length:5000000000", 413),
            (b"Content-Length : 5000000000", 413),
            (b"Content-Length:10485761", 413),
            (b"Content-Length : -1", 411),
            (b"Content-Length : +2", 411),
            (b"Content-Length : 0x10", 411),
            (b"Content-Length: 2\r\nContent-Length: 2", 411),
        ]
        for header, status in cases:
            with self.subTest(header=header):
                reply = exchange(port, b"POST /echo HTTP/1.1\r\n" + header + b"\r\n\r\n{}",
                                 close_write=False, timeout=20)
                self.assertEqual(status_of(reply), status, reply[:200])
        if not sanitized():
            self.assertLess(self.service.rss_kib("VmHWM"), 512 * 1024)
        # A space before the colon still names the body's length.
        reply = exchange(port, b"POST /echo HTTP/1.1\r\nContent-Length : 7\r\n\r\n{\"a\":1}")
        self.assertTrue(reply.endswith(compact({"a": 1, "echoed": True})), reply)
        self.assert_still_serving()

    def test_headers_beyond_64_kib_are_refused(self):
        port = self.service.port
        flood = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"y" * 1000) for i in range(1100))
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"POST /echo HTTP/1.1\r\n")
            try:
                s.sendall(flood + b"Content-Length: 2\r\n\r\n{}")
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before it was all sent
            reply = s.recv(65536)
        self.assertEqual(status_of(reply), 431, reply[:200])
        # 60 KiB of headers is still a request.
        headers = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"y" * 1000) for i in range(60))
        reply = exchange(port, b"POST /echo HTTP/1.1\r\n" + headers
                         + b"Content-Length: 2\r\n\r\n{}")
        self.assertTrue(reply.endswith(compact({"echoed": True})), reply[:200])

    def test_connections_that_stall_are_closed_at_their_deadline(self):
        port = self.service.port
        stalls = [b"", b"POST /ec", b"POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n{"]
        for data in stalls:
            with self.subTest(data=data):
                with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                    started = time.monotonic()
                    s.sendall(data)
                    try:
                        while s.recv(65536):
                            pass
                    except ConnectionResetError:
                        pass
                    self.assertLess(time.monotonic() - started, 15)

    def test_the_request_timeout_set_reaches_each_connection(self):
        # A client that pauses longer than the default deadline (5 s), and
        # well within the one set, is still served: a connection given the
        # default would be closed during the pause.
        pause = 6.5
        with Service(env={"VISTREL_REQUEST_TIMEOUT": "60"}) as svc:
            with socket.create_connection(("127.0.0.1", svc.port), timeout=60) as s:
                s.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"a\"")
                time.sleep(pause)
                chunks = []
                try:
                    s.sendall(b":1}")
                    while chunk := s.recv(65536):
                        chunks.append(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
            reply = b"".join(chunks)
            self.assertTrue(reply.endswith(compact({"a": 1, "echoed": True})),
                            "a client that paused %s s with VISTREL_REQUEST_TIMEOUT=60 got %r"
                            % (pause, reply))

    def test_a_thousand_idle_connections_do_not_shut_others_out(self):
        idle = []
        try:
            for i in range(1000):
                s = socket.create_connection(("127.0.0.1", self.service.port), timeout=20)
                if i % 2:
                    s.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n{")
                idle.append(s)
            started = time.monotonic()
            self.assert_still_serving()
            self.assertLess(time.monotonic() - started, 30)
        finally:
            for s in idle:
                s.close()

    def test_requests_from_web_pages_are_refused(self):
        svc = self.service
        svc.call("/save_embedding", {"embedding": vector(1), "meta": "kept"})
        for origin in ("http://evil.example", "null", TRUSTED_ORIGIN + "/", "http://trusted.example"):
            with self.subTest(origin=origin):
                raw = ("POST /clear_database HTTP/1.1\r\nOrigin: %s\r\n"
                       "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}" % origin)
                reply = exchange(svc.port, raw.encode())
                self.assertEqual(status_of(reply), 403, reply)
                body = reply.partition(b"\r\n\r\n")[2]
                self.assertIn("Origin", json.loads(body)["error"])
                self.assertEqual(svc.call("/get_embedding", {"index": 1})["meta"], "kept")
        raw = ("POST /echo HTTP/1.1\r\norigin: %s\r\nContent-Length: 2\r\n\r\n{}"
               % TRUSTED_ORIGIN)
        reply = exchange(svc.port, raw.encode())
        self.assertTrue(reply.endswith(compact({"echoed": True})), reply)

    def test_nesting_beyond_a_thousand_levels_is_refused(self):
        # The rule's cases, up to a body of 10 MB, are the unit table
        # CheckNestingTest; this body (160 KB) is large enough to be counted
        # against the memory budget on its way.
        depth = 80000
        deep = b'{"a":' + b"[" * depth + b"]" * depth + b"}"
        reply = self.service.request("/echo", deep)
        self.assertEqual(json.loads(reply.body),
                         {"error": "JSON nested deeper than 1000 levels is not accepted"})
        self.assert_still_serving()


class MemoryBudgetTest(unittest.TestCase):
    """Large requests share a memory budget; one that cannot get its share in
    time is told so."""

    # Long enough for 25 connections to be set up on a loaded machine well
    # within one deadline.
    TIMEOUT = 4
    MAX_BODY = 10 * 1024 * 1024

    def hold_budget_share(self, port):
        """A connection that announces a body at the size limit and sends 1
        MiB of it: more than the socket buffers on the way take, so the
        service has taken the body's share of the budget and is reading it.
        It sends nothing more: the share is held until the deadline."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        s.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % self.MAX_BODY
                  + b" " * (1024 * 1024))
        return s

    def test_a_request_that_waits_for_its_share_until_its_deadline_gets_503(self):
        with Service(env={"VISTREL_REQUEST_TIMEOUT": str(self.TIMEOUT)}) as svc:
            holders = []
            try:
                # The waiting request's deadline starts first: the holders'
                # shares are still held when it passes, and the request must
                # be answered before then.
                waiting = socket.create_connection(("127.0.0.1", svc.port), timeout=60)
                holders.append(waiting)
                waiting.sendall(b"POST /echo HTTP/1.1\r\n")
                time.sleep(1)
                # 25 bodies at the size limit leave 6 MiB of the 256 MiB.
                for _ in range(25):
                    holders.append(self.hold_budget_share(svc.port))
                waiting.sendall(b"Content-Length: %d\r\n\r\n" % self.MAX_BODY)
                chunks = []
                try:
                    while chunk := waiting.recv(65536):
                        chunks.append(chunk)
                except ConnectionResetError:
                    pass
                reply = b"".join(chunks)
            finally:
                for s in holders:
                    s.close()
            self.assertEqual(status_of(reply), 503,
                             "a request waiting for its share of the memory budget got %r"
                             % reply[:300])
            self.assertIn(b"the service is busy with other large requests", reply)
            reply = svc.request("/echo", b'{"ok":1}')
            self.assertEqual(reply.body, compact({"ok": 1, "echoed": True}))


if __name__ == "__main__":
    unittest.main()
