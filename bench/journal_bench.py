"""What the journal costs, side by side in one run: the same service binary
with a data home (VISTREL_LOAD: every change synced to the journal before its
reply) and without one.

- batch enrolment of ENTRIES entries over HTTP (bodies of at most 10 MiB,
  one client);
- single saves from 16 clients (wrk, bench/post.lua), requests per second;
- the start with a pair of ENTRIES entries and a journal of CHANGES single
  saves, against the start with the same pair and an empty journal, and
  against a /load_database of that pair by a service without a data home.

    python3 bench/journal_bench.py --bin build/large/vistrel --entries 100000

The binary needs a store limit of at least ENTRIES + CHANGES (the tests'
build/large/vistrel holds 200000). Each measurement alternates the two
sides, ROUNDS times, and reports the medians. Needs numpy and wrk.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from large_store import DIM, VALUE_TEXT, batch_bodies, free_port, post  # noqa: E402

POST_LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "post.lua")


class Service:
    def __init__(self, binary, cwd, home):
        env = dict(os.environ)
        env.pop("VISTREL_LOAD", None)
        if home:
            env["VISTREL_LOAD"] = home
        self.port = free_port()
        started = time.perf_counter()
        self.proc = subprocess.Popen([binary, "-s", "-p", str(self.port)], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.lines = []
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            if line.startswith("Serving on port"):
                break
        else:
            raise RuntimeError("the service did not start: %r" % self.lines)
        self.start_seconds = time.perf_counter() - started
        # The console is read on, so that the service never waits for it.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stop(self):
        self.proc.stdin.write(b"\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=600)

    def crash(self):
        """Ends the service as a crash would: a clean stop checkpoints, which
        would empty the journal whose replay is measured."""
        self.proc.kill()
        self.proc.wait(timeout=600)


def enrol(service, bodies):
    started = time.perf_counter()
    for body in bodies:
        reply = post(service.port, "/save_embedding", body)
        if "error" in reply:
            raise RuntimeError("save refused: %s" % reply["error"])
    return time.perf_counter() - started


def wrk_saves(port, body_file, seconds):
    env = dict(os.environ, VISTREL_BENCH_BODY=body_file)
    out = subprocess.run(["wrk", "-t2", "-c16", "-d%ds" % seconds, "-s", POST_LUA,
                          "http://127.0.0.1:%d/save_embedding" % port],
                         env=env, capture_output=True, text=True, check=True).stdout
    fields = dict(item.split("=") for item in
                  next(l for l in out.splitlines() if l.startswith("RESULT")).split()[1:])
    errors = sum(int(fields[k]) for k in ("connect", "read", "write", "timeout", "status"))
    if errors:
        raise RuntimeError("wrk saw errors: %s" % out)
    return int(fields["requests"]) / (float(fields["duration_us"]) / 1e6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--changes", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5, help="per run of single saves")
    parser.add_argument("--dir", default=None, help="where the files go (default: a temp dir)")
    parser.add_argument("--parts", default="batch,saves,start",
                        help="which of batch, saves and start to measure (default: all)")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    binary = os.path.abspath(args.bin)
    work = tempfile.mkdtemp(prefix="vistrel-journal-bench-", dir=args.dir)
    try:
        rng = np.random.default_rng(31)
        codes = rng.integers(0, len(VALUE_TEXT), size=(args.entries, DIM), dtype=np.int64)
        bodies = batch_bodies(codes, 1)
        single = os.path.join(work, "single.json")
        with open(single, "w") as f:
            f.write('{"embedding": [%s], "meta": "one"}' % ", ".join(["0.25"] * DIM))

        if "batch" in parts:
            measure_batches(binary, work, bodies, args)
        if "saves" in parts:
            measure_saves(binary, work, single, args)
        if "start" in parts:
            measure_starts(binary, work, bodies, single, args)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure_batches(binary, work, bodies, args):
    print("batch enrolment of %d entries (%d bodies, %.0f MB):"
          % (args.entries, len(bodies), sum(map(len, bodies)) / 1e6))
    times = {True: [], False: []}
    for round_no in range(args.rounds):
        for journal in ((True, False) if round_no % 2 == 0 else (False, True)):
            cwd = tempfile.mkdtemp(dir=work)
            service = Service(binary, cwd, "home" if journal else None)
            times[journal].append(enrol(service, bodies))
            service.stop()
            shutil.rmtree(cwd)
    with_j, without = statistics.median(times[True]), statistics.median(times[False])
    print("  with the journal %.2f s, without %.2f s: %.2fx" % (with_j, without,
                                                               with_j / without))


def measure_saves(binary, work, single, args):
    print("single saves from 16 clients, %d s a run:" % args.seconds)
    rates = {True: [], False: []}
    for round_no in range(args.rounds):
        for journal in ((True, False) if round_no % 2 == 0 else (False, True)):
            cwd = tempfile.mkdtemp(dir=work)
            service = Service(binary, cwd, "home" if journal else None)
            rates[journal].append(wrk_saves(service.port, single, args.seconds))
            service.stop()
            shutil.rmtree(cwd)
    with_j, without = statistics.median(rates[True]), statistics.median(rates[False])
    print("  with the journal %.0f saves/s, without %.0f saves/s: %.2fx"
          % (with_j, without, with_j / without))


def measure_starts(binary, work, bodies, single, args):
    print("start with a pair of %d entries:" % (args.entries + 1))
    pair_and_journal = os.path.join(work, "pair-and-journal")
    pair_alone = os.path.join(work, "pair-alone")
    os.mkdir(pair_and_journal)
    service = Service(binary, pair_and_journal, "home")
    enrol(service, bodies)
    post(service.port, "/reindex", b"{}")
    post(service.port, "/dump_database", b'{"filename": "home"}')
    service.stop()
    shutil.copytree(pair_and_journal, pair_alone)
    service = Service(binary, pair_and_journal, "home")
    target = args.entries + 1 + args.changes
    while post(service.port, "/count_embeddings", b"{}")["entries"] < target:
        wrk_saves(service.port, single, 2)
    changes = post(service.port, "/count_embeddings", b"{}")["entries"] - args.entries - 1
    service.crash()
    journal_bytes = os.path.getsize(os.path.join(pair_and_journal, "home.journal"))
    starts = {"journal": [], "alone": [], "load": []}
    for round_no in range(args.rounds):
        for side in ("journal", "alone", "load"):
            if side == "load":
                service = Service(binary, pair_alone, None)
                started = time.perf_counter()
                post(service.port, "/load_database", b'{"filename": "home"}')
                starts[side].append(time.perf_counter() - started)
            else:
                service = Service(binary, pair_and_journal if side == "journal"
                                  else pair_alone, "home")
                starts[side].append(service.start_seconds)
                if side == "journal" and round_no == 0:
                    print("  " + next(l for l in service.lines if l.startswith("Loaded")))
            service.crash()
    journal_s, alone_s, load_s = (statistics.median(starts[k])
                                  for k in ("journal", "alone", "load"))
    print("  with a journal of %d changes (%.0f MB) %.2f s, with the pair alone %.2f s:"
          " %.2fx; a /load_database of the pair without a data home %.2f s"
          % (changes, journal_bytes / 1e6, journal_s, alone_s, journal_s / alone_s, load_s))


if __name__ == "__main__":
    main()
