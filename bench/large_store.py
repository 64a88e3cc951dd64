"""Measures a service built with a large store limit at one or more store
sizes, side by side with its yardsticks in the same run:

- batch enrolment over HTTP (bodies of at most 10 MiB, one client), then a
  rebuild of the index;
- searches from one client against the service and against a numpy peer
  (norms and a BLAS matrix-vector product behind Python's own HTTP server)
  holding the same vectors; every answer of both is checked against an
  exact scan first;
- searches per second from --clients concurrent clients (wrk's, or Python
  threads where wrk is missing; a new connection per search), every reply
  checked to be one of the replies verified for that server, in
  --load-rounds rounds where the servers take turns; and each service's CPU
  time per search in those runs;
- the bandwidth floor: one thread reading the vectors' bytes from memory;
- a dump and a load of the pair, against a plain sequential write + fsync
  and a read of as many bytes;
- the service's resident memory against the raw vectors' bytes;
- with --baseline, other service binaries (say, built from main) measured
  the same way in the same run, their searches interleaved with the first's;
- with --codes-bench, the in-process bench of searches from compact codes
  (bench/scan_codes_bench.cc): exactness against the exhaustive scan on
  --exact-random random and --exact-adversarial adversarial queries.
- the people endpoints over HTTP, every entry its own tag: a count, a page
  of tags at the start and in the middle, a rename of one person (the last
  entry, so the whole store is scanned), and deletes of one entry near the
  start (which moves every later entry in the store and the index), each
  checked against what moved.

    python3 bench/large_store.py --bin build-1m/vistrel --entries 1000000 100000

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


def batch_bodies(codes, tags_from, texts=VALUE_TEXT):
    """Request bodies of at most BODY_LIMIT bytes saving the rows of codes
    (indices into texts, values' texts of one width) in order, each with the
    tag "e<index>"."""
    per_row_values = DIM * (texts.itemsize + 1) + 2
    per_row = per_row_values + 12
    rows_per_body = (BODY_LIMIT - 64) // per_row
    bodies = []
    for first in range(0, len(codes), rows_per_body):
        block = codes[first:first + rows_per_body]
        text = texts[block]  # rows x DIM fixed-width values
        cells = np.full((len(block), DIM * 2 + 1), b",", dtype=texts.dtype)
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


def search_body(vector):
    return json.dumps({"embedding": vector.tolist()}).encode()


def raw_reply(port, request):
    """One search on its own connection: the reply's body."""
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    reply = b"".join(chunks)
    return reply[reply.index(b"\r\n\r\n") + 4:]


def raw_search(port, request):
    """One search on its own connection: the reply's JSON."""
    return json.loads(raw_reply(port, request))


def searches_per_second(port, requests, expected, clients, seconds):
    """clients threads searching for seconds, each answer compared with the
    expected one; returns searches per second."""
    stop = time.monotonic() + seconds
    done = [0] * clients
    wrong = []

    def client(n):
        k = n
        while time.monotonic() < stop:
            got = raw_search(port, requests[k % len(requests)])
            want = expected[k % len(requests)]
            if got["index"] != want[0] or got["distance"] != want[1]:
                wrong.append((k % len(requests), got, want))
            done[n] += 1
            k += clients

    started = time.perf_counter()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - started
    if wrong:
        raise RuntimeError("%d wrong answers under load, first %s" % (len(wrong), wrong[0]))
    return sum(done) / elapsed


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk_searches_per_second(port, bodies_path, replies_path, clients, seconds):
    """wrk's clients (two threads, a connection per search), every reply
    required to be one of the replies verified for this server; returns
    searches per second."""
    out = subprocess.run(
        ["wrk", "-t", "2", "-c", str(clients), "-d", "%ds" % max(1, round(seconds)), "-s",
         os.path.join(os.path.dirname(os.path.abspath(__file__)), "search_load.lua"),
         "http://127.0.0.1:%d/search_embedding" % port],
        env=dict(os.environ, VISTREL_BENCH_BODIES=bodies_path, VISTREL_BENCH_REPLIES=replies_path),
        capture_output=True, text=True, check=True).stdout
    result = dict(field.split("=") for field in out.split("RESULT ", 1)[1].split())
    if int(result["wrong"]) > 0:
        raise RuntimeError("%s replies under load were not verified answers" % result["wrong"])
    return int(result["requests"]) / (int(result["duration_us"]) / 1e6)


class PeerServer(http.server.HTTPServer):
    # Python's default backlog of 5 drops connections from many clients,
    # which then wait a second to try again.
    request_queue_size = 256

    def handle_error(self, request, client_address):
        # wrk closes the connections it has open when its time is up.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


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


class Service:
    """A service binary holding the store, filled over HTTP."""

    def __init__(self, name, binary, work):
        self.name = name
        self.binary = binary
        self.dir = os.path.join(work, name)
        os.mkdir(self.dir)
        self.port = free_port()
        self.process = subprocess.Popen([os.path.abspath(binary), "-s", "-p", str(self.port)],
                                        cwd=self.dir, stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("%s did not start" % name)
                time.sleep(0.05)
        self.figures = {}

    def placeholder(self):
        return np.asarray(post(self.port, "/get_embedding", b'{"index":0}')["embedding"],
                          dtype=np.float32)

    def enrol(self, bodies, saves):
        started = time.perf_counter()
        for body in bodies:
            reply = post(self.port, "/save_embedding", body)
            if "error" in reply:
                raise RuntimeError("save refused: %s" % reply["error"])
        self.figures["enrol"] = time.perf_counter() - started
        if reply["index"] != saves:
            raise RuntimeError("the last save answered %s" % reply)
        started = time.perf_counter()
        post(self.port, "/reindex", b"{}")
        self.figures["reindex"] = time.perf_counter() - started
        self.figures["rss"] = rss_kib(self.process.pid) * 1024

    def dump_and_load(self, saves, last_vector):
        started = time.perf_counter()
        dumped = post(self.port, "/dump_database", json.dumps({"filename": "large"}).encode())
        self.figures["dump"] = time.perf_counter() - started
        self.figures["pair"] = (os.path.getsize(os.path.join(self.dir, "large.index"))
                                + os.path.getsize(os.path.join(self.dir, "large.db")))
        post(self.port, "/clear_database", b"{}")
        started = time.perf_counter()
        loaded = post(self.port, "/load_database", json.dumps({"filename": "large"}).encode())
        self.figures["load"] = time.perf_counter() - started
        if dumped.get("message") != "ok" or loaded != {"message": "ok"}:
            raise RuntimeError("dump %s, load %s" % (dumped, loaded))
        last = post(self.port, "/get_embedding", json.dumps({"index": saves}).encode())
        if last["meta"] != "e%d" % saves or last["embedding"] != last_vector.tolist():
            raise RuntimeError("the last entry came back as %s" % last["meta"])
        self.figures["rss_loaded"] = rss_kib(self.process.pid) * 1024
        self.figures["peak"] = rss_kib(self.process.pid, "VmHWM") * 1024

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=120)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def exact_answers(vectors, queries):
    """The nearest vector (lower index on ties) and its distance for each
    query: with values k/64 every float32 sum is exact in any order."""
    norms = np.einsum("ij,ij->i", vectors, vectors)
    answers = []
    for first in range(0, len(queries), 64):
        block = queries[first:first + 64]
        distances = norms[:, None] - 2 * (vectors @ block.T) + np.einsum("ij,ij->i", block,
                                                                         block)[None, :]
        best = np.argmin(distances, axis=0)
        answers += [(int(b), float(distances[b, k])) for k, b in enumerate(best)]
    return answers


def measure_size(args, entries, rng, work):
    saves = entries - 1
    codes = rng.integers(0, len(VALUE_TEXT), size=(saves, DIM), dtype=np.int64)
    services = [Service("service", args.bin, work)]
    for n, baseline in enumerate(args.baseline):
        services.append(Service("baseline" if n == 0 else "baseline%d" % (n + 1), baseline, work))
    peer = None
    try:
        placeholder = services[0].placeholder()
        bodies = batch_bodies(codes, 1)
        body_bytes = sum(len(b) for b in bodies)
        for service in services:
            service.enrol(bodies, saves)
        del bodies

        vectors = np.empty((entries, DIM), dtype=np.float32)
        vectors[0] = placeholder
        vectors[1:] = VALUE_OF[codes]
        del codes

        # Queries: copies of stored vectors (ties among duplicates included),
        # vectors near them, and fresh ones on the same grid.
        picks = rng.integers(1, entries, size=args.searches)
        query_vectors = vectors[picks].copy()
        query_vectors[1::3] += np.float32(1 / 64)
        query_vectors[2::3] = VALUE_OF[rng.integers(0, len(VALUE_TEXT), size=query_vectors[2::3].shape)]
        queries = [search_body(q) for q in query_vectors]
        expected = exact_answers(vectors, query_vectors)

        NumpyPeer.vectors = vectors
        NumpyPeer.norms = np.einsum("ij,ij->i", vectors, vectors)
        peer_port = free_port()
        peer = PeerServer(("127.0.0.1", peer_port), NumpyPeer)
        threading.Thread(target=peer.serve_forever, daemon=True).start()
        targets = [(s.name, s.port) for s in services] + [("numpy peer", peer_port)]

        requests = [b"POST /search_embedding HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                    % (len(q), q) for q in queries]
        replies = {name: [] for name, _ in targets}
        for request, want in zip(requests, expected):
            for name, port in targets:
                reply = raw_reply(port, request)
                got = json.loads(reply)
                if got["index"] != want[0] or got["distance"] != want[1]:
                    raise RuntimeError("%s answered %s, the exact scan %s" % (name, got, want))
                replies[name].append(reply)

        times = {name: [] for name, _ in targets}
        for _ in range(args.rounds):
            for name, port in targets:
                times[name] += time_searches(port, queries, 1)
        floor_times = bandwidth_floor(vectors, 10)

        # The targets take turns, in an order that rotates from round to
        # round. wrk's clients (C, two threads) leave the servers more of
        # the two cores than Python's would; without wrk, Python's threads.
        rates = {}
        cpu = {}
        pids = {s.name: s.process.pid for s in services}
        bodies_path = os.path.join(work, "bodies")
        with open(bodies_path, "wb") as f:
            f.write(b"".join(q + b"\n" for q in queries))
        for name, _ in targets:
            with open(os.path.join(work, "replies-" + name), "wb") as f:
                f.write(b"".join(r + b"\n" for r in replies[name]))
        use_wrk = shutil.which("wrk") is not None
        for load_round in range(args.load_rounds):
            for clients in args.clients:
                turn = targets[load_round % len(targets):] + targets[:load_round % len(targets)]
                for name, port in turn:
                    cpu_at = cpu_seconds(pids[name]) if name in pids else None
                    if use_wrk:
                        rate = wrk_searches_per_second(
                            port, bodies_path, os.path.join(work, "replies-" + name), clients,
                            args.seconds)
                    else:
                        rate = searches_per_second(port, requests, expected, clients,
                                                   args.seconds)
                    rates.setdefault((name, clients), []).append(rate)
                    if cpu_at is not None:
                        cpu.setdefault((name, clients), []).append(
                            (cpu_seconds(pids[name]) - cpu_at) / (rate * args.seconds))
        peer.shutdown()
        peer = None

        for service in services:
            service.dump_and_load(saves, vectors[saves])
        pair_bytes = services[0].figures["pair"]
        # Last: the deletes move entries (the baseline may not have them).
        people = time_people(services[0].port, entries, vectors)
        plain_write, plain_read = plain_write_and_read(os.path.join(work, "plain"), pair_bytes)
        raw_bytes = vectors.nbytes
    finally:
        if peer is not None:
            peer.shutdown()
        for service in services:
            service.stop()

    floor = median_ms(floor_times)
    print("entries                     %d (%.0f MB of vectors), load average %s"
          % (entries, raw_bytes / 1e6, " ".join("%.1f" % v for v in os.getloadavg())))
    print("search p50, one client      %s"
          % ", ".join("%s %.2f ms" % (name, median_ms(times[name])) for name, _ in targets))
    print("bandwidth floor             %.2f ms to read the vectors once" % floor)
    for name, _ in targets:
        if name != "service":
            print("service p50 / %-13s %.2f" % (name, median_ms(times["service"])
                                                 / median_ms(times[name])))
    print("service p50 / floor         %.2f" % (median_ms(times["service"]) / floor))
    client_kind = "wrk" if shutil.which("wrk") else "Python threads"
    for clients in args.clients:
        line = ", ".join("%s %.0f/s [%.0f-%.0f]" % (name, statistics.median(rates[(name, clients)]),
                                                  min(rates[(name, clients)]),
                                                  max(rates[(name, clients)]))
                         for name, _ in targets)
        ratios = ", ".join(
            "x%.1f [%.1f-%.1f] %s" % (
                statistics.median(rates[("service", clients)]) /
                statistics.median(rates[(name, clients)]),
                min(a / b for a, b in zip(rates[("service", clients)], rates[(name, clients)])),
                max(a / b for a, b in zip(rates[("service", clients)], rates[(name, clients)])),
                name)
            for name, _ in targets if name != "service")
        print("searches/s, %2d clients      %s (%s; medians of %d rounds of %s, [range])"
              % (clients, line, ratios, args.load_rounds, client_kind))
        print("  CPU per search            %s" % ", ".join(
            "%s %.3f ms" % (name, 1000 * statistics.median(cpu[(name, clients)]))
            for name, _ in targets if (name, clients) in cpu))
    for service in services:
        f = service.figures
        print("%-27s %s" % (service.name, service.binary))
        print("%-27s enrolment %.1f s for %d saves in %.0f MB (%.0f entries/s); reindex %.2f s; "
              "dump %.2f s; load %.2f s"
              % (service.name, f["enrol"], saves, body_bytes / 1e6, saves / f["enrol"],
                 f["reindex"], f["dump"], f["load"]))
        print("%-27s RSS %.0f MB after the rebuild (%.2f x the vectors), %.0f MB after the load "
              "(%.2f x), peak %.0f MB"
              % ("", f["rss"] / 1e6, f["rss"] / raw_bytes, f["rss_loaded"] / 1e6,
                 f["rss_loaded"] / raw_bytes, f["peak"] / 1e6))
    print("plain write + fsync         %.2f s for %.0f MB; plain read %.2f s"
          % (plain_write, pair_bytes / 1e6, plain_read))
    print("people over HTTP (p50)      count %.2f ms; a page of 1000 tags %.2f ms at the start, "
          "%.2f ms in the middle" % (people["count"], people["first page"], people["middle page"]))
    print("                            rename of one person %.1f ms; delete of entry 1 %.0f ms, "
          "of one person by tag %.0f ms"
          % (people["rename"], people["delete"], people["delete by tag"]))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="a vistrel binary built with a large limit")
    parser.add_argument("--baseline", nargs="+", action="extend", default=[],
                        help="other such binaries, measured side by side (say, main's)")
    parser.add_argument("--entries", type=int, nargs="+", required=True,
                        help="store sizes: the placeholder and entries - 1 saves")
    parser.add_argument("--searches", type=int, default=60, help="distinct queries")
    parser.add_argument("--rounds", type=int, default=3, help="rounds over the queries")
    parser.add_argument("--clients", type=int, nargs="*", default=[16, 64],
                        help="concurrent clients for searches per second")
    parser.add_argument("--seconds", type=float, default=6, help="each concurrent run's length")
    parser.add_argument("--load-rounds", type=int, default=3,
                        help="rounds of the concurrent runs, the targets taking turns")
    parser.add_argument("--codes-bench", default=None,
                        help="bench/scan_codes_bench's binary: exactness at each size")
    parser.add_argument("--exact-random", type=int, default=100000)
    parser.add_argument("--exact-adversarial", type=int, default=10000)
    parser.add_argument("--dir", default=None, help="where the pair is dumped (default: a temp dir)")
    args = parser.parse_args()

    rng = np.random.default_rng(18)
    for entries in args.entries:
        work = tempfile.mkdtemp(prefix="vistrel-large-", dir=args.dir)
        try:
            measure_size(args, entries, rng, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if args.codes_bench:
            # The exhaustive reference reads every vector for every query:
            # at a million entries a tenth of the queries.
            scale = 10 if entries > 200000 else 1
            subprocess.run([args.codes_bench, "--entries", str(entries),
                            "--random", str(args.exact_random // scale),
                            "--adversarial", str(args.exact_adversarial // scale)], check=True)
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
