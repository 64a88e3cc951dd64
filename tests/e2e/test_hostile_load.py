"""Hundreds of hostile connections of each kind at once: memory stays bounded,
a normal client is still answered, and the memory goes back once they leave."""

import unittest

import hostile_load
from harness import Service, sanitized

PER_KIND = 200
SECONDS = 8


class HostileLoadTest(unittest.TestCase):
    def test_memory_stays_bounded_and_normal_clients_are_served(self):
        if not hostile_load.raise_open_file_limit(3 * PER_KIND + 1100):
            self.skipTest("not enough open files for %d connections" % (3 * PER_KIND))
        with Service(env={"VISTREL_REQUEST_TIMEOUT": "1"}) as svc:
            figures = hostile_load.run(svc, PER_KIND, SECONDS)
            self.assertEqual(figures["normal_failures"], [])
            self.assertGreater(figures["normal_replies"], 0)
            if not sanitized():
                self.assertLess(figures["peak_rss_kib"], 1024 * 1024, figures)
                self.assertLess(hostile_load.rss_once_idle(svc, 150 * 1024), 150 * 1024)
            print("hostile load:", figures)

    def test_json_that_expands_when_parsed_is_held_to_the_memory_budget(self):
        # (connections, body bytes): a few bodies at the size limit, then many
        # small enough to pass for small requests by their size.
        loads = ((30, 10 * 1000 * 1000), (900, 64 * 1024))
        if not hostile_load.raise_open_file_limit(900 + 100):
            self.skipTest("not enough open files for 900 connections")
        # Every request must be answered, in time or not: the bodies at the
        # size limit hold more than the memory budget, and those that wait for
        # their share until their deadline get 503. The others are read at
        # once and refused; in a sanitizer build on a busy machine that takes
        # over a minute, which the client waits for.
        patience = 300
        with Service() as svc:
            for connections, body_bytes in loads:
                answered, peak = hostile_load.expanding(svc, connections, body_bytes, patience)
                self.assertEqual(answered, connections,
                                 "requests of %d bytes answered with an HTTP status; closed or "
                                 "reset connections are not answers" % body_bytes)
                self.assertEqual(svc.call("/get_embedding", {"index": 0})["meta"], "")
                print("expanding JSON, %d x %d bytes: peak %d KiB"
                      % (connections, body_bytes, peak))
            if not sanitized():
                self.assertLess(peak, 1024 * 1024)
                self.assertLess(hostile_load.rss_once_idle(svc, 150 * 1024), 150 * 1024)


if __name__ == "__main__":
    unittest.main()
