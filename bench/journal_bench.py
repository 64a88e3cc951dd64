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

Parts picked by name only (--parts), for what bounds the journal and a
start; --baseline measures other binaries (say, built from an earlier
commit) the same way, one after the other (saves: round by round):

- churn: 8 clients renaming a 4096-byte tag onto itself (each rename a
  journal record of 8 KB) on a 2-entry store for --churn-seconds; the
  journal's largest size (polled every few ms) and its size at the end;
- checkpoint: the same churn over ENTRIES entries, with --searchers clients
  searching and one client renaming on its own throughout, until the
  journal outgrows the pair: the time of the service's own checkpoint (its
  console line), or of a /dump_database to the data home for a binary
  that makes none, and the latencies of the searches and renames that
  overlapped it;
- big-journal: the peak resident memory (GNU time's) of a start over a
  journal of --journal-mb MB of such renames on a 2-entry store, as a
  killed service leaves it (the record is one the service wrote, repeated);
- false-count: the same peak of a start over a 70-byte journal whose
  deleted-entries record counts 300 million indices.

    python3 bench/journal_bench.py --bin build-1m/vistrel --baseline old/vistrel \\
        --parts churn,checkpoint,big-journal,false-count --entries 1000000
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from large_store import DIM, VALUE_TEXT, batch_bodies, free_port, post, rss_kib  # noqa: E402

POST_LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "post.lua")
# The longest tag a store takes: a rename of it onto itself is a valid change
# whatever came before, and its record is 8 KB.
LONG_TAG = "t" * 4096
# Seconds past the journal outgrowing its pair after which a service that has
# not said "Checkpoint: ..." is taken for one that never checkpoints by itself.
CHECKPOINT_GRACE = 10


class Service:
    """The service on a loopback port; its console lines are kept with the
    time each was read (time.perf_counter())."""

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
        self.timed_lines = []
        # The console is read on, so that the service never waits for it.
        threading.Thread(target=self._read_console, daemon=True).start()

    def _read_console(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.timed_lines.append((time.perf_counter(), line))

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


def wrk_saves(port, body_file, seconds, path="/save_embedding", clients=16):
    env = dict(os.environ, VISTREL_BENCH_BODY=body_file)
    out = subprocess.run(["wrk", "-t2", "-c%d" % clients, "-d%ds" % seconds, "-s", POST_LUA,
                          "http://127.0.0.1:%d%s" % (port, path)],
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
    parser.add_argument("--baseline", nargs="*", default=[],
                        help="other binaries measured the same way, after --bin")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--changes", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5, help="per run of single saves")
    parser.add_argument("--churn-seconds", type=int, default=20)
    parser.add_argument("--searchers", type=int, default=3,
                        help="clients searching throughout the checkpoint part")
    parser.add_argument("--journal-mb", type=int, default=1500,
                        help="the journal's size in the big-journal part")
    parser.add_argument("--dir", default=None, help="where the files go (default: a temp dir)")
    parser.add_argument("--parts", default="batch,saves,start",
                        help="which of batch, saves, start, churn, checkpoint, big-journal and"
                        " false-count to measure (default: the first three)")
    args = parser.parse_args()
    parts = args.parts.split(",")
    known = ("batch", "saves", "start", "churn", "checkpoint", "big-journal", "false-count")
    unknown = [part for part in parts if part not in known]
    if unknown:
        parser.error("unknown parts: %s" % ", ".join(unknown))
    binaries = [os.path.abspath(b) for b in [args.bin] + args.baseline]
    work = tempfile.mkdtemp(prefix="vistrel-journal-bench-", dir=args.dir)
    try:
        bodies = None
        if {"batch", "start", "checkpoint"} & set(parts):
            rng = np.random.default_rng(31)
            codes = rng.integers(0, len(VALUE_TEXT), size=(args.entries, DIM), dtype=np.int64)
            bodies = batch_bodies(codes, 1)
        single = os.path.join(work, "single.json")
        with open(single, "w") as f:
            f.write('{"embedding": [%s], "meta": "one"}' % ", ".join(["0.25"] * DIM))
        rename = os.path.join(work, "rename.json")
        with open(rename, "w") as f:
            f.write(json.dumps({"from": LONG_TAG, "to": LONG_TAG}))

        measures = {
            "batch": lambda binary: measure_batches(binary, work, bodies, args),
            "start": lambda binary: measure_starts(binary, work, bodies, single, args),
            "churn": lambda binary: measure_churn(binary, work, rename, args),
            "checkpoint": lambda binary: measure_checkpoint(binary, work, bodies, rename, args),
            "big-journal": lambda binary: measure_big_journal(binary, work, args),
            "false-count": lambda binary: measure_false_count(binary, work),
        }
        for part in parts:
            if part == "saves":
                measure_saves(binaries, work, single, args)
                continue
            for binary in binaries:
                if len(binaries) > 1:
                    print("[%s]" % binary)
                measures[part](binary)
                sys.stdout.flush()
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


def measure_saves(binaries, work, single, args):
    """Each round runs every binary with and without a data home, the order
    turned each round, so that the sides share the machine's load."""
    print("single saves from 16 clients, %d s a run:" % args.seconds)
    sides = [(binary, journal) for binary in binaries for journal in (True, False)]
    rates = {side: [] for side in sides}
    cpu_per_save = {side: [] for side in sides}
    for round_no in range(args.rounds):
        for binary, journal in sides if round_no % 2 == 0 else reversed(sides):
            cwd = tempfile.mkdtemp(dir=work)
            service = Service(binary, cwd, "home" if journal else None)
            cpu_before = cpu_seconds(service.proc.pid)
            saves_before = post(service.port, "/count_embeddings", b"{}")["entries"]
            rates[binary, journal].append(wrk_saves(service.port, single, args.seconds))
            saves = post(service.port, "/count_embeddings", b"{}")["entries"] - saves_before
            cpu_per_save[binary, journal].append(
                (cpu_seconds(service.proc.pid) - cpu_before) / saves * 1e6)
            service.stop()
            shutil.rmtree(cwd)
    for binary in binaries:
        with_j = statistics.median(rates[binary, True])
        without = statistics.median(rates[binary, False])
        rounds = " ".join("%.2f" % (w / wo) for w, wo in zip(rates[binary, True],
                                                            rates[binary, False]))
        print("  %s: with the journal %.0f saves/s, without %.0f saves/s: %.2fx"
              " (each round: %s)" % (binary, with_j, without, with_j / without, rounds))
        print("    the service's CPU per save: %.0f us with the journal, %.0f us without"
              % (statistics.median(cpu_per_save[binary, True]),
                 statistics.median(cpu_per_save[binary, False])))


def cpu_seconds(pid):
    """The user and system CPU time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


def two_entry_home(binary, cwd):
    """Makes cwd/home a data home of the placeholder and one entry tagged
    LONG_TAG, its journal empty (a clean stop checkpoints)."""
    service = Service(binary, cwd, "home")
    body = json.dumps({"embedding": [0.25] * DIM, "meta": LONG_TAG}).encode()
    reply = post(service.port, "/save_embedding", body)
    if reply.get("index") != 1:
        raise RuntimeError("save refused: %r" % reply)
    service.stop()


def check_rename(port):
    reply = post(port, "/rename_meta", json.dumps({"from": LONG_TAG, "to": LONG_TAG}).encode())
    if reply.get("renamed") != 1:
        raise RuntimeError("rename refused: %r" % reply)


class SizePoller:
    """The largest size a file reaches, read every few milliseconds."""

    def __init__(self, path):
        self.path = path
        self.largest = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        while not self.stopping.is_set():
            try:
                self.largest = max(self.largest, os.path.getsize(self.path))
            except OSError:
                pass  # between a checkpoint's rename and the next poll
            time.sleep(0.002)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.largest


def checkpoint_lines(service, since=0):
    return [(t, line) for t, line in service.timed_lines
            if t > since and line.startswith("Checkpoint:")]


def measure_churn(binary, work, rename, args):
    print("8 clients renaming a 4096-byte tag onto itself on a 2-entry store, %d s:"
          % args.churn_seconds)
    cwd = tempfile.mkdtemp(dir=work)
    two_entry_home(binary, cwd)
    service = Service(binary, cwd, "home")
    check_rename(service.port)
    journal = os.path.join(cwd, "home.journal")
    poller = SizePoller(journal)
    rate = wrk_saves(service.port, rename, args.churn_seconds, "/rename_meta", clients=8)
    at_end = os.path.getsize(journal)
    largest = max(poller.stop(), at_end)
    service.stop()
    checkpoints = checkpoint_lines(service)
    print("  %.0f renames/s; the journal's largest size %.1f MB, at the end %.1f MB;"
          " %d checkpoints by the service" % (rate, largest / 1e6, at_end / 1e6, len(checkpoints)))
    for _, line in checkpoints[:3]:
        print("    " + line)
    shutil.rmtree(cwd)


def timed_requests(port, path, body, stopping, out):
    """Posts body to path until stopping is set, one request at a time, each
    on its own connection; appends (start, end, reply) per request."""
    while not stopping.is_set():
        started = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        try:
            conn.request("POST", path, body=body)
            reply = conn.getresponse().read()
        finally:
            conn.close()
        out.append((started, time.perf_counter(), reply))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def latency_summary(requests, window=None, before=None):
    """The count, p50, p99 and longest latency in ms of the requests
    overlapping window, or ending before before."""
    if window:
        requests = [r for r in requests if r[1] >= window[0] and r[0] <= window[1]]
    if before:
        requests = [r for r in requests if r[1] < before]
    latencies = [(end - start) * 1e3 for start, end, _ in requests]
    if not latencies:
        return "none"
    return "%d, p50 %.1f ms, p99 %.1f ms, longest %.1f ms" % (
        len(latencies), percentile(latencies, 0.5), percentile(latencies, 0.99), max(latencies))


def measure_checkpoint(binary, work, bodies, rename, args):
    print("a checkpoint at %d entries, %d clients searching, 8 + 1 renaming:"
          % (args.entries + 1, args.searchers))
    cwd = tempfile.mkdtemp(dir=work)
    service = Service(binary, cwd, "home")
    enrol(service, bodies)
    post(service.port, "/reindex", b"{}")
    post(service.port, "/set_meta", json.dumps({"index": args.entries, "meta": LONG_TAG}).encode())
    post(service.port, "/dump_database", b'{"filename": "home"}')
    pair_bytes = sum(os.path.getsize(os.path.join(cwd, "home" + ext)) for ext in (".index", ".db"))
    check_rename(service.port)
    journal = os.path.join(cwd, "home.journal")
    print("  pair %.0f MB; VmRSS %.0f MB; %d checkpoints by the service during the enrolment"
          % (pair_bytes / 1e6, rss_kib(service.proc.pid) / 1024, len(checkpoint_lines(service))))

    rng = np.random.default_rng(7)
    queries = [json.dumps({"embedding": (rng.integers(-64, 65, DIM) / 64).tolist()}).encode()
               for _ in range(args.searchers)]
    stopping = threading.Event()
    searches, renames = [], []
    threads = [threading.Thread(target=timed_requests,
                                args=(service.port, "/search_embedding", q, stopping, searches))
               for q in queries]
    threads.append(threading.Thread(target=timed_requests,
                                    args=(service.port, "/rename_meta",
                                          open(rename, "rb").read(), stopping, renames)))
    for thread in threads:
        thread.start()
    churn = subprocess.Popen(["wrk", "-t2", "-c8", "-d600s", "-s", POST_LUA,
                              "http://127.0.0.1:%d/rename_meta" % service.port],
                             env=dict(os.environ, VISTREL_BENCH_BODY=rename),
                             stdout=subprocess.DEVNULL)
    poller = SizePoller(journal)
    began = time.perf_counter()
    outgrown = None  # when the journal first held more bytes than the pair
    window = None
    try:
        while window is None and time.perf_counter() - began < 900:
            time.sleep(0.05)
            checkpoints = checkpoint_lines(service, since=began)
            if outgrown is None and os.path.getsize(journal) > pair_bytes:
                outgrown = time.perf_counter()
            if checkpoints:
                ended, line = checkpoints[0]
                took_ms = int(line.rsplit(" in ", 1)[1].split()[0])
                window = (ended - took_ms / 1e3, ended)
                print("  " + line)
            elif outgrown is not None and time.perf_counter() - outgrown > CHECKPOINT_GRACE:
                # A service that does not checkpoint by itself: the
                # checkpoint is a dump to its data home, as an operator
                # would ask for it.
                grown = os.path.getsize(journal)
                started = time.perf_counter()
                reply = post(service.port, "/dump_database", b'{"filename": "home"}')
                window = (started, time.perf_counter())
                print("  no checkpoint by the service at %.0f MB of journal; a /dump_database"
                      " to the data home took %.0f ms: %r"
                      % (grown / 1e6, (window[1] - window[0]) * 1e3, reply))
        time.sleep(3)
    finally:
        churn.terminate()
        churn.wait()
        stopping.set()
        for thread in threads:
            thread.join()
    largest = poller.stop()
    service.crash()
    if window is None:
        raise RuntimeError("no checkpoint in 900 s")
    wrong = [r for _, _, r in searches if b'"index"' not in r]
    if wrong:
        raise RuntimeError("searches failed: %r" % wrong[:3])
    print("  the checkpoint began %.0f s into the churn; the journal's largest size %.0f MB"
          % (window[0] - began, largest / 1e6))
    print("  searches before it: %s" % latency_summary(searches, before=window[0]))
    print("  searches during it: %s" % latency_summary(searches, window))
    slowest = sorted((r for r in searches if r[1] >= window[0] and r[0] <= window[1]),
                     key=lambda r: r[0] - r[1])[:5]
    print("    the slowest began at %s ms into it" % ", ".join(
        "%+.0f (%.0f ms)" % ((start - window[0]) * 1e3, (end - start) * 1e3)
        for start, end, _ in slowest))
    print("  renames before it: %s" % latency_summary(renames, before=window[0]))
    print("  renames during it: %s" % latency_summary(renames, window))
    shutil.rmtree(cwd)


def start_peak(binary, cwd):
    """Starts the service on the data home cwd/home and ends it once it
    serves or stops; returns (its peak resident memory in KiB, whether it
    served, its console lines, its exit status). The peak is GNU time's: a
    child's own maximum counts the pages of the process it was forked from,
    this one's bodies among them."""
    peak_file = os.path.join(cwd, "peak")
    env = dict(os.environ, VISTREL_LOAD="home")
    timer = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file,
                              binary, "-s", "-p", str(free_port())], cwd=cwd, env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    lines = []
    served = False
    for raw in timer.stdout:
        lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
        if lines[-1].startswith("Serving on port"):
            served = True
            with open("/proc/%d/task/%d/children" % (timer.pid, timer.pid)) as f:
                service = int(f.read().split()[0])
            os.kill(service, signal.SIGKILL)
            break
    timer.stdout.close()
    timer.wait()
    with open(peak_file) as f:
        told = f.read().split("\n")
    os.unlink(peak_file)
    # A line "Command exited with non-zero status N" (or "... terminated by
    # signal N") comes before the peak when the service did not exit 0.
    status = int(told[0].split()[-1]) if told[0].startswith("Command exited") else 0
    return int(told[-2] if told[-1] == "" else told[-1]), served, lines, status


def one_record_journal(binary, cwd):
    """A data home of 2 entries whose journal holds one rename, as the
    service wrote it before it was killed; returns the record's bytes."""
    two_entry_home(binary, cwd)
    journal = os.path.join(cwd, "home.journal")
    header = os.path.getsize(journal)
    service = Service(binary, cwd, "home")
    check_rename(service.port)
    service.crash()
    with open(journal, "rb") as f:
        f.seek(header)
        return f.read()


def measure_big_journal(binary, work, args):
    cwd = tempfile.mkdtemp(dir=work)
    record = one_record_journal(binary, cwd)
    count = args.journal_mb * 1000 * 1000 // len(record)
    with open(os.path.join(cwd, "home.journal"), "ab") as f:
        block = record * 1000
        for _ in range(count // 1000):
            f.write(block)
        f.write(record * (count % 1000))
    size = os.path.getsize(os.path.join(cwd, "home.journal"))
    started = time.perf_counter()
    peak, served, lines, status = start_peak(binary, cwd)
    took = time.perf_counter() - started
    print("start over a journal of %d renames (%.0f MB, records of %d bytes) on a 2-entry store:"
          % (count + 1, size / 1e6, len(record)))
    print("  peak %.0f MB, %.1f s, %s" % (peak / 1024, took, "served" if served
                                          else "refused (status %d)" % status))
    for line in lines:
        if line.startswith(("Loaded", "The journal", "VISTREL_LOAD")):
            print("    " + line[:300])
    shutil.rmtree(cwd)


def measure_false_count(binary, work):
    cwd = tempfile.mkdtemp(dir=work)
    two_entry_home(binary, cwd)
    floor, _, _, _ = start_peak(binary, cwd)
    # entries_deleted: u32 count, then a u64 index per entry, of which only
    # one is there.
    payload = struct.pack("<IQ", 300_000_000, 1)
    head = struct.pack("<IB", len(payload), 7)
    record = head + struct.pack("<II", zlib.crc32(head), zlib.crc32(payload)) + payload
    journal = os.path.join(cwd, "home.journal")
    with open(journal, "ab") as f:
        f.write(record)
    size = os.path.getsize(journal)
    peak, served, lines, status = start_peak(binary, cwd)
    print("start over a %d-byte journal whose deleted-entries record counts 300,000,000 indices:"
          % size)
    print("  peak %.0f MB (%.0f MB without the record), %s"
          % (peak / 1024, floor / 1024, "served" if served else "refused (status %d)" % status))
    for line in lines[-2:]:
        print("    " + line[:300])
    shutil.rmtree(cwd)


if __name__ == "__main__":
    main()
