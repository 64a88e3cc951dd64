"""Nothing acknowledged is lost: the service with a data home (VISTREL_LOAD) is
killed with SIGKILL while concurrent clients save, rename, delete, rebuild the
index and dump (a checkpoint); after each restart every change a client saw
acknowledged is there, once, in the order of the saves, and what was
searchable still is. A journal cut short at its end or damaged in its middle."""

import os
import random
import tempfile
import threading
import time
import unittest

import harness
from harness import Service

ROUNDS = 8
CLIENTS = 4
# Entries a client keeps at most, so that the clients together stay below the
# store's limit (50 and the placeholder): a batch cut short by the limit would
# keep entries its client was not told about.
ENTRIES_PER_CLIENT = 12


def vector(seed):
    """harness.vector repeats every 97 seeds; the first value tells these apart
    (exact as a 32-bit float for every seed used here)."""
    values = harness.vector(seed)
    values[0] = seed / 1024
    return values


class Client:
    """One client's own entries, from its own replies. Each client changes only
    entries it saved, by their tags, so its acknowledged changes alone say
    what the service must hold of its entries: its model after them, or after
    the one more change under way when the service was killed."""

    def __init__(self, number, rng):
        self.number = number
        self.rng = rng
        self.seed = number * 100000
        self.alive = {}       # tag -> seed, in the order of the saves
        self.in_flight = None  # the model if the change under way took effect
        self.searchable = set()  # seeds a reindex made searchable

    def tag(self, seed):
        return "c%d-%d" % (self.number, seed)

    def change(self, service):
        choice = self.rng.random()
        after = dict(self.alive)
        if (choice < 0.45 or not self.alive) and len(self.alive) + 2 <= ENTRIES_PER_CLIENT:
            seeds = [self.seed + 1] if choice < 0.3 else [self.seed + 1, self.seed + 2]
            self.seed += len(seeds)
            for seed in seeds:
                after[self.tag(seed)] = seed
            self.in_flight = after
            body = ({"embedding": vector(seeds[0]), "meta": self.tag(seeds[0])}
                    if len(seeds) == 1 else
                    {"embeddings": [vector(s) for s in seeds],
                     "metas": [self.tag(s) for s in seeds]})
            done = "index" in service.call("/save_embedding", body)
        elif choice < 0.6 and self.alive:
            old = self.rng.choice(list(self.alive))
            new = old + "r"
            after[new] = after.pop(old)
            self.in_flight = after
            done = service.call("/rename_meta", {"from": old, "to": new}) == {"renamed": 1}
        elif choice < 0.75 and self.alive:
            old = self.rng.choice(list(self.alive))
            del after[old]
            self.in_flight = after
            done = service.call("/delete_embeddings", {"meta": old}).get("deleted") == 1
        elif choice < 0.9:
            before = set(self.alive.values())
            self.in_flight = after
            done = service.call("/reindex", {}) == {"message": "ok"}
            if done:
                self.searchable |= before
        else:
            self.in_flight = after
            done = service.call("/dump_database", {"filename": "home"}).get("message") == "ok"
        if done:
            self.alive = after
        self.in_flight = None if done else self.in_flight
        return done


def run_client(service, client, stop):
    while not stop.is_set():
        try:
            client.change(service)
        except (OSError, ValueError):
            return


class JournalCrashTest(unittest.TestCase):
    def check_restart(self, service, clients, placeholder, trace):
        count = service.call("/count_embeddings", {})["entries"]
        entries = [service.call("/get_embedding", {"index": i}) for i in range(count)]
        self.assertEqual(entries[0], {"embedding": placeholder, "meta": ""}, trace)
        tags = [entry["meta"] for entry in entries]
        self.assertEqual(len(tags), len(set(tags)), "%s: a change applied twice" % trace)
        for client in clients:
            held = [i for i, tag in enumerate(tags) if tag.startswith("c%d-" % client.number)]
            models = [client.alive] + ([client.in_flight] if client.in_flight else [])
            # In the order of the saves, at the indices they moved down to.
            wanted = [sorted(model, key=model.get) for model in models]
            self.assertIn([tags[i] for i in held], wanted,
                          "%s: client %d's entries" % (trace, client.number))
            model = next(m for m in models if sorted(m, key=m.get) == [tags[i] for i in held])
            for i in held:
                self.assertTrue(entries[i]["embedding"] == vector(model[tags[i]]),
                                "%s: entry %d's values" % (trace, i))
            tag_of = {seed: tag for tag, seed in model.items()}
            for seed in client.searchable & set(model.values()):
                found = service.call("/search_embedding", {"embedding": vector(seed)})
                self.assertEqual((found["distance"], found["meta"]), (0.0, tag_of[seed]),
                                 "%s: seed %d" % (trace, seed))

    def test_killed_service_keeps_every_acknowledged_change(self):
        rng = random.Random(31)
        changes = 0
        with tempfile.TemporaryDirectory(prefix="vistrel-journal-") as cwd:
            env = {"VISTREL_LOAD": "home"}
            clients, placeholder = [], None
            for round_no in range(ROUNDS + 1):
                with Service(cwd=cwd, env=env) as service:
                    if round_no > 0:
                        self.assertRegex(service.stdout(), r"Loaded \d+ entr(y|ies) from home.index and "
                                             r"home.db and \d+ changes? from home.journal\n")
                        self.check_restart(service, clients, placeholder, "round %d" % round_no)
                    if round_no == ROUNDS:
                        break
                    # A fresh store each round: the limit is small.
                    self.assertEqual(service.call("/clear_database", {}), {"message": "ok"})
                    self.assertEqual(service.call("/reindex", {}), {"message": "ok"})
                    placeholder = service.call("/get_embedding", {"index": 0})["embedding"]
                    clients = [Client(n, random.Random(rng.random())) for n in range(CLIENTS)]
                    stop = threading.Event()
                    threads = [threading.Thread(target=run_client, args=(service, c, stop))
                               for c in clients]
                    for thread in threads:
                        thread.start()
                    time.sleep(rng.uniform(0.05, 0.5))
                    service.kill()
                    stop.set()
                    for thread in threads:
                        thread.join()
                    changes += sum(len(c.alive) for c in clients)
        # The rounds must have had something to lose.
        self.assertGreater(changes, ROUNDS * 5)


class JournalStartTest(unittest.TestCase):
    def test_torn_tail_is_dropped_and_a_damaged_middle_is_set_aside(self):
        with tempfile.TemporaryDirectory(prefix="vistrel-journal-") as cwd:
            env = {"VISTREL_LOAD": "home"}
            with Service(cwd=cwd, env=env) as service:
                for seed in range(3):
                    service.call("/save_embedding", {"embedding": vector(seed), "meta": "t%d" % seed})
                service.kill()
            path = os.path.join(cwd, "home.journal")
            with open(path, "rb") as f:
                whole = f.read()

            with open(path, "wb") as f:
                f.write(whole[:-10])
            with Service(cwd=cwd, env=env) as service:
                self.assertIn("ends in a record cut short at offset", service.stdout())
                self.assertEqual(service.call("/save_embedding", {})["index"], 2)
                # A clean stop would checkpoint and start a new journal.
                service.kill()

            # The first save's record starts after the magic (8 bytes) and
            # the header record (13 + 24); two whole records follow it.
            damaged = bytearray(whole)
            damaged[45 + 13 + 20] ^= 0xFF
            with open(path, "wb") as f:
                f.write(damaged)
            with Service(cwd=cwd, env=env) as service:
                self.assertIn("The journal home.journal is damaged at offset 45 (a record fails "
                              "its checksum) with more after it", service.stdout())
                self.assertEqual(service.call("/count_embeddings", {})["entries"], 1)
                service.kill()
            with open(path + ".damaged-at-45", "rb") as f:
                self.assertEqual(f.read(), bytes(damaged[45:]))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), bytes(damaged[:45]))

if __name__ == "__main__":
    unittest.main()
