"""What a long read of the whole store costs the requests beside it, for one
or more service binaries built with a large store limit, side by side in one
run (they run one after the other on the same store contents):

- dump: the worst search latency of one client searching without pause
  while a dump runs, alone and with a save sent during it (the save waits
  for the dump; searches must not wait behind it), against the worst search
  with no dump;
- print: the peak resident memory a /print_database adds and its time, and
  the worst search while a print runs and a clear waits behind it.

    python3 bench/long_reads.py --entries 200000 OLD/vistrel NEW/vistrel

Each binary needs VISTREL_DBLIMIT >= entries - 1. Needs numpy.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from large_store import DIM, VALUE_TEXT, batch_bodies, free_port, post, rss_kib  # noqa: E402


class Service:
    def __init__(self, binary, work):
        self.port = free_port()
        self.proc = subprocess.Popen([os.path.abspath(binary), "-s", "-p", str(self.port)],
                                     cwd=work, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                post(self.port, "/get_embedding", b'{"index":0}')
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("the service did not start")
                time.sleep(0.05)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Searcher:
    """One client searching without pause; (start, seconds) of each search."""

    def __init__(self, port, query):
        self.port, self.query = port, query
        self.samples = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            started = time.perf_counter()
            post(self.port, "/search_embedding", self.query)
            self.samples.append((started, time.perf_counter() - started))

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def worst_ms(self, since, until):
        """The slowest search that overlapped [since, until]."""
        overlapping = [s for start, s in self.samples if start <= until and start + s >= since]
        return max(overlapping) * 1000 if overlapping else float("nan")


def in_thread(call):
    result = {}
    thread = threading.Thread(target=lambda: result.update(value=call()), daemon=True)
    thread.start()
    return thread, result


def measure_dump(svc, query, with_save, save_body):
    searcher = Searcher(svc.port, query)
    time.sleep(0.3)
    started = time.perf_counter()
    dump, _ = in_thread(lambda: post(svc.port, "/dump_database", b'{"filename":"bench"}'))
    save = None
    if with_save:
        time.sleep(0.05)
        save, _ = in_thread(lambda: post(svc.port, "/save_embedding", save_body))
    dump.join()
    ended = time.perf_counter()
    if save:
        save.join()
    time.sleep(0.1)
    searcher.stop()
    return ended - started, searcher.worst_ms(started, ended)


def measure_idle(svc, query, seconds):
    searcher = Searcher(svc.port, query)
    time.sleep(seconds)
    searcher.stop()
    return max(s for _, s in searcher.samples) * 1000


def measure_print(svc, query):
    with open("/proc/%d/clear_refs" % svc.proc.pid, "w") as f:
        f.write("5")
    before = rss_kib(svc.proc.pid, "VmHWM")
    searcher = Searcher(svc.port, query)
    time.sleep(0.3)
    started = time.perf_counter()
    printing, _ = in_thread(lambda: post(svc.port, "/print_database", b"{}"))
    time.sleep(0.2)
    # A clear that waits behind the print; the store is refilled afterwards.
    clearing, _ = in_thread(lambda: post(svc.port, "/clear_database", b"{}"))
    printing.join()
    print_seconds = time.perf_counter() - started
    clearing.join()
    ended = time.perf_counter()
    time.sleep(0.1)
    searcher.stop()
    grown = (rss_kib(svc.proc.pid, "VmHWM") - before) / 1024
    return print_seconds, grown, searcher.worst_ms(started, ended)


def fill(svc, bodies):
    for body in bodies:
        reply = post(svc.port, "/save_embedding", body)
        if "error" in reply:
            raise RuntimeError("save refused: %s" % reply["error"])
    post(svc.port, "/reindex", b"{}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--entries", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip-print", action="store_true")
    parser.add_argument("--dir", default=None, help="where the pairs go (default: a temp dir)")
    args = parser.parse_args()

    rng = np.random.default_rng(18)
    codes = rng.integers(0, len(VALUE_TEXT), size=(args.entries - 1, DIM), dtype=np.int64)
    bodies = batch_bodies(codes, 1)
    query = b'{"embedding":[' + b",".join(VALUE_TEXT[codes[7]]) + b"]}"
    save_body = b'{"embedding":[' + b",".join(VALUE_TEXT[codes[3]]) + b'],"meta":"late"}'

    results = {b: {"idle": [], "dump": [], "dump+save": [], "print": []} for b in args.binaries}
    for round_ in range(args.rounds):
        for binary in args.binaries:
            work = tempfile.mkdtemp(prefix="vistrel-long-reads-", dir=args.dir)
            svc = Service(binary, work)
            try:
                fill(svc, bodies)
                post(svc.port, "/dump_database", b'{"filename":"bench"}')  # warm the files
                r = results[binary]
                r["idle"].append(measure_idle(svc, query, 2))
                r["dump"].append(measure_dump(svc, query, False, save_body))
                r["dump+save"].append(measure_dump(svc, query, True, save_body))
                if not args.skip_print:
                    r["print"].append(measure_print(svc, query))
            finally:
                svc.stop()
                shutil.rmtree(work, ignore_errors=True)
            print("round %d done: %s" % (round_ + 1, binary), file=sys.stderr)

    print("%d entries, %d rounds, binaries one after the other in each round"
          % (args.entries, args.rounds))
    for binary, r in results.items():
        print("\n%s" % binary)
        print("  worst search, no dump:            %s ms"
              % " ".join("%.1f" % v for v in r["idle"]))
        for kind in ("dump", "dump+save"):
            print("  %-10s dump s / worst search ms: %s" % (kind, "  ".join(
                "%.2f / %.1f" % v for v in r[kind])))
        if r["print"]:
            print("  print s / peak +MB / worst search ms (a clear waiting behind it): %s"
                  % "  ".join("%.2f / %.0f / %.1f" % v for v in r["print"]))


if __name__ == "__main__":
    main()
