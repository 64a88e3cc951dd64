"""The TLS set-up that docs/security.md shows: stunnel in front of a service
that listens on 127.0.0.1 and requires a token, reached with curl over TLS and
by the Python client through stunnel in client mode."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Service, compact, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                "clients", "python"))
from vistrel_client import VistrelClient  # noqa: E402

STUNNEL = shutil.which("stunnel4") or shutil.which("stunnel")
START_TIMEOUT = 30.0


def run(*args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=60, check=True)


def setUpModule():
    missing = [name for name, path in (("stunnel4", STUNNEL), ("openssl", shutil.which("openssl")),
                                       ("curl", shutil.which("curl"))) if path is None]
    if missing:
        raise unittest.SkipTest("%s not installed (scripts/install-deps.sh test installs them)"
                                % ", ".join(missing))


class TlsProxyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vistrel-tls-")
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, mode), "w") as f:
            f.write(text)
        return path

    def start_stunnel(self, name, accept_port, lines):
        # The directives of the examples, with this test's paths and ports.
        config = self.write(name + ".conf", "\n".join(
            ["foreground = yes", "pid =", "[vistrel]", "accept = 127.0.0.1:%d" % accept_port]
            + lines + [""]))
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        self.addCleanup(log.close)
        proxy = subprocess.Popen([STUNNEL, config], stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(proxy.wait)
        self.addCleanup(proxy.terminate)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and proxy.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", accept_port), timeout=5).close()
                return
            except OSError:
                time.sleep(0.05)
        with open(log.name, "rb") as f:
            self.fail("stunnel did not start: %r" % f.read()[-2000:])

    def curl(self, port, *args):
        done = subprocess.run(
            ["curl", "-sS", "--max-time", "30", "--cacert", os.path.join(self.dir, "vistrel.crt"),
             "-w", "\n%{http_code}", *args, "https://127.0.0.1:%d/echo" % port, "-d", '{"a":1}'],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        body, _, status = done.stdout.rpartition("\n")
        return int(status), body

    def test_a_request_through_tls_with_the_token(self):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", "/CN=vistrel", "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout", "vistrel.key", "-out", "vistrel.crt", cwd=self.dir)
        token = run("sh", "-c", "head -c 32 /dev/urandom | base64").stdout.strip()
        token_file = self.write("token", token + "\n")
        certificate = os.path.join(self.dir, "vistrel.crt")
        with Service(env={"VISTREL_TOKEN_FILE": token_file, "VISTREL_LISTEN": "127.0.0.1"}) as svc:
            port = free_port()
            self.start_stunnel("server", port, [
                "connect = 127.0.0.1:%d" % svc.port,
                "cert = " + certificate,
                "key = " + os.path.join(self.dir, "vistrel.key")])
            self.assertEqual(self.curl(port, "-H", "Authorization: Bearer " + token),
                             (200, compact({"a": 1, "echoed": True}).decode()))
            status, body = self.curl(port)
            self.assertEqual(status, 401, body)
            # Plain HTTP on the TLS port is not served.
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(b"POST /echo HTTP/1.1\r\nAuthorization: Bearer %s\r\n"
                          b"Content-Length: 2\r\n\r\n{}" % token.encode())
                try:
                    self.assertNotIn(b"echoed", s.recv(65536))
                except ConnectionResetError:
                    pass
            # The Python client, through stunnel in client mode, which checks
            # the certificate.
            local_port = free_port()
            self.start_stunnel("client", local_port, [
                "client = yes",
                "connect = 127.0.0.1:%d" % port,
                "CAfile = " + certificate,
                "verifyChain = yes",
                "checkHost = localhost"])
            client = VistrelClient("127.0.0.1", local_port, token=token)
            self.assertEqual(client.echo({"a": 1}), {"a": 1, "echoed": True})


if __name__ == "__main__":
    unittest.main()
