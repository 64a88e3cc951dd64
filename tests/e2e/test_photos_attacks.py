"""Attacks on vistrel-photos and its page's server, each first seen to succeed:
photos that inflate far beyond their size, uploads held before the queue, GETs
that cost a scan of the store or come from other sites, names that pass for
other names, and the service's token.

Like test_photos.py these exercise the client, so sanitizer builds skip them.
"""

import http.server
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import harness
from photos_client import (CLIENT, ONE_FACE, check_client, jpeg_declaring, png_bomb, run_client,
                           run_measured)
from test_photos_page import PhotoPage, post_json

GIB = 1024  # in MiB


def setUpModule():
    check_client()


def bombs(tmp):
    """{path: message} of photos whose declared size or data is a bomb."""
    with open(ONE_FACE, "rb") as f:
        face = f.read()
    made = {
        # 1x1 pixels, 1 GiB of image data: a 1 MB file.
        "interlaced.png": (png_bomb(GIB, interlace=1),
                           "its image data inflates to more than the 4 bytes that 1x1 pixels need"),
        "plain.png": (png_bomb(GIB, interlace=0),
                      "its image data inflates to more than the 4 bytes that 1x1 pixels need"),
        # A frame header declaring 30000x20000 pixels over a small photo's data.
        "declared.jpg": (jpeg_declaring(face, 30000, 20000),
                         "30000x20000 pixels; photos may be at most 4096 pixels wide and high"),
    }
    paths = {}
    for name, (data, message) in made.items():
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        paths[path] = message
    return paths


class InflationTest(unittest.TestCase):
    """A photo may not make the client allocate more than its declared size needs."""

    def test_bombs_are_refused_before_they_inflate(self):
        with tempfile.TemporaryDirectory() as tmp:
            made = bombs(tmp)
            self.assertLess(max(os.path.getsize(p) for p in made), 1_200_000)
            # A run starts a worker process per core, each with its own model (~200 MB):
            # two whatever this machine's cores keep the run light beside the rest of the suite.
            code, out, err, peak_mb = run_measured("describe", *made, ONE_FACE,
                                                   env={"VISTREL_PHOTOS_THREADS": "2"})
        self.assertEqual(code, 1, err)
        for path, message in made.items():
            self.assertIn("%s: %s" % (path, message), err)
        self.assertNotIn("    at ", err)
        self.assertEqual([face["photo"] for face in json.loads(out)], [ONE_FACE])
        # 1 GiB inflated once took the client past 2 GB; the largest of its processes (the
        # worker that decodes the bombs) needs ~300 MB, a model and a photo.
        self.assertLess(peak_mb, 700, "peak %.0f MB" % peak_mb)

    def test_the_page_refuses_them_too(self):
        with harness.Service() as svc, tempfile.TemporaryDirectory() as tmp:
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            for path, message in bombs(tmp).items():
                with self.subTest(os.path.basename(path)), open(path, "rb") as f:
                    status, reply = page.request("POST", "/api/photos", f.read())
                    self.assertEqual(status, 422, reply)
                    self.assertIn(message, reply["error"])
            self.assertLess(page.memory_mb("VmHWM"), 700)


class HeldUploadTest(unittest.TestCase):
    """Uploads are admitted before their bodies are read; the rest are refused at once."""

    UPLOADS = 50
    SIZE = 20 * 1024 * 1024

    def send_all_but_the_end(self, page, results, i):
        head = ("POST /api/photos HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\nContent-Length: %d\r\n\r\n"
                % (page.host, page.origin, self.SIZE)).encode()
        s = socket.create_connection(("127.0.0.1", page.port), timeout=120)
        results[i] = s
        piece = bytes(1024 * 1024)
        try:
            s.sendall(head)
            for at in range(0, self.SIZE - 1024, len(piece)):
                s.sendall(piece[:min(len(piece), self.SIZE - 1024 - at)])
        except OSError:
            pass  # refused: the server closed the connection

    def test_held_bodies_are_bounded_and_given_back(self):
        with harness.Service() as svc:
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            before = page.memory_mb("VmRSS")
            sockets = [None] * self.UPLOADS
            threads = [threading.Thread(target=self.send_all_but_the_end, args=(page, sockets, i))
                       for i in range(self.UPLOADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            peak = page.memory_mb("VmHWM")
            for s in sockets:
                s.close()
            # Each held upload that ends early is logged on one line, with no stack trace.
            deadline = time.monotonic() + 30
            while page.log().count("the client went away") < 5 and time.monotonic() < deadline:
                time.sleep(0.1)
            log = page.log()
            held = log.count("the client went away")
            # Before, every upload was read whole: 1.1 GB held, and kept after they closed.
            print("\n%d uploads of 20 MiB less 1 KiB: %d held; RSS %.0f MB, peak %.0f MB"
                  % (self.UPLOADS, held, before, peak))
            self.assertEqual(held, 5, log)
            self.assertNotIn("    at ", log)
            self.assertLess(peak - before, 5 * 20 * 1.1 + 100)
            # The slots are free again: a photo is answered.
            with open(ONE_FACE, "rb") as f:
                status, reply = page.request("POST", "/api/photos", f.read())
            self.assertEqual((status, len(reply["faces"])), (200, 1), reply)
            self.assertLess(page.memory_mb("VmRSS") - before, 5 * 20 * 1.1 + 100)


class CountingProxy:
    """Forwards POSTs to a service and counts them by path."""

    def __init__(self, service_port):
        self.counts = {}
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                proxy.counts[self.path] = proxy.counts.get(self.path, 0) + 1
                request = urllib.request.Request("http://127.0.0.1:%d%s" % (service_port, self.path),
                                                 data=body, method="POST")
                with urllib.request.urlopen(request, timeout=60) as answer:
                    reply = answer.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class StatusCostTest(unittest.TestCase):
    """A GET of the page's server costs the service a constant number of requests,
    and the API answers the page's own requests only."""

    def test_status_costs_the_same_at_one_and_fifty_entries(self):
        with harness.Service() as svc:
            proxy = CountingProxy(svc.port)
            self.addCleanup(proxy.close)
            page = PhotoPage(proxy.url)
            self.addCleanup(page.close)
            costs = []
            for entries in (1, 50):
                svc.call("/save_embedding", {"embeddings": [harness.vector(s) for s in range(entries - 1)],
                                             "metas": ["n%02d" % s for s in range(entries - 1)]}) \
                    if entries > 1 else None
                proxy.counts.clear()
                status, reply = page.request("GET", "/api/status", headers={"Origin": None})
                self.assertEqual((status, reply["faces"], len(reply["names"])), (200, entries - 1, entries - 1))
                costs.append(sum(proxy.counts.values()))
            self.assertEqual(costs[0], costs[1], proxy.counts)
            self.assertLessEqual(costs[1], 2, proxy.counts)

    def test_api_gets_from_other_sites_are_refused(self):
        with harness.Service() as svc:
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            cases = [
                ("an <img> on another site", {"Origin": None, "Sec-Fetch-Site": "cross-site"}, 403),
                ("a script of another site", {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}, 403),
                ("a sibling site", {"Origin": None, "Sec-Fetch-Site": "same-site"}, 403),
                ("the page itself", {"Origin": None, "Sec-Fetch-Site": "same-origin"}, 200),
                ("not a browser", {"Origin": None}, 200),
            ]
            for what, headers, status in cases:
                for path in ("/api/status", "/api/people"):
                    with self.subTest(what, path=path):
                        got, reply = page.request("GET", path, headers=headers)
                        self.assertEqual(got, status, reply)
            # The page itself may be linked to from anywhere.
            status, _ = page.request("GET", "/", headers={"Origin": None, "Sec-Fetch-Site": "cross-site"},
                                     as_json=False)
            self.assertEqual(status, 200)


class NameRuleTest(harness.ServiceTestCase):
    """One rule for names on the page and the command line; nothing refused is saved."""

    REFUSED = {
        "right-to-left override": "\u202eevil",
        "isolates": "bo\u2066b\u2069",
        "line separator": "bob\u2028alice",
        "zero-width space": "bo\u200bb",
        "escape": "\x1b]0;x\x07",
    }

    def test_unshowable_names_are_refused_everywhere(self):
        url = "http://127.0.0.1:%d" % self.svc.port
        page = PhotoPage(url)
        self.addCleanup(page.close)
        descriptor = harness.vector(1)
        for what, name in self.REFUSED.items():
            with self.subTest(what):
                status, reply = post_json(page, "/api/enrol", {"descriptor": descriptor, "name": name})
                self.assertEqual(status, 400, reply)
                self.assertIn("may not hold control, invisible or line-breaking characters", reply["error"])
                code, out, err = run_client("enrol", "--url", url, "--name", name, ONE_FACE)
                self.assertEqual((code, out), (2, ""), err)
                self.assertIn("--name: a name may not hold control, invisible or line-breaking characters", err)
        # A lone surrogate is no text: refused as such, not passed on for the service to refuse.
        status, reply = page.request("POST", "/api/enrol",
                                     b'{"descriptor": %s, "name": "a\\ud800"}' % json.dumps(descriptor).encode())
        self.assertEqual(status, 400, reply)
        self.assertIn("(U+D800)", reply["error"])
        self.assertIn("error", self.svc.call("/get_embedding", {"index": 1}))
        # Names of every script, trimmed, are enrolled as written.
        status, reply = post_json(page, "/api/enrol", {"descriptor": descriptor, "name": "  Zoë O'Brien-李 "})
        self.assertEqual((status, reply), (200, {"index": 1, "name": "Zoë O'Brien-李"}))


class TokenTest(unittest.TestCase):
    """Against a service that wants a token: the client sends it as a Bearer header,
    read from a flag's file, from VISTREL_TOKEN or from VISTREL_TOKEN_FILE's file;
    its absence or a wrong one is said plainly, and the token is never printed."""

    TOKEN = "t0k3n-of-the-service-Zq81"

    def test_token_sources_and_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            right, wrong = os.path.join(tmp, "right"), os.path.join(tmp, "wrong")
            with open(os.open(right, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(self.TOKEN + "\nsecond line\n")
            with open(wrong, "w") as f:
                f.write("not-the-token-at-all\n")
            svc = self.enterContext(harness.Service(env={"VISTREL_TOKEN_FILE": right}))
            url = "http://127.0.0.1:%d" % svc.port
            clean = {k: v for k, v in os.environ.items() if not k.startswith("VISTREL_TOKEN")}
            cases = [
                ("no token", [], {}, "wants a token: give its file with --token-file FILE"),
                ("wrong file", ["--token-file", wrong], {}, "refused the token from --token-file"),
                ("wrong env", [], {"VISTREL_TOKEN": "nope"}, "refused the token from VISTREL_TOKEN"),
                ("missing file", ["--token-file", os.path.join(tmp, "none")], {},
                 "cannot read the token file %s (--token-file: ENOENT)" % os.path.join(tmp, "none")),
                ("flag", ["--token-file", right], {"VISTREL_TOKEN": "nope"}, None),
                ("env", [], {"VISTREL_TOKEN": self.TOKEN}, None),
                ("env file", [], {"VISTREL_TOKEN_FILE": right}, None),
            ]
            for what, args, env, message in cases:
                with self.subTest(what):
                    done = subprocess.run([CLIENT, "people", "--url", url, *args], capture_output=True,
                                          text=True, timeout=120, env=dict(clean, **env))
                    self.assertNotIn(self.TOKEN, done.stdout + done.stderr)
                    if message is None:
                        self.assertEqual((done.returncode, done.stderr), (0, "0 people\n"))
                    else:
                        self.assertEqual(done.returncode, 1, done.stderr)
                        self.assertIn(message, done.stderr)
                        self.assertNotIn("    at ", done.stderr)

            # The page's server sends it too, and says so when it is wrong.
            for args, status in ((["--token-file", right], 200), (["--token-file", wrong], 502)):
                page = PhotoPage(url, *args, env={"VISTREL_TOKEN": ""})
                self.addCleanup(page.close)
                got, reply = page.request("GET", "/api/status", headers={"Origin": None})
                self.assertEqual(got, status, reply)
                if status != 200:
                    self.assertIn("refused the token from --token-file", reply["error"])
                self.assertNotIn(self.TOKEN, json.dumps(reply) + page.log())


if __name__ == "__main__":
    unittest.main()
