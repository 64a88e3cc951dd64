"""Hostile connections of three kinds against a running service while a
normal client keeps using it; reports the service's memory.

  announce  announces a 10 MB body and sends nothing of it
  unread    sends a whole 10 MB /echo request and never reads its 10 MB reply
  headers   sends 64 KiB of header lines and stops there

expanding() sends bodies of JSON that takes many times its size once parsed.

Used by test_hostile_load.py (a few hundred of each) and, as a script, by
bench/hostile_load.sh (a thousand of each):

  python3 hostile_load.py VISTREL_BINARY CONNECTIONS_PER_KIND
"""

import errno
import json
import os
import resource
import selectors
import socket
import sys
import threading
import time

from harness import Service, vector

BODY_BYTES = 10 * 1000 * 1000
KINDS = ("announce", "unread", "headers")


def payloads():
    announce = b"POST /echo HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % BODY_BYTES
    body = b'{"a":"' + b"a" * (BODY_BYTES - 8) + b'"}'  # echoed back whole
    header_line = b"X-Filler: " + b"h" * 1000 + b"\r\n"
    headers = b"POST /echo HTTP/1.1\r\n" + header_line * (64 * 1024 // len(header_line))
    return {"announce": memoryview(announce), "unread": memoryview(announce + body),
            "headers": memoryview(headers)}


def raise_open_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= wanted


def expanding_request(body_bytes):
    """A /get_embedding request of about body_bytes shaped {"a":[{},{},...]}:
    each three bytes become an object of the JSON library."""
    body = b'{"a":[' + b"{}," * ((body_bytes - 10) // 3) + b'{}]}'
    return memoryview(b"POST /get_embedding HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)


class _Hostile:
    """Non-blocking sockets that send their payload as the service takes it
    and never read."""

    def __init__(self, port, payloads_to_send):
        self.selector = selectors.DefaultSelector()
        self.sockets = []
        for payload in payloads_to_send:
            s = socket.socket()
            s.setblocking(False)
            if s.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
                s.close()
                continue
            self.sockets.append(s)
            self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE,
                                   [payload, 0])

    def pump(self, seconds):
        """Sends until every payload is sent, refused or answered (the
        service may answer before it reads a whole body), or for seconds."""
        deadline = time.monotonic() + seconds
        while self.selector.get_map() and time.monotonic() < deadline:
            for key, events in self.selector.select(timeout=0.1):
                payload, sent = key.data
                if events & selectors.EVENT_READ:
                    sent = len(payload)
                else:
                    try:
                        sent += key.fileobj.send(payload[sent:sent + (1 << 20)])
                    except OSError:  # refused or shut down by the service
                        sent = len(payload)
                key.data[1] = sent
                if sent >= len(payload):
                    self.selector.unregister(key.fileobj)

    def wait_for_replies(self, seconds):
        """Waits until each socket has the start of an HTTP reply, or was shut
        down or reset without one; returns how many have a reply. A socket the
        service closed is readable too: it counts as not answered."""
        waiting = selectors.DefaultSelector()
        for s in self.sockets:
            waiting.register(s, selectors.EVENT_READ, b"")
        answered = 0
        deadline = time.monotonic() + seconds
        while waiting.get_map() and time.monotonic() < deadline:
            for key, _ in waiting.select(timeout=0.1):
                try:
                    chunk = key.fileobj.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                received = key.data + chunk
                status_line = len(received) >= len(b"HTTP/1.1 200")
                if chunk and not status_line:
                    waiting.modify(key.fileobj, selectors.EVENT_READ, received)
                    continue
                answered += status_line and received.startswith(b"HTTP/")
                waiting.unregister(key.fileobj)
        waiting.close()
        return answered

    def close(self):
        self.selector.close()
        for s in self.sockets:
            s.close()


def run(service, per_kind, seconds):
    """Holds per_kind connections of each kind open for seconds while a
    normal client calls /search_embedding; returns the figures."""
    for i in range(3):
        service.call("/save_embedding", {"embedding": vector(i), "meta": "n%d" % i})
    service.call("/reindex", {})
    figures = {"normal_replies": 0, "normal_failures": [], "slowest_normal_s": 0.0,
               "peak_rss_kib": 0}
    stop = threading.Event()

    def normal_client():
        query = json.dumps({"embedding": vector(1)}).encode()
        while not stop.is_set():
            started = time.monotonic()
            try:
                reply = json.loads(service.request("/search_embedding", query).body)
                if reply.get("meta") != "n1":
                    figures["normal_failures"].append(reply)
                figures["normal_replies"] += 1
            except (OSError, ValueError) as e:
                figures["normal_failures"].append(repr(e))
            figures["slowest_normal_s"] = max(figures["slowest_normal_s"],
                                              time.monotonic() - started)
            time.sleep(0.05)

    data = payloads()
    hostile = _Hostile(service.port, [data[kind] for kind in KINDS for _ in range(per_kind)])
    client = threading.Thread(target=normal_client)
    client.start()
    held_until = time.monotonic() + seconds
    try:
        hostile.pump(seconds)
        # The connections stay open, sent or not, for the whole time.
        time.sleep(max(0.0, held_until - time.monotonic()))
    finally:
        stop.set()
        client.join()
        hostile.close()
    figures["peak_rss_kib"] = service.rss_kib("VmHWM")
    return figures


def expanding(service, connections, body_bytes, seconds):
    """Sends connections requests of expanding JSON at once and waits for
    their replies; (replies, the service's peak resident memory in KiB)."""
    hostile = _Hostile(service.port, [expanding_request(body_bytes)] * connections)
    try:
        hostile.pump(seconds)
        answered = hostile.wait_for_replies(seconds)
    finally:
        hostile.close()
    return answered, service.rss_kib("VmHWM")


def rss_once_idle(service, limit_kib, seconds=40):
    """The service's resident memory once it is back under limit_kib, or
    after seconds of waiting for that. The HTTP library keeps idle connection
    threads, and their stacks, for about 30 seconds."""
    deadline = time.monotonic() + seconds
    rss = service.rss_kib()
    while rss >= limit_kib and time.monotonic() < deadline:
        time.sleep(0.2)
        rss = service.rss_kib()
    return rss


def main(binary, per_kind):
    os.environ["VISTREL_BIN"] = binary
    if not raise_open_file_limit(3 * per_kind + 1100):
        sys.exit("needs %d open files; raise ulimit -n" % (3 * per_kind + 1100))
    with Service() as service:
        figures = run(service, per_kind, seconds=20)
        figures["rss_after_kib"] = rss_once_idle(service, 150 * 1024)
    print(json.dumps(figures, indent=1, default=str))
    ok = (not figures["normal_failures"] and figures["normal_replies"] > 0
          and figures["peak_rss_kib"] < 1024 * 1024 and figures["rss_after_kib"] < 150 * 1024)
    print("targets:", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
