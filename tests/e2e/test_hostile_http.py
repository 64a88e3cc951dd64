"""Malformed, oversized, lying and abandoned HTTP requests: each is answered by
the HTTP layer or dropped, and the service keeps serving everyone else."""

import socket
import threading
import unittest

from harness import Service, compact


def exchange(port, data, close_write=True, timeout=10):
    """Sends data on a fresh connection; returns every byte the service sends
    back before it closes (or what arrived before the timeout)."""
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
        except socket.timeout:
            pass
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
        ]
        for name, data, status in cases:
            with self.subTest(name):
                self.assertEqual(status_of(exchange(port, data)), status)
                self.assert_still_serving()

    def test_content_length_that_lies(self):
        port = self.service.port
        # Shorter than the body: only the announced bytes are the request.
        reply = exchange(port, b"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}trailing")
        self.assertTrue(reply.endswith(b"\r\n\r\n" + compact({"echoed": True})), reply)
        # Longer, and the client then closes its side: what arrived is the body.
        reply = exchange(port, b"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}")
        self.assertEqual(status_of(reply), 200)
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
        payloads = [b"GARBAGE\r\n\r\n", b"\xff" * 3000,
                    b"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\n{",
                    b"POST /search_embedding HTTP/1.1\r\nContent-Length: 3\r\n\r\n[1]"]
        failures = []

        def hammer(i):
            try:
                exchange(port, payloads[i % len(payloads)], timeout=30)
            except OSError as e:  # a dropped connection is an acceptable answer
                if not isinstance(e, (ConnectionResetError, BrokenPipeError)):
                    failures.append(repr(e))

        threads = [threading.Thread(target=hammer, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assert_still_serving()


if __name__ == "__main__":
    unittest.main()
