"""The file pair survives the service being killed in the middle of a dump:
whatever instant the SIGKILL lands, the pair on disk loads and holds one
whole snapshot, the one before the dump or the one it was writing."""

import random
import tempfile
import threading
import unittest

from harness import Service, vector

ROUNDS = 12


def tags_of(service, count):
    return [service.call("/get_embedding", {"index": i})["meta"] for i in range(count)]


class CrashSafetyTest(unittest.TestCase):
    def test_killed_dumps_leave_old_or_new_snapshot(self):
        rng = random.Random(1234)
        with tempfile.TemporaryDirectory(prefix="vistrel-crash-") as cwd:
            # Every snapshot ever dumped, as the list of tags of its entries.
            snapshots = []
            with Service(cwd=cwd) as first:
                self.assertEqual(first.call("/dump_database", {"filename": "pair"})["message"], "ok")
                snapshots.append(tags_of(first, 1))

            for round_no in range(ROUNDS):
                with Service(cwd=cwd) as service:
                    self.assertEqual(service.call("/load_database", {"filename": "pair"}),
                                     {"message": "ok"}, "round %d" % round_no)
                    count = service.call("/save_embedding", {})["index"] + 1
                    loaded = tags_of(service, count)
                    self.assertIn(loaded, snapshots, "round %d loaded a mix" % round_no)
                    # The loaded index must be the one saved with these entries.
                    for i in range(count):
                        found = service.call("/search_embedding", {
                            "embedding": service.call("/get_embedding", {"index": i})["embedding"]})
                        self.assertEqual(found["distance"], 0.0)

                    tag = "round-%d" % round_no
                    service.call("/save_embedding", {"embedding": vector(round_no), "meta": tag})
                    service.call("/reindex", {})
                    snapshots.append(loaded + [tag] if count < 51 else loaded)

                    stop = threading.Event()

                    def dump_until_killed():
                        while not stop.is_set():
                            try:
                                service.call("/dump_database", {"filename": "pair"})
                            except (OSError, ValueError):
                                return

                    dumper = threading.Thread(target=dump_until_killed)
                    dumper.start()
                    threading.Event().wait(rng.uniform(0.005, 0.15))
                    service.kill()
                    stop.set()
                    dumper.join()


if __name__ == "__main__":
    unittest.main()
