"""Measures /search_embeddings over HTTP at a large store, side by side in one
run with what it replaces and with the HTTP floor:

- one query: /search_embedding, and /search_embeddings with k 1 and k 10;
- 32 queries: 32 /search_embedding requests one after another (what a client
  does without the new endpoint), and one /search_embeddings request of 32
  queries with k 1 and k 10;
- one query within a tag of 10 entries (a 1:1 verification), against /echo
  of the same body (the service's own floor: the request read, parsed and
  answered) and the HTTP library alone answering as many bytes
  (bench/floor_server, with --floor);
- every reply of the 32-query requests checked against a numpy scan: values
  k/64, as bench/large_store.py enrols, make every squared distance exact in
  32-bit floats, so the lists must agree exactly, ties to the lower index;
- with --in-process, bench/search_many_bench on a store of as many entries:
  the same searches in process, and exactness on random and adversarial
  queries against the float scan and a float64 brute force.

Each figure is the median of --rounds rounds, the kinds of request taking
turns in every round.

    python3 bench/search_many.py --bin build-bench-large/vistrel --entries 1000000 \\
        --floor build-bench-large/bench/floor_server \\
        --in-process build-bench-large/bench/search_many_bench

Needs numpy (Debian's python3-numpy).
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import large_store  # noqa: E402
from large_store import DIM, VALUE_OF, VALUE_TEXT, post  # noqa: E402

K = 10
TAGGED = 10


def timed_post(port, path, body):
    started = time.perf_counter()
    reply = post(port, path, body)
    elapsed = time.perf_counter() - started
    if isinstance(reply, dict) and "error" in reply:
        raise RuntimeError("%s refused: %s" % (path, reply["error"]))
    return elapsed, reply


def exact_lists(vectors, norms, queries, k, allowed=None):
    """The k nearest (distance, index) of each query, lower index on ties."""
    lists = []
    for query in queries:
        distances = norms - 2 * (vectors @ query) + query @ query
        if allowed is not None:
            distances = np.where(allowed, distances, np.inf)
        order = np.lexsort((np.arange(len(vectors)), distances))[:k]
        lists.append([(float(distances[i]), int(i)) for i in order if np.isfinite(distances[i])])
    return lists


def check(reply, expected, meta_of):
    got = [[(m["distance"], m["index"]) for m in found] for found in reply["results"]]
    if got != expected:
        raise RuntimeError("a list differs from the exact scan: %s != %s" % (got[:1], expected[:1]))
    for found in reply["results"]:
        for m in found:
            if m["meta"] != meta_of(m["index"]):
                raise RuntimeError("entry %d answered with tag %r" % (m["index"], m["meta"]))


class Floor:
    """bench/floor_server answering /search_embeddings with `reply_bytes`."""

    def __init__(self, binary, reply_bytes):
        self.port = large_store.free_port()
        self.process = subprocess.Popen(
            [os.path.abspath(binary), "-p", str(self.port), "-r",
             "/search_embeddings=%d" % reply_bytes],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("the floor did not start")
                time.sleep(0.05)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the service, built for --entries")
    parser.add_argument("--entries", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--floor", help="bench/floor_server's binary")
    parser.add_argument("--in-process", help="bench/search_many_bench's binary")
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    saves = args.entries - 1
    codes = rng.integers(0, len(VALUE_TEXT), size=(saves, DIM), dtype=np.int64)
    work = tempfile.mkdtemp(prefix="vistrel-search-many-")
    service = large_store.Service("service", args.bin, work)
    floor = None
    try:
        placeholder = service.placeholder()
        service.enrol(large_store.batch_bodies(codes, 1), saves)
        vectors = np.empty((args.entries, DIM), dtype=np.float32)
        vectors[0] = placeholder
        vectors[1:] = VALUE_OF[codes]
        del codes
        norms = np.einsum("ij,ij->i", vectors, vectors)
        tagged = [1 + n * (saves // TAGGED) for n in range(TAGGED)]

        def meta_of(index):
            return "" if index == 0 else "ten" if index in tagged else "e%d" % index

        for index in tagged:
            reply = post(service.port, "/set_meta",
                         json.dumps({"index": index, "meta": "ten"}).encode())
            if reply != {"message": "ok"}:
                raise RuntimeError("set_meta: %s" % reply)
        allowed = np.zeros(args.entries, dtype=bool)
        allowed[tagged] = True

        # Queries on the grid: copies of entries, copies moved by 1/64, fresh.
        picks = rng.integers(1, args.entries, size=32 * args.rounds)
        queries = vectors[picks].copy()
        queries[1::3] += np.float32(1 / 64)
        queries[2::3] = VALUE_OF[rng.integers(0, len(VALUE_TEXT), size=queries[2::3].shape)]

        times = {name: [] for name in ("single", "single x32", "many 1 k1", "many 1 k10",
                                       "many 32 k1", "many 32 k10", "tag", "echo", "floor")}
        tag_reply_bytes = None
        for r in range(args.rounds):
            block = queries[32 * r:32 * (r + 1)]
            one = json.dumps({"embedding": block[0].tolist()}).encode()
            elapsed, _ = timed_post(service.port, "/search_embedding", one)
            times["single"].append(elapsed)
            started = time.perf_counter()
            for q in block:
                post(service.port, "/search_embedding",
                     json.dumps({"embedding": q.tolist()}).encode())
            times["single x32"].append(time.perf_counter() - started)
            for count in (1, 32):
                for k in (1, K):
                    body = json.dumps({"embeddings": block[:count].tolist(), "k": k}).encode()
                    elapsed, reply = timed_post(service.port, "/search_embeddings", body)
                    times["many %d k%d" % (count, k)].append(elapsed)
                    if count == 32 and k == K:
                        check(reply, exact_lists(vectors, norms, block, K), meta_of)
            body = json.dumps({"embeddings": block[:1].tolist(), "metas": ["ten"]}).encode()
            started = time.perf_counter()
            raw = large_store.raw_reply(service.port, b"POST /search_embeddings HTTP/1.1\r\n"
                                        b"Host: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body),
                                                                                      body))
            times["tag"].append(time.perf_counter() - started)
            reply = json.loads(raw)
            check(reply, exact_lists(vectors, norms, block[:1], 1, allowed), meta_of)
            tag_reply_bytes = len(raw)
            elapsed, _ = timed_post(service.port, "/echo", body)
            times["echo"].append(elapsed)
            if args.floor:
                if floor is None:
                    floor = Floor(args.floor, tag_reply_bytes)
                elapsed, _ = timed_post(floor.port, "/search_embeddings", body)
                times["floor"].append(elapsed)

        def ms(name):
            return statistics.median(times[name]) * 1000 if times[name] else float("nan")

        print("%d entries over HTTP, medians of %d rounds (ms):" % (args.entries, args.rounds))
        print("  one query: /search_embedding %.2f; /search_embeddings k 1 %.2f, k %d %.2f (%.2fx)"
              % (ms("single"), ms("many 1 k1"), K, ms("many 1 k10"),
                 ms("many 1 k10") / ms("many 1 k1")))
        print("  32 queries: 32 /search_embedding requests %.2f; one /search_embeddings k 1 %.2f "
              "(%.2fx one query), k %d %.2f (%.2fx k 1)"
              % (ms("single x32"), ms("many 32 k1"), ms("many 32 k1") / ms("many 1 k1"), K,
                 ms("many 32 k10"), ms("many 32 k10") / ms("many 32 k1")))
        print("  one query within a tag of %d entries: %.3f; /echo of the same body %.3f; the "
              "HTTP library alone %.3f" % (TAGGED, ms("tag"), ms("echo"), ms("floor")))
        print("  every list of the 32-query k %d requests and of the tag searches matched a "
              "numpy scan exactly" % K)
    finally:
        if floor is not None:
            floor.stop()
        service.stop()
        shutil.rmtree(work, ignore_errors=True)
    if args.in_process:
        sys.stdout.flush()
        done = subprocess.run([args.in_process, "--entries", str(args.entries)])
        if done.returncode != 0:
            sys.exit(done.returncode)


if __name__ == "__main__":
    main()
