"""The vistrel-photos .deb: built from clients/photos by its build-deb.sh,
lintian-clean, small, and, unpacked into an empty root, it identifies a photo
against the real service with nothing but its own files and the system's
Node.js.

Like test_photos.py this exercises the client, so sanitizer builds skip it.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from photos_client import CLIENT, CLIENT_DIR, ONE_FACE, check_client, face_lines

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


# /etc/hosts as Debian's installer writes it: localhost is ::1 as well, and
# the resolver answers ::1 first.
DEBIAN_HOSTS = ("127.0.0.1\tlocalhost\n127.0.1.1\tdebian\n\n"
                "::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n")
PYTHON_CLIENT_DIR = os.path.join(CLIENT_DIR, os.pardir, "python")


@unittest.skipIf(os.geteuid() != 0 or shutil.which("unshare") is None,
                 "needs root and unshare, to give the clients Debian's /etc/hosts in a mount namespace")
class LocalhostTest(unittest.TestCase):
    """On Debian, localhost resolves to ::1 first, and a service listens on
    127.0.0.1 (as its unit does): the clients still reach it by that name."""

    def with_debian_hosts(self, argv):
        hosts = os.path.join(self.tmp, "hosts")
        with open(hosts, "w", encoding="utf-8") as f:
            f.write(DEBIAN_HOSTS)
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount --bind "$0" /etc/hosts && exec "$@"', hosts, *argv],
                              capture_output=True, text=True, timeout=300, env=self.env)

    def setUp(self):
        # A chroot whose / is no mount point cannot make its mounts private.
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.strip())
        self.tmp = tempfile.mkdtemp(prefix="vistrel-hosts-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # Node.js 18, which Debian 12 ships, connects to a name's first address
        # only; a later Node.js tries each unless told not to, as here.
        self.env = dict(os.environ)
        if subprocess.run(["node", "--no-network-family-autoselection", "-e", "0"],
                          capture_output=True).returncode == 0:
            self.env["NODE_OPTIONS"] = "--no-network-family-autoselection"

    def test_the_photos_client_and_the_python_client_reach_127_0_0_1_by_localhost(self):
        check_client()
        lookup = self.with_debian_hosts(["node", "-e", "require('dns').lookup('localhost', (e, a) => "
                                         "console.log(e ? e.code : a))"])
        self.assertEqual(lookup.stdout.strip(), "::1", lookup.stderr)
        with harness.Service(env={"VISTREL_LISTEN": "127.0.0.1"}) as svc:
            svc.call("/save_embedding", {"embedding": [0.5] * 128, "meta": "alice"})
            photos = self.with_debian_hosts([CLIENT, "people", "--url", "http://localhost:%d" % svc.port])
            python = self.with_debian_hosts([
                sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                "from vistrel_client import VistrelClient; "
                "print(VistrelClient('localhost', int(sys.argv[2])).echo({'a': 1}))",
                PYTHON_CLIENT_DIR, str(svc.port)])
        self.assertEqual(photos.returncode, 0, photos.stderr)
        self.assertIn("alice", photos.stdout)
        self.assertEqual((python.returncode, python.stdout.strip()), (0, "{'a': 1, 'echoed': True}"),
                         python.stderr)


if __name__ == "__main__":
    unittest.main()
