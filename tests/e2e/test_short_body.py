"""A body shorter than its Content-Length: nothing runs until the whole
announced body has arrived, whether the client closes its side or stalls."""

import socket
import time
import unittest

from harness import Service, compact, vector

# Short, so that the stalled client is cut off soon.
REQUEST_TIMEOUT = "1"


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else None


def received_until_closed(sock):
    chunks = []
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


class ShortBodyTest(unittest.TestCase):
    def test_a_save_whose_body_ends_early_stores_nothing(self):
        # The bytes sent are a whole save on their own: only the announced
        # length says that more was to come.
        body = compact({"embedding": vector(1), "meta": "alice"})
        head = b"POST /save_embedding HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (len(body) + 100)
        for ending in ["half-close", "stall past the request deadline"]:
            with self.subTest(ending), \
                    Service(env={"VISTREL_REQUEST_TIMEOUT": REQUEST_TIMEOUT}) as svc:
                with socket.create_connection(("127.0.0.1", svc.port), timeout=30) as s:
                    started = time.monotonic()
                    s.sendall(head + body)
                    if ending == "half-close":
                        s.shutdown(socket.SHUT_WR)
                    reply = received_until_closed(s)
                    self.assertLess(time.monotonic() - started, 20)
                if ending == "half-close":
                    self.assertEqual(status_of(reply), 400, reply)
                    self.assertIn(b"ended after %d of the %d bytes" % (len(body), len(body) + 100),
                                  reply.partition(b"\r\n\r\n")[2])
                else:
                    self.assertEqual(reply, b"")
                # The next save is the first.
                self.assertEqual(svc.call("/save_embedding", {"embedding": vector(2)}),
                                 {"index": 1})
                svc.stop()
                self.assertIn("body ended after %d of the %d bytes" % (len(body), len(body) + 100),
                              svc.stdout())


if __name__ == "__main__":
    unittest.main()
