"""Searches over HTTP on a face-like store (bench/face_like.py) and on an
isotropic Gaussian one of the same size, for a service binary and, side by
side in the same run, its baselines (say, main's):

- batch enrolment over HTTP and a rebuild of the index (its time and the
  resident memory after it, against the raw vectors);
- for each kind of query (a known person's new photo, a stranger's; on the
  Gaussian store, fresh Gaussian vectors): p50 and p99 of one client's
  searches, the targets taking turns query by query, and the service's CPU
  time a search meanwhile;
- searches per second from --clients concurrent clients (wrk, a connection
  per search, every reply required to be one verified before), the targets
  taking turns round by round, and the CPU time a search in those runs;
- every reply of every binary checked first: byte for byte the same as the
  first binary's, and its entry the float64 brute force's (numpy) or one
  whose float64 distance is within float rounding of it;
- with --codes-bench (bench/face_codes_bench), the in-process figures:
  entries ranked exactly per search, CPU a query, and exactness on
  --exact queries of each kind against the float scan and a float64 brute
  force, at each size.

    python3 bench/faces_large.py --bin build-bench-large/vistrel --entries 1000000 \\
        --baseline main-vistrel --codes-bench build-bench-large/bench/face_codes_bench

Needs numpy and wrk.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import face_like
import large_store
from large_store import DIM

# The texts of k / GRID for |k| <= 2 GRID, each as short as round-trips a
# float, padded to one width (JSON allows the spaces).
STEPS = 2 * face_like.GRID
TEXTS = [np.format_float_positional(np.float32(k / face_like.GRID), unique=True, trim="-")
         for k in range(-STEPS, STEPS + 1)]
WIDTH = max(len(t) for t in TEXTS)
VALUE_TEXT = np.array([t.rjust(WIDTH) for t in TEXTS], dtype="S%d" % WIDTH)
ROUNDING = 1.01 * (DIM + 3) * 2.0 ** -24


def codes_of(vectors):
    codes = np.rint(vectors.astype(np.float64) * face_like.GRID).astype(np.int64) + STEPS
    if codes.min() < 0 or codes.max() > 2 * STEPS:
        raise RuntimeError("a value outside +-2")
    return codes


def float64_nearest(vectors, queries):
    """Each query's nearest entry in float64 (lower index on ties), and its distance."""
    store = vectors.astype(np.float64)
    norms = np.einsum("ij,ij->i", store, store)
    found = []
    for first in range(0, len(queries), 32):
        block = queries[first:first + 32].astype(np.float64)
        distances = norms[:, None] - 2 * (store @ block.T)
        for k in range(len(block)):
            # The expansion loses bits: the entries it puts within 1e-9 of
            # the least get their distances summed in full.
            near = np.nonzero(distances[:, k] <= distances[:, k].min() + 1e-9)[0]
            exact = ((store[near] - block[k]) ** 2).sum(axis=1)
            found.append((int(near[np.argmin(exact)]), float(exact.min())))
    return found


def check_reply(reply, want, vectors, query, name):
    got = json.loads(reply)
    if got["index"] == want[0]:
        return
    mine = float(((vectors[got["index"]].astype(np.float64) - query.astype(np.float64)) ** 2).sum())
    if mine - want[1] > 2 * ROUNDING * mine:
        raise RuntimeError("%s answered %s; float64's nearest is %s" % (name, got, want))


def percentile_ms(samples, at):
    ordered = sorted(samples)
    return 1000 * ordered[min(len(ordered) - 1, int(at * len(ordered)))]


def measure(args, store_name, vectors, kinds, work):
    """kinds: [(name, query vectors)]; prints the figures of every target."""
    entries = len(vectors) + 1
    work = os.path.join(work, store_name)
    os.mkdir(work)
    services = [large_store.Service("service", args.bin, work)]
    for n, baseline in enumerate(args.baseline):
        services.append(large_store.Service("baseline%d" % (n + 1) if n else "baseline",
                                            baseline, work))
    try:
        bodies = large_store.batch_bodies(codes_of(vectors), 1, VALUE_TEXT)
        for service in services:
            service.enrol(bodies, len(vectors))
        del bodies
        print("%s store: %d entries (the placeholder and %d saves), load average %s"
              % (store_name, entries, len(vectors),
                 " ".join("%.1f" % v for v in os.getloadavg())))
        for service in services:
            f = service.figures
            print("  %-9s enrolment %.1f s, reindex %.2f s, RSS %.0f MB (%.2f x the vectors)"
                  % (service.name, f["enrol"], f["reindex"], f["rss"] / 1e6,
                     f["rss"] / (entries * DIM * 4)))
        placeholder = services[0].placeholder()
        store = np.vstack([placeholder[None, :], vectors])
        for kind, queries in kinds:
            bodies = [large_store.search_body(q) for q in queries]
            requests = [b"POST /search_embedding HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                        % (len(b), b) for b in bodies]
            expected = float64_nearest(store, queries)
            replies = {s.name: [] for s in services}
            for k, request in enumerate(requests):
                for service in services:
                    reply = large_store.raw_reply(service.port, request)
                    check_reply(reply, expected[k], store, queries[k], service.name)
                    if service is not services[0] and reply != replies["service"][k]:
                        raise RuntimeError("%s replied %s, the service %s"
                                           % (service.name, reply, replies["service"][k]))
                    replies[service.name].append(reply)
            samples = {s.name: [] for s in services}
            serial_cpu = {s.name: -large_store.cpu_seconds(s.process.pid) for s in services}
            for _ in range(args.rounds):
                for body in bodies:
                    for service in services:
                        started = time.perf_counter()
                        large_store.post(service.port, "/search_embedding", body)
                        samples[service.name].append(time.perf_counter() - started)
            for service in services:
                serial_cpu[service.name] += large_store.cpu_seconds(service.process.pid)
            bodies_path = os.path.join(work, "bodies")
            with open(bodies_path, "wb") as f:
                f.write(b"".join(b + b"\n" for b in bodies))
            for service in services:
                with open(os.path.join(work, "replies-" + service.name), "wb") as f:
                    f.write(b"".join(r + b"\n" for r in replies[service.name]))
            rates = {s.name: [] for s in services}
            load_cpu = {s.name: [] for s in services}
            for load_round in range(args.load_rounds):
                turn = services[load_round % len(services):] + services[:load_round % len(services)]
                for service in turn:
                    cpu_at = large_store.cpu_seconds(service.process.pid)
                    rate = large_store.wrk_searches_per_second(
                        service.port, bodies_path,
                        os.path.join(work, "replies-" + service.name), args.clients, args.seconds)
                    rates[service.name].append(rate)
                    load_cpu[service.name].append(
                        (large_store.cpu_seconds(service.process.pid) - cpu_at)
                        / (rate * args.seconds))
            print("  %s queries (%d, every reply checked; p50/p99 of %d searches, one client; "
                  "%d clients: median [range] of %d rounds of %.0f s)"
                  % (kind, len(queries), len(samples["service"]), args.clients, args.load_rounds,
                     args.seconds))
            for service in services:
                name = service.name
                print("    %-9s p50 %.2f ms, p99 %.2f ms, CPU %.2f ms a search; %d clients "
                      "%.0f/s [%.0f-%.0f], CPU %.2f ms a search"
                      % (name, percentile_ms(samples[name], 0.5), percentile_ms(samples[name], 0.99),
                         1000 * serial_cpu[name] / len(samples[name]), args.clients,
                         statistics.median(rates[name]), min(rates[name]), max(rates[name]),
                         1000 * statistics.median(load_cpu[name])))
            sys.stdout.flush()
    finally:
        for service in services:
            service.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="a vistrel binary built with a large limit")
    parser.add_argument("--baseline", nargs="+", action="extend", default=[],
                        help="other such binaries, measured side by side (say, main's)")
    parser.add_argument("--entries", type=int, nargs="+", required=True,
                        help="store sizes: the placeholder and entries - 1 saves")
    parser.add_argument("--searches", type=int, default=200, help="distinct queries of each kind")
    parser.add_argument("--rounds", type=int, default=3, help="one client's rounds over them")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--load-rounds", type=int, default=3)
    parser.add_argument("--codes-bench", default=None, help="bench/face_codes_bench's binary")
    parser.add_argument("--exact", type=int, default=10000,
                        help="queries of each kind the in-process bench checks (a tenth past 200,000 entries)")
    parser.add_argument("--gaussian", action=argparse.BooleanOptionalAction, default=True)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("needs wrk")

    model = face_like.FaceModel()
    for entries in args.entries:
        rng = np.random.default_rng(44)
        work = tempfile.mkdtemp(prefix="vistrel-faces-", dir=args.dir)
        try:
            vectors, person, centres = model.store(entries - 1, rng)
            print(face_like.describe(model, vectors, person, rng))
            enrolled = model.photos(centres[person[rng.integers(0, len(person),
                                                                size=args.searches)]], rng)
            strangers = model.photos(model.centres(args.searches, rng), rng)
            measure(args, "face-like", vectors,
                    [("enrolled", enrolled), ("strangers", strangers)], work)
            del vectors, person, centres
            if args.gaussian:
                measure(args, "Gaussian", face_like.gaussian(model, entries - 1, rng),
                        [("gaussian", face_like.gaussian(model, args.searches, rng))], work)
            if args.codes_bench:
                prefix = os.path.join(work, "faces")
                subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__),
                                                             "face_like.py"),
                                "--entries", str(entries), "--queries", str(args.exact),
                                "--out", prefix], check=True, stdout=subprocess.DEVNULL)
                scale = 10 if entries > 200000 else 1
                subprocess.run([args.codes_bench, "--faces", prefix,
                                "--exact", str(args.exact // scale),
                                "--adversarial", str(args.exact)], check=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
