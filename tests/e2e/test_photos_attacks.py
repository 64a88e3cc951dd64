"""Attacks on vistrel-photos and its page's server, each first seen to succeed:
photos that inflate far beyond their size, files that hang or blow up a scan,
a face-finding process that hangs, uploads held before the queue, GETs that cost
a scan of the store or come from other sites, names that pass for other names,
names and file names that break the SVG, and the service's token.

Like test_photos.py these exercise the client, so sanitizer builds skip them.
"""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ElementTree

import harness
from photos_client import (CLIENT, CLIENT_DIR, GROUPS, ONE_FACE, check_client, face_lines, jpeg_declaring, png_bomb,
                           run_client, run_measured)
from test_photos_page import PhotoPage, post_json
from test_photos_scan import summary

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
                         "30000x20000 pixels; photos may have at most 200 megapixels"),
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


class ScanRun:
    """vistrel-photos scan in a session of its own, so that a test can end it and its
    face-finding processes whatever state they are in (on leaving its with block);
    its output goes to files."""

    def __init__(self, *args, env):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.NamedTemporaryFile()
        self.proc = subprocess.Popen([CLIENT, "scan", *args], stdout=self.out, stderr=self.err,
                                     env={**os.environ, **env}, start_new_session=True)
        self.status = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def stderr(self):
        with open(self.err.name, errors="replace") as f:
            return f.read()

    def wait_until(self, ready, what, timeout=120):
        deadline = time.monotonic() + timeout
        while not ready():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no %s; stderr: %s" % (what, self.stderr()))
            time.sleep(0.01)

    def workers(self):
        """The pids of its face-finding processes: its children that run the worker's
        program. A child forked but not yet past its exec is a copy of the scan, not a
        worker, and the scan's thread waits in the spawn until that exec: stopping the
        child then would hang the scan's own thread, whatever the scan does."""
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) != self.proc.pid:
                        continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().split(b"\0")
            except (OSError, IndexError, ValueError):
                continue
            if len(args) > 1 and args[1].endswith(b"finder-worker.js"):
                found.append(int(entry))
        return sorted(found)

    def finish(self, timeout=120):
        """(status, stdout, stderr, the peak resident size in MB of the largest of its
        processes); fails when it has not ended within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                raise AssertionError("the scan has not ended in %d s; stderr: %s" % (timeout, self.stderr()))
            time.sleep(0.05)
        self.proc.returncode = self.status = os.waitstatus_to_exitcode(status)
        self.out.seek(0)
        return self.status, self.out.read().decode(), self.stderr(), usage.ru_maxrss / 1024

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.status is None:
            self.proc.wait()
        self.out.close()
        self.err.close()


def distinct_photos(folder, count):
    """count different photos (each is detected) in folder."""
    os.makedirs(folder, exist_ok=True)
    with open(GROUPS[0], "rb") as f:
        photo = f.read()
    for i in range(count):
        with open(os.path.join(folder, "p%d.jpg" % i), "wb") as f:
            f.write(photo + bytes([i]))


class HostileFileTest(unittest.TestCase):
    """What a folder holds can neither hang scan nor blow it up: a FIFO named as a
    photo, or put in a photo's place after the folder was listed, is refused on its
    open descriptor without blocking, and a 1.5 GB sparse photo is refused before a
    byte of it is read."""

    def test_hostile_files_are_refused_on_the_open_descriptor(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "photos")
            distinct_photos(folder, 3)
            big = os.path.join(folder, "big.jpg")
            with open(big, "wb") as f:
                f.write(b"\xff\xd8\xff")
                f.truncate(1500 * 1024 * 1024)
            swapped = os.path.join(folder, "z.jpg")  # listed last, read after the others
            shutil.copy(os.path.join(folder, "p0.jpg"), swapped)
            named = os.path.join(tmp, "named.jpg")
            os.mkfifo(named)
            refused = {
                named: "not a regular file (a FIFO)",
                swapped: "not a regular file (a FIFO)",
                big: "1572864000 bytes; photos may be at most 64 MiB",
            }
            with ScanRun("--cache", os.path.join(tmp, "faces.json"), folder, named,
                         env={"VISTREL_PHOTOS_THREADS": "1"}) as run:
                run.wait_until(lambda: "scanning 6 photos" in run.stderr(), "start of the scan")
                os.unlink(swapped)
                os.mkfifo(swapped)
                code, out, err, peak_mb = run.finish()
        self.assertEqual(code, 1, err)
        for path, message in refused.items():
            self.assertIn("%s: %s" % (path, message), err)
        self.assertNotIn("    at ", err)
        self.assertEqual(summary(out)[:4] + summary(out)[5:], (6, 6, 3, 3, 3))
        # The sparse photo read whole took the scan to 1.8 GB; a worker and its model need ~300 MB.
        self.assertLess(peak_mb, 700, "peak %.0f MB" % peak_mb)


class HungWorkerTest(unittest.TestCase):
    """A face-finding process that stops answering (here: stopped by SIGSTOP) costs
    the scan the photo it holds, reported and skipped once the time limit per photo
    has passed, and the process is replaced; one Ctrl-C ends a scan whatever its
    processes do, keeping what was scanned in a cache that the next scan takes."""

    def test_hung_workers_neither_hang_the_scan_nor_outlive_it(self):
        cases = [
            # what, workers stopped, seconds per photo, Ctrl-C
            ("one hangs: its photo is skipped", 1, "8", False),
            ("all hang: Ctrl-C ends the scan", 2, "600", True),
        ]
        for what, stopped, seconds, interrupt in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                folder = os.path.join(tmp, "photos")
                distinct_photos(folder, 4)
                cache = os.path.join(tmp, "faces.json")
                with ScanRun("--cache", cache, folder,
                             env={"VISTREL_PHOTOS_THREADS": "2", "VISTREL_PHOTOS_SECONDS": seconds}) as run:
                    run.wait_until(lambda: len(run.workers()) == 2, "two face-finding processes")
                    workers = run.workers()
                    for pid in workers[:stopped]:
                        os.kill(pid, signal.SIGSTOP)
                    if interrupt:
                        os.kill(run.proc.pid, signal.SIGINT)
                    code, out, err, _ = run.finish()
                done, photos, _, detected, _, failed = summary(out)
                skipped = err.count("no answer from face finding in %s s; skipped" % seconds)
                if interrupt:
                    self.assertEqual(code, 130, err)
                    self.assertIn("interrupted: what was scanned is kept in the cache", err)
                else:
                    self.assertEqual(code, 1, err)
                    # The photos queued behind the hung one go to its replacement.
                    self.assertEqual((done, photos, detected + failed), (4, 4, 4), err)
                    self.assertGreaterEqual(skipped, 1, err)
                    self.assertEqual(failed, skipped, err)
                self.assertNotIn("    at ", err)
                for pid in workers:
                    self.assertFalse(os.path.exists("/proc/%d" % pid), "process %d outlived the scan" % pid)
                with open(cache) as f:
                    kept = json.load(f)
                self.assertEqual(len(kept["photos"]), detected)
                code, out, err = run_client("scan", "--cache", cache, folder)
                self.assertEqual(code, 0, err)
                self.assertEqual(summary(out)[:3] + summary(out)[5:], (4, 4, 4 - detected, 0))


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
            # Its health, its count and one page of its tags.
            self.assertEqual(proxy.counts, {"/health": 1, "/count_embeddings": 1, "/list_metas": 1})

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


# Writes, as JSON, the SVG of a 1x1 photo per text of the JSON list argv[2], each
# text its path and the name of its one face.
SVG_OF_TEXTS_JS = r"""
const { identifiedPhotosSvg } = require(process.argv[1]);
const texts = JSON.parse(process.argv[2]);
const pixels = { width: 1, height: 1, data: new Uint8Array(3) };
const image = { type: 'png', width: 1, height: 1, turned: false, bytes: Buffer.from('not looked at'), pixels };
const box = { x: 0, y: 0, width: 1, height: 1 };
process.stdout.write(JSON.stringify(identifiedPhotosSvg(
  texts.map((text) => ({ path: text, image, faces: [{ face: { box }, verdict: 'likely',
    decision: { name: text, distance: 0.25, nearest: { name: text }, runnerUp: null } }] })))));
"""


class SvgTest(harness.ServiceTestCase):
    """identify --out writes well-formed XML whatever the stored names and the file
    names hold: each label and title reads as identify printed it."""

    # Control characters, characters XML forbids even as references (U+FFFE, U+FFFF)
    # and markup. A lone surrogate reaches neither: the service refuses it in a name,
    # and the command line's arguments are decoded as UTF-8.
    NAME = "ctl\x01\x08\x0b\x0c\x1b[2J\x7f\x9b nonchar\ufffe\uffff <b>&amp;\"'"
    FILE_NAMES = [
        "tab\tline\nreturn\r.jpg",
        "ctl\x01\x1b[2J\x7f.jpg",
        "nonchar\ufffe\uffff.jpg",
        "<b>&amp;\"'.jpg",
    ]

    def test_the_svg_parses_with_hostile_names(self):
        code, out, err = run_client("describe", ONE_FACE)
        self.assertEqual(code, 0, err)
        descriptor = json.loads(out)[0]["descriptor"]
        self.assertEqual(self.svc.call("/save_embedding", {"embedding": descriptor, "meta": self.NAME}),
                         {"index": 1})
        self.svc.call("/reindex", {})
        with tempfile.TemporaryDirectory() as tmp:
            photos = []
            for name in self.FILE_NAMES:
                path = os.path.join(os.fsencode(tmp), os.fsencode(name))
                shutil.copy(ONE_FACE, path)
                photos.append(path)
            svg = os.path.join(tmp, "out.svg")
            done = subprocess.run([CLIENT, "identify", "--url=http://127.0.0.1:%d" % self.svc.port, "--out", svg,
                                   *photos], capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            printed = face_lines(done.stdout)
            self.assertEqual(len(printed), len(photos))
            try:
                root = ElementTree.parse(svg).getroot()
            except ElementTree.ParseError as err:
                self.fail("the SVG is not well-formed XML: %s" % err)
        # As printed, but for the two characters XML forbids that a terminal shows.
        def in_xml(text):
            return text.replace("\ufffe", "\\ufffe").replace("\uffff", "\\uffff")
        ns = "{http://www.w3.org/2000/svg}"
        self.assertEqual([title.text for title in root.iter(ns + "title")],
                         [in_xml(photo) for photo, _, _, _ in printed])
        self.assertEqual([text.text for text in root.iter(ns + "text")],
                         ["%s, sure %.2f" % (in_xml(name), distance) for _, _, name, distance in printed])

    def test_every_character_xml_forbids_is_written_as_an_escape(self):
        # What no command line can pass: lone surrogates and every control character.
        forbidden = "".join(map(chr, [*range(0x20), *range(0x7f, 0xa0), 0xdc00, 0xdfff, 0xd800, 0xdbff,
                                      0xfffe, 0xffff]))
        texts = [forbidden, "\ud83d" + forbidden + "\ude00", "\ud83d\ude00 <&>\"'"]
        done = subprocess.run(["node", "-e", SVG_OF_TEXTS_JS, os.path.join(CLIENT_DIR, "src", "svg.js"),
                               json.dumps(texts)], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        svg = json.loads(done.stdout)  # lone surrogates kept: JSON escapes them
        root = ElementTree.fromstring(svg.encode("utf-8"))  # raises on a lone surrogate
        ns = "{http://www.w3.org/2000/svg}"
        titles = [title.text for title in root.iter(ns + "title")]
        labels = [text.text for text in root.iter(ns + "text")]
        self.assertEqual(len(titles), len(texts))
        self.assertEqual([label[:-len("? likely 0.25")] for label in labels], titles)
        self.assertEqual(titles[2], "\U0001f600 <&>\"'")
        for title in titles[:2]:
            self.assertTrue(title.isprintable() and "\ufffe" not in title and "\uffff" not in title, title)
            self.assertIn("\\x00\\x01", title)
            self.assertIn("\\udc00\\udfff\\ud800\\udbff\\ufffe\\uffff", title)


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
