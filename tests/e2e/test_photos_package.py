"""The vistrel-photos .deb: built from clients/photos by its build-deb.sh,
lintian-clean, small, and, unpacked into an empty root, it identifies a photo
against the real service with nothing but its own files and the system's
Node.js.

Like test_photos.py this exercises the client, so sanitizer builds skip it.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from photos_client import CLIENT_DIR, ONE_FACE, check_client, face_lines

BUILD_DEB = os.path.join(CLIENT_DIR, "packaging", "build-deb.sh")


def setUpModule():
    check_client()


class PhotosPackageTest(unittest.TestCase):
    def test_built_clean_small_and_identifies_from_an_empty_root(self):
        with tempfile.TemporaryDirectory() as tmp:
            done = subprocess.run([BUILD_DEB, tmp], capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            deb = done.stdout.strip()
            architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                          check=True).stdout.strip()
            self.assertTrue(deb.endswith("_%s.deb" % architecture), deb)
            if shutil.which("lintian"):
                lint = subprocess.run(["lintian", "--fail-on", "warning", deb], capture_output=True, text=True,
                                      timeout=300)
                self.assertEqual((lint.returncode, lint.stdout), (0, ""), lint.stderr)
            fields = subprocess.run(["dpkg-deb", "--field", deb, "Depends", "Installed-Size"], capture_output=True,
                                    text=True, check=True).stdout
            self.assertIn("Depends: nodejs", fields)
            installed_kib = int(fields.split("Installed-Size:")[1])
            self.assertLess(installed_kib, 60 * 1024)
            contents = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True,
                                      check=True).stdout
            # No test tools, no builds for other platforms or for threads Node.js does not use.
            for absent in ("puppeteer", "tfjs-backend-wasm-threaded", "tf.es2017", "/test/", "/darwin/", "/win32/",
                           "/arm64/", "libonnxruntime.so.1.", "providers_shared"):
                self.assertNotIn(absent, contents)

            root = os.path.join(tmp, "root")
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
            with harness.Service() as svc:
                run = subprocess.run([os.path.join(root, "usr", "bin", "vistrel-photos"), "identify", "--url",
                                      "http://127.0.0.1:%d" % svc.port, ONE_FACE], capture_output=True, text=True,
                                     timeout=300, cwd=tmp)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual([(photo, name) for photo, _, name, _ in face_lines(run.stdout)], [(ONE_FACE, "unknown")])


if __name__ == "__main__":
    unittest.main()
