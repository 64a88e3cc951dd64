"""The photo client's own tests (`npm test` in clients/photos: node:test, no
service and no model), run with the rest of the suite."""

import subprocess
import unittest

from photos_client import CLIENT_DIR, check_client


def setUpModule():
    check_client()


class NodeTest(unittest.TestCase):
    def test_npm_test_passes(self):
        done = subprocess.run(["npm", "test", "--silent"], cwd=CLIENT_DIR, capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:] + done.stderr[-2000:])
        self.assertIn("# fail 0", done.stdout)


if __name__ == "__main__":
    unittest.main()
