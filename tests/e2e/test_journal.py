"""Nothing acknowledged is lost: the service with a data home (VISTREL_LOAD) is
killed with SIGKILL while concurrent clients save, rebuild the index and dump
(a checkpoint); after each restart every change a client saw acknowledged is
there, once, at the index it was told, and what was searchable still is."""

import os
import random
import signal
import tempfile
import threading
import time
import unittest

import harness
from harness import Service

ROUNDS = 8
CLIENTS = 4


def vector(seed):
    """harness.vector repeats every 97 seeds; the first value tells these apart
    (exact as a 32-bit float for every seed used here)."""
    values = harness.vector(seed)
    values[0] = seed / 1024
    return values


class Ledger:
    """What the clients were told, from their own replies."""

    def __init__(self):
        self.lock = threading.Lock()
        self.saved = {}          # entry index -> (tag, seed)
        self.searchable = set()  # entry indices a reindex acknowledged
        self.placeholder = None  # the values of entry 0

    def record_saves(self, reply, tags, seeds):
        if "index" not in reply:
            return
        last = reply["index"]
        with self.lock:
            for offset, (tag, seed) in enumerate(zip(tags, seeds)):
                self.saved[last - len(tags) + 1 + offset] = (tag, seed)


def client(service, ledger, number, stop, rng):
    seed = number * 100000
    while not stop.is_set():
        try:
            choice = rng.random()
            if choice < 0.6:
                seed += 1
                tag = "c%d-%d" % (number, seed)
                reply = service.call("/save_embedding", {"embedding": vector(seed), "meta": tag})
                ledger.record_saves(reply, [tag], [seed])
            elif choice < 0.8:
                seeds = [seed + 1, seed + 2, seed + 3]
                seed += 3
                tags = ["c%d-%d" % (number, s) for s in seeds]
                reply = service.call("/save_embedding", {
                    "embeddings": [vector(s) for s in seeds], "metas": tags})
                ledger.record_saves(reply, tags, seeds)
            elif choice < 0.9:
                with ledger.lock:
                    before = set(ledger.saved)
                if service.call("/reindex", {}) == {"message": "ok"}:
                    with ledger.lock:
                        ledger.searchable |= before
            else:
                service.call("/dump_database", {"filename": "home"})
        except (OSError, ValueError):
            return


class JournalCrashTest(unittest.TestCase):
    def check_restart(self, service, ledger, round_no):
        trace = "round %d" % round_no
        count = service.call("/save_embedding", {})["index"] + 1
        tags = [service.call("/get_embedding", {"index": i})["meta"] for i in range(count)]
        for index, (tag, seed) in ledger.saved.items():
            self.assertLess(index, count, "%s: acknowledged entry %d is gone" % (trace, index))
            self.assertEqual(tags[index], tag, "%s: entry %d" % (trace, index))
            got = service.call("/get_embedding", {"index": index})["embedding"]
            self.assertEqual(got, vector(seed), "%s: entry %d's values" % (trace, index))
        if ledger.placeholder is not None:
            self.assertEqual(service.call("/get_embedding", {"index": 0}),
                             {"embedding": ledger.placeholder, "meta": ""}, trace)
        named = [t for t in tags if t]
        self.assertEqual(len(named), len(set(named)), "%s: a save applied twice" % trace)
        for index in ledger.searchable:
            tag, seed = ledger.saved[index]
            found = service.call("/search_embedding", {"embedding": vector(seed)})
            self.assertEqual((found["index"], found["distance"]), (index, 0.0),
                             "%s: entry %d was searchable" % (trace, index))

    def test_killed_service_keeps_every_acknowledged_change(self):
        rng = random.Random(31)
        with tempfile.TemporaryDirectory(prefix="vistrel-journal-") as cwd:
            env = {"VISTREL_LOAD": "home"}
            ledger = Ledger()
            for round_no in range(ROUNDS):
                with Service(cwd=cwd, env=env) as service:
                    if round_no > 0:
                        self.assertIn("changes from home.journal", service.stdout())
                        self.check_restart(service, ledger, round_no)
                    # A fresh store each round: the limit is small.
                    self.assertEqual(service.call("/clear_database", {}), {"message": "ok"})
                    self.assertEqual(service.call("/reindex", {}), {"message": "ok"})
                    ledger = Ledger()
                    ledger.placeholder = service.call("/get_embedding", {"index": 0})["embedding"]
                    stop = threading.Event()
                    threads = [threading.Thread(target=client, args=(
                        service, ledger, n, stop, random.Random(rng.random())))
                        for n in range(CLIENTS)]
                    for thread in threads:
                        thread.start()
                    time.sleep(rng.uniform(0.02, 0.4))
                    os.kill(service.proc.pid, signal.SIGKILL)
                    service.proc.wait()
                    stop.set()
                    for thread in threads:
                        thread.join()
            with Service(cwd=cwd, env=env) as service:
                self.check_restart(service, ledger, ROUNDS)


class JournalStartTest(unittest.TestCase):
    def test_torn_tail_is_dropped_and_a_damaged_middle_refuses_the_start(self):
        with tempfile.TemporaryDirectory(prefix="vistrel-journal-") as cwd:
            env = {"VISTREL_LOAD": "home"}
            with Service(cwd=cwd, env=env) as service:
                for seed in range(3):
                    service.call("/save_embedding", {"embedding": vector(seed), "meta": "t%d" % seed})
                os.kill(service.proc.pid, signal.SIGKILL)
                service.proc.wait()
            path = os.path.join(cwd, "home.journal")
            with open(path, "rb") as f:
                whole = f.read()

            with open(path, "wb") as f:
                f.write(whole[:-10])
            with Service(cwd=cwd, env=env) as service:
                self.assertIn("ends in a record cut short at offset", service.stdout())
                self.assertEqual(service.call("/save_embedding", {})["index"], 2)

            # The first save's record starts after the magic (8 bytes) and
            # the header record (13 + 24); two whole records follow it.
            damaged = bytearray(whole)
            damaged[45 + 13 + 20] ^= 0xFF
            with open(path, "wb") as f:
                f.write(damaged)
            with self.assertRaises(RuntimeError) as refused:
                Service(cwd=cwd, env=env)
            self.assertIn("VISTREL_LOAD: the journal home.journal is damaged at offset 45: "
                          "a record fails its checksum", str(refused.exception))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), bytes(damaged))


if __name__ == "__main__":
    unittest.main()
