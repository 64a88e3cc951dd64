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


if __name__ == "__main__":
    unittest.main()
