"""VISTREL_LOAD names a base name, not a directory: a value under which no
pair could ever be dumped is a start-up failure with a clear message, not a
service that silently starts empty."""

import os
import tempfile
import unittest

from harness import free_port, run_cli


class LoadNameTest(unittest.TestCase):
    def start(self, base, cwd):
        """Starts the service with VISTREL_LOAD=base and ends it at once."""
        return run_cli("-s", "-p", free_port(), cwd=cwd, env={"VISTREL_LOAD": base})

    def test_unusable_base_names_refuse_to_start(self):
        with tempfile.TemporaryDirectory() as cwd:
            os.mkdir(os.path.join(cwd, "people"))
            cases = [
                ("people/", "names a directory"),
                ("people/.", "names a directory"),
                ("people/..", "names a directory"),
                ("/", "names a directory"),
                ("missing/people", "missing: no such directory"),
                ("p" * 300, "too long"),
            ]
            for base, fragment in cases:
                with self.subTest(base=base[:20]):
                    status, out, _ = self.start(base, cwd)
                    self.assertEqual(status, 1, out)
                    self.assertIn("VISTREL_LOAD", out)
                    self.assertIn(fragment, out)
                    self.assertTrue(out.rstrip().endswith(";  Exited"), out)
                    self.assertNotIn("Serving on port", out)
            self.assertEqual(sorted(os.listdir(cwd)), ["people"])
            self.assertEqual(os.listdir(os.path.join(cwd, "people")), [])

    def test_a_base_name_in_an_existing_directory_starts_empty(self):
        with tempfile.TemporaryDirectory() as cwd:
            os.mkdir(os.path.join(cwd, "people"))
            for base in ("people/faces", os.path.join(cwd, "faces"), "faces"):
                with self.subTest(base=base):
                    status, out, _ = self.start(base, cwd)
                    self.assertEqual(status, 0, out)
                    self.assertIn("No %s.index and %s.db yet: starting empty" % (base, base), out)


if __name__ == "__main__":
    unittest.main()
