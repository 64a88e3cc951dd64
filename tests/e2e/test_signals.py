"""Stopping the served binary: SIGTERM and SIGINT end it cleanly (requests in
flight answered, status 0, the data home's pair written), as a line on
standard input still does; SIGUSR1 writes the pair while it serves."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

WAIT = 60.0


def server_side_unread_bytes(port, client_port):
    """Bytes the service has not read yet on its end of the connection from
    client_port, or None while the kernel lists no such socket."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if local_port == port and remote_port == client_port:
                    return int(fields[4].split(":")[1], 16)
    return None


def save_request(port, values, tag):
    body = json.dumps({"embedding": values, "meta": tag}).encode()
    head = ("POST /save_embedding HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (port, len(body))).encode()
    return head + body


class StopTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vistrel-signals-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def service(self, **env):
        return harness.Service(cwd=self.home, env=env)

    def pair(self, base="home"):
        return [os.path.join(self.home, base + suffix) for suffix in (".index", ".db")]

    def half_sent_saves(self, service, count):
        """count connections, each holding a save whose body is half sent and
        whose bytes so far the service has read: requests in flight."""
        connections = []
        for number in range(count):
            request = save_request(service.port, harness.vector(100 + number),
                                   "in flight %d" % number)
            sock = socket.create_connection(("127.0.0.1", service.port), timeout=WAIT)
            self.addCleanup(sock.close)
            half = len(request) // 2
            sock.sendall(request[:half])
            connections.append((sock, request[half:]))
        deadline = time.monotonic() + WAIT
        for sock, _ in connections:
            while server_side_unread_bytes(service.port, sock.getsockname()[1]) != 0:
                self.assertLess(time.monotonic(), deadline, "the service did not read the requests")
                time.sleep(0.02)
        return connections

    def wait_until_new_connections_are_refused(self, service):
        """Returns once a new connection's request gets no reply: the
        service has begun its stop."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                with socket.create_connection(("127.0.0.1", service.port), timeout=WAIT) as sock:
                    sock.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
                    if sock.recv(65536) == b"":
                        return
            except (ConnectionRefusedError, ConnectionResetError):
                return
            self.assertLess(time.monotonic(), deadline, "new connections are still served")
            time.sleep(0.02)

    def test_sigterm_and_sigint_answer_requests_in_flight_exit_0_and_write_the_pair(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                # The data home of the previous case: its pair and journal.
                for name in os.listdir(self.home):
                    os.remove(os.path.join(self.home, name))
                with self.service(VISTREL_LOAD="home") as service:
                    self.assertEqual(service.call("/save_embedding", {
                        "embedding": harness.vector(1), "meta": "searchable"})["index"], 1)
                    service.call("/reindex", {})
                    self.assertEqual(service.call("/save_embedding", {
                        "embedding": harness.vector(2), "meta": "waits for reindex"})["index"], 2)
                    in_flight = self.half_sent_saves(service, 4)
                    service.proc.send_signal(signum)
                    self.wait_until_new_connections_are_refused(service)
                    self.assertIsNone(service.proc.poll(), "ended with requests in flight")
                    indices = set()
                    for sock, rest in in_flight:
                        sock.sendall(rest)
                        reply = harness._read_reply(sock)
                        self.assertEqual(reply.status, 200, reply.body)
                        indices.add(json.loads(reply.body)["index"])
                    self.assertEqual(indices, {3, 4, 5, 6})
                    self.assertEqual(service.proc.wait(timeout=WAIT), 0, service.stdout())
                    self.assertTrue(all(map(os.path.exists, self.pair())))

                # The pair as the store was: what was searchable still is, the
                # rest waits for /reindex.
                with self.service(VISTREL_LOAD="home") as service:
                    for index in range(1, 7):
                        self.assertIn("meta", service.call("/get_embedding", {"index": index}))
                    self.assertEqual(service.call("/search_embedding", {
                        "embedding": harness.vector(1)})["meta"], "searchable")
                    self.assertNotEqual(service.call("/search_embedding", {
                        "embedding": harness.vector(2)})["meta"], "waits for reindex")
                    service.call("/reindex", {})
                    self.assertEqual(service.call("/search_embedding", {
                        "embedding": harness.vector(2)})["meta"], "waits for reindex")

    def test_a_line_on_standard_input_still_stops_it_and_writes_the_pair(self):
        with self.service(VISTREL_LOAD="home") as service:
            service.call("/save_embedding", {"embedding": harness.vector(3), "meta": "alice"})
            code, out, _ = service.stop()
        self.assertEqual(code, 0, out)
        self.assertTrue(all(map(os.path.exists, self.pair())))
        with self.service(VISTREL_LOAD="home") as service:
            self.assertEqual(service.call("/get_embedding", {"index": 1})["meta"], "alice")

    def test_without_a_data_home_a_signal_stops_it_and_writes_nothing(self):
        with self.service() as service:
            service.call("/save_embedding", {"embedding": harness.vector(4), "meta": "alice"})
            service.proc.send_signal(signal.SIGTERM)
            self.assertEqual(service.proc.wait(timeout=WAIT), 0, service.stdout())
        self.assertEqual(os.listdir(self.home), [])

    def wait_for_line(self, service, text):
        deadline = time.monotonic() + WAIT
        while text not in service.stdout():
            self.assertLess(time.monotonic(), deadline, service.stdout())
            time.sleep(0.05)

    def test_sigusr1_writes_the_pair_while_it_serves(self):
        with self.service(VISTREL_LOAD="home") as service:
            service.call("/save_embedding", {"embedding": harness.vector(5), "meta": "alice"})
            service.proc.send_signal(signal.SIGUSR1)
            self.wait_for_line(service, "Checkpoint: wrote home.index and home.db")
            # The pair alone, without the journal beside it, holds alice.
            copies = os.path.join(self.home, "copies")
            os.mkdir(copies)
            for path in self.pair():
                shutil.copy(path, copies)
            self.assertEqual(service.call("/save_embedding", {
                "embedding": harness.vector(6), "meta": "bob"})["index"], 2)
            service.kill()
        with self.service(VISTREL_LOAD="copies/home") as service:
            self.assertEqual(service.call("/get_embedding", {"index": 1})["meta"], "alice")
            self.assertIn("error", service.call("/get_embedding", {"index": 2}))
        with self.service(VISTREL_LOAD="home") as service:
            self.assertEqual(service.call("/get_embedding", {"index": 2})["meta"], "bob")

        # After a clear there is no index to write: the older pair stays, and
        # the checkpoint does not build one that searches would then use.
        with self.service(VISTREL_LOAD="home") as service:
            written = [os.path.getmtime(path) for path in self.pair()]
            service.call("/clear_database", {})
            service.proc.send_signal(signal.SIGUSR1)
            self.wait_for_line(service, "Checkpoint failed: could not write home.index and "
                                        "home.db: There is no index to save")
            self.assertIn("error", service.call("/search_embedding", {
                "embedding": harness.vector(5)}))
            self.assertEqual([os.path.getmtime(path) for path in self.pair()], written)

        with self.service() as service:
            service.proc.send_signal(signal.SIGUSR1)
            self.wait_for_line(service, "VISTREL_LOAD names no pair: nothing written")
            self.assertIsNone(service.proc.poll())

    def test_standard_input_left_unread_on_request(self):
        # At the end of its input the service would end at once.
        port = harness.free_port()
        proc = subprocess.Popen([harness.binary(), "-s", "-p", str(port)], cwd=self.home,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT,
                                env=dict(os.environ, VISTREL_STDIN="ignore"))
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
                break
            except ConnectionRefusedError:
                self.assertIsNone(proc.poll(), "ended at the end of its input")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
        time.sleep(0.5)
        self.assertIsNone(proc.poll(), "ended at the end of its input")
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=WAIT)
        self.assertEqual(proc.returncode, 0, out)

        code, out, _ = harness.run_cli("-s", "-p", harness.free_port(), env={"VISTREL_STDIN": "no"})
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[-1],
                         "VISTREL_STDIN must be 'ignore' or empty, not 'no';  Exited")


if __name__ == "__main__":
    unittest.main()
