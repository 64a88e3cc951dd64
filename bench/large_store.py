"""Measures a service built with a large store limit at one store size, side
by side with its yardsticks in the same run:

- batch enrolment over HTTP (bodies of at most 10 MiB, one client), then a
  rebuild of the index;
- searches from one client against the service and against a numpy peer
  (norms and a BLAS matrix-vector product behind Python's own HTTP server)
  holding the same vectors; every answer of both is checked against an
  exact scan first;
- the bandwidth floor: one thread reading the vectors' bytes from memory;
- a dump and a load of the pair, against a plain sequential write + fsync
  and a read of as many bytes;
- the service's resident memory against the raw vectors' bytes;
- the people endpoints over HTTP, every entry its own tag: a count, a page
  of tags at the start and in the middle, a rename of one person (the last
  entry, so the whole store is scanned), and deletes of one entry near the
  start (which moves every later entry in the store and the index), each
  checked against what moved.

    python3 bench/large_store.py --bin build-1m/vistrel --entries 1000000

Every vector value is k/64 with |k| <= 64: each squared distance is then
exact in 32-bit floats whatever the order of the sums, so the service, the
peer and the check must agree exactly, ties included (the lower index wins).
Needs numpy (Debian's python3-numpy).
"""

import argparse
import http.client
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

DIM = 128
BODY_LIMIT = 10 << 20
# Each value's text has the same width: a body's size is known before it is built.
VALUE_TEXT = np.array(["%.6f" % (k / 64) if k < 0 else " %.6f" % (k / 64)
                       for k in range(-64, 65)], dtype="S9")
VALUE_OF = np.array([k / 64 for k in range(-64, 65)], dtype=np.float32)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, path, body):
    """One request on its own connection, as the service closes after each
    reply; returns the parsed reply."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        conn.request("POST", path, body=body)
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def batch_bodies(codes, tags_from):
    """Request bodies of at most BODY_LIMIT bytes saving the rows of codes
    (indices into VALUE_TEXT) in order, each with the tag "e<index>"."""
    per_row_values = DIM * 10 + 2
    per_row = per_row_values + 12
    rows_per_body = (BODY_LIMIT - 64) // per_row
    bodies = []
    for first in range(0, len(codes), rows_per_body):
        block = codes[first:first + rows_per_body]
        text = VALUE_TEXT[block]  # rows x DIM fixed-width values
        cells = np.full((len(block), DIM * 2 + 1), b",", dtype="S9")
        cells[:, 0] = b"["
        cells[:, 1::2] = text
        cells[:, -1] = b"],"
        flat = b"".join(row.tobytes().replace(b"\x00", b"") for row in cells)
        values = b"[" + flat[:-1] + b"]"
        tags = json.dumps(["e%d" % (tags_from + first + i) for i in range(len(block))])
        bodies.append(b'{"embeddings":' + values + b',"metas":' + tags.encode() + b"}")
    return bodies


class NumpyPeer(http.server.BaseHTTPRequestHandler):
    """/search_embedding over the same vectors: |x|^2 - 2 x.q + |q|^2."""
    vectors = None
    norms = None

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        query = np.asarray(json.loads(body)["embedding"][:DIM], dtype=np.float32)
        distances = self.norms - 2 * (self.vectors @ query) + query @ query
        best = int(np.argmin(distances))
        reply = json.dumps({"distance": float(distances[best]), "index": best,
                            "meta": "e%d" % best}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def median_ms(samples):
    return statistics.median(samples) * 1000


def time_searches(port, queries, rounds):
    samples = []
    for _ in range(rounds):
        for body in queries:
            started = time.perf_counter()
            post(port, "/search_embedding", body)
            samples.append(time.perf_counter() - started)
    return samples


def bandwidth_floor(vectors, repeats):
    """One thread reading the vectors' bytes once (a bitwise OR over them as
    64-bit words, which numpy runs at memory speed)."""
    words = vectors.reshape(-1).view(np.uint64)
    samples = []
    for _ in range(repeats):
        started = time.perf_counter()
        np.bitwise_or.reduce(words)
        samples.append(time.perf_counter() - started)
    return samples


def plain_write_and_read(path, size):
    chunk = b"\x5a" * (8 << 20)
    started = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    left = size
    while left > 0:
        left -= os.write(fd, chunk[:min(left, len(chunk))])
    os.fsync(fd)
    os.close(fd)
    wrote = time.perf_counter() - started
    # Into one fresh buffer of the file's size, as a load must hold it.
    started = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    data = os.read(fd, size)
    os.close(fd)
    read = time.perf_counter() - started
    if len(data) != size:
        raise RuntimeError("short read")
    os.unlink(path)
    return wrote, read


def median_request_ms(port, path, body, repeats):
    samples = []
    for _ in range(repeats):
        started = time.perf_counter()
        reply = post(port, path, body)
        samples.append(time.perf_counter() - started)
        if "error" in reply:
            raise RuntimeError("%s refused: %s" % (path, reply["error"]))
    return median_ms(samples), reply


def time_people(port, entries, vectors):
    """Milliseconds (medians) of the people endpoints on a store whose entry
    i >= 1 is tagged "e<i>"; deletes entries, and checks the indices moved."""
    times = {}
    times["count"], counted = median_request_ms(port, "/count_embeddings", b"{}", 50)
    if counted["entries"] != entries or counted["searchable"] != entries:
        raise RuntimeError("count answered %s" % counted)
    times["first page"], page = median_request_ms(port, "/list_metas", b'{"count":1000}', 10)
    middle = json.dumps({"offset": entries // 2, "count": 1000}).encode()
    times["middle page"], middle_page = median_request_ms(port, "/list_metas", middle, 10)
    if page["total"] != entries or len(page["metas"]) != 1000 or len(middle_page["metas"]) != 1000:
        raise RuntimeError("a page of tags came back short")

    last = "e%d" % (entries - 1)
    renames = []
    for name_from, name_to in ((last, "renamed"), ("renamed", last)) * 3:
        ms, reply = median_request_ms(port, "/rename_meta", json.dumps(
            {"from": name_from, "to": name_to}).encode(), 1)
        if reply != {"renamed": 1}:
            raise RuntimeError("rename answered %s" % reply)
        renames.append(ms)
    times["rename"] = statistics.median(renames)

    deletes = []
    for n in range(3):
        ms, reply = median_request_ms(port, "/delete_embeddings", b'{"indices":[1]}', 1)
        if reply != {"deleted": 1, "first_moved": 1}:
            raise RuntimeError("delete answered %s" % reply)
        deletes.append(ms)
    times["delete"] = statistics.median(deletes)
    # The last entry moved down by three, in the store and in the index.
    moved = post(port, "/search_embedding",
                 json.dumps({"embedding": vectors[entries - 1].tolist()}).encode())
    if moved != {"distance": 0.0, "index": entries - 4, "meta": last}:
        raise RuntimeError("after the deletes a search answered %s" % moved)
    times["delete by tag"], reply = median_request_ms(
        port, "/delete_embeddings", json.dumps({"meta": last}).encode(), 1)
    if reply != {"deleted": 1, "first_moved": entries - 4}:
        raise RuntimeError("delete by tag answered %s" % reply)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="a vistrel binary built with a large limit")
    parser.add_argument("--entries", type=int, required=True,
                        help="store size: the placeholder and entries - 1 saves")
    parser.add_argument("--searches", type=int, default=50, help="distinct queries")
    parser.add_argument("--rounds", type=int, default=3, help="rounds over the queries")
    parser.add_argument("--dir", default=None, help="where the pair is dumped (default: a temp dir)")
    args = parser.parse_args()

    rng = np.random.default_rng(18)
    saves = args.entries - 1
    codes = rng.integers(0, len(VALUE_TEXT), size=(saves, DIM), dtype=np.int64)
    work = tempfile.mkdtemp(prefix="vistrel-large-", dir=args.dir)
    port = free_port()
    service = subprocess.Popen([os.path.abspath(args.bin), "-s", "-p", str(port)], cwd=work,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or service.poll() is not None:
                    raise RuntimeError("the service did not start")
                time.sleep(0.05)
        placeholder = np.asarray(post(port, "/get_embedding", b'{"index":0}')["embedding"],
                                 dtype=np.float32)

        bodies = batch_bodies(codes, 1)
        body_bytes = sum(len(b) for b in bodies)
        started = time.perf_counter()
        for body in bodies:
            reply = post(port, "/save_embedding", body)
            if "error" in reply:
                raise RuntimeError("save refused: %s" % reply["error"])
        enrol = time.perf_counter() - started
        if reply["index"] != saves:
            raise RuntimeError("the last save answered %s" % reply)
        del bodies
        started = time.perf_counter()
        post(port, "/reindex", b"{}")
        reindex = time.perf_counter() - started
        rss = rss_kib(service.pid) * 1024

        vectors = np.empty((args.entries, DIM), dtype=np.float32)
        vectors[0] = placeholder
        vectors[1:] = VALUE_OF[codes]
        del codes
        raw_bytes = vectors.nbytes

        # Queries: copies of stored vectors (ties among duplicates included)
        # and vectors near them.
        picks = rng.integers(1, args.entries, size=args.searches)
        query_vectors = vectors[picks].copy()
        query_vectors[1::2] += np.float32(1 / 64)
        queries = [json.dumps({"embedding": q.tolist()}).encode() for q in query_vectors]

        NumpyPeer.vectors = vectors
        NumpyPeer.norms = np.einsum("ij,ij->i", vectors, vectors)
        peer_port = free_port()
        peer = http.server.HTTPServer(("127.0.0.1", peer_port), NumpyPeer)
        threading.Thread(target=peer.serve_forever, daemon=True).start()

        exact_vectors = vectors.astype(np.float64)
        for query, body in zip(query_vectors, queries):
            exact = ((exact_vectors - query) ** 2).sum(axis=1)
            want = int(np.argmin(exact))
            for name, p in (("service", port), ("numpy peer", peer_port)):
                got = post(p, "/search_embedding", body)
                if got["index"] != want or got["distance"] != exact[want]:
                    raise RuntimeError("%s answered %s, the exact scan %d at %r"
                                       % (name, got, want, exact[want]))

        del exact_vectors
        service_times, peer_times = [], []
        for _ in range(args.rounds):
            service_times += time_searches(port, queries, 1)
            peer_times += time_searches(peer_port, queries, 1)
        floor_times = bandwidth_floor(vectors, 10)
        peer.shutdown()

        started = time.perf_counter()
        dumped = post(port, "/dump_database", json.dumps({"filename": "large"}).encode())
        dump = time.perf_counter() - started
        pair_bytes = (os.path.getsize(os.path.join(work, "large.index"))
                      + os.path.getsize(os.path.join(work, "large.db")))
        post(port, "/clear_database", b"{}")
        started = time.perf_counter()
        loaded = post(port, "/load_database", json.dumps({"filename": "large"}).encode())
        load = time.perf_counter() - started
        if dumped.get("message") != "ok" or loaded != {"message": "ok"}:
            raise RuntimeError("dump %s, load %s" % (dumped, loaded))
        last = post(port, "/get_embedding", json.dumps({"index": saves}).encode())
        if last["meta"] != "e%d" % saves or last["embedding"] != vectors[saves].tolist():
            raise RuntimeError("the last entry came back as %s" % last["meta"])
        rss_loaded = rss_kib(service.pid) * 1024
        peak = rss_kib(service.pid, "VmHWM") * 1024
        people = time_people(port, args.entries, vectors)
        plain_write, plain_read = plain_write_and_read(os.path.join(work, "plain"), pair_bytes)
    finally:
        try:
            service.stdin.close()
            service.wait(timeout=120)
        except (OSError, subprocess.TimeoutExpired):
            service.kill()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)

    search_p50 = median_ms(service_times)
    peer_p50 = median_ms(peer_times)
    floor = median_ms(floor_times)
    print("entries                     %d (%.0f MB of vectors)" % (args.entries, raw_bytes / 1e6))
    print("enrolment over HTTP         %.1f s for %d saves in %.0f MB of bodies: %.0f entries/s"
          % (enrol, saves, body_bytes / 1e6, saves / enrol))
    print("reindex                     %.2f s" % reindex)
    print("search p50, one client      service %.2f ms, numpy peer %.2f ms (service / peer %.2f)"
          % (search_p50, peer_p50, search_p50 / peer_p50))
    print("bandwidth floor             %.2f ms to read the vectors once (service p50 / floor %.2f)"
          % (floor, search_p50 / floor))
    print("dump                        %.2f s for %.0f MB; plain write + fsync %.2f s (ratio %.2f)"
          % (dump, pair_bytes / 1e6, plain_write, dump / plain_write))
    print("load                        %.2f s; plain read %.2f s (ratio %.2f)"
          % (load, plain_read, load / plain_read))
    print("RSS                         %.0f MB after the rebuild (%.2f x the vectors), "
          "%.0f MB after the load (%.2f x), peak %.0f MB"
          % (rss / 1e6, rss / raw_bytes, rss_loaded / 1e6, rss_loaded / raw_bytes, peak / 1e6))
    print("people over HTTP (p50)      count %.2f ms; a page of 1000 tags %.2f ms at the start, "
          "%.2f ms in the middle" % (people["count"], people["first page"], people["middle page"]))
    print("                            rename of one person %.1f ms; delete of entry 1 %.0f ms, "
          "of one person by tag %.0f ms"
          % (people["rename"], people["delete"], people["delete by tag"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
