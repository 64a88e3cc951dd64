"""`vistrel-photos serve`: its page in a real browser, and the requests it refuses.

The browser is Debian's chromium, headless, driven by the puppeteer-core that
clients/photos/package-lock.json pins (photos_browser.js). Like test_photos.py
this exercises the client and the model, so sanitizer builds skip it.
"""

import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import zlib

import harness
from photos_client import (CLIENT, CLIENT_DIR, COLLAGE, COLLAGE_PHOTOS, DECLINED, ENROLLED, MAX_DISTANCE,
                           NOT_DETECTED, ONE_FACE, _png, check_client, collage_groups, inside, label_parts, png, run_client)

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_SCRIPT = os.path.join(HERE, "photos_browser.js")
CHROMIUM = "/usr/bin/chromium"
START_TIMEOUT = 60
MAX_UPLOAD_BYTES = 20 * 1024 * 1024
# A photo of bald_A given another name through "This is not bald_A?", then one of
# bald_C given that name too (a merge). Another photo of bald_A would lie between
# bald_A and the new name, as near both: unclear, so not named, nothing to correct.
CORRECTED = COLLAGE_PHOTOS["bald_A"][2]
MERGED = COLLAGE_PHOTOS["bald_C"][1]
# A name that would add an image and run script if it were inserted as HTML.
MARKUP_NAME = '<img src="/x" onerror="document.body.dataset.injected=1">'


def setUpModule():
    check_client("puppeteer-core")


class PhotoPage:
    """`vistrel-photos serve --port 0` for the service at service_url, until
    closed; args and env are added to its command line and environment."""

    def __init__(self, service_url, *args, env=None):
        self._log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([CLIENT, "serve", "--port", "0", "--url", service_url, *args],
                                     stdout=subprocess.PIPE, stderr=self._log, text=True,
                                     env=dict(os.environ, **(env or {})))
        with selectors.DefaultSelector() as selector:
            selector.register(self.proc.stdout, selectors.EVENT_READ)
            ready = selector.select(START_TIMEOUT)
        line = self.proc.stdout.readline() if ready else ""
        match = re.match(r"Serving the page at (http://127\.0\.0\.1:(\d+)/) ", line)
        if not match:
            log = self.log()
            self.close()
            raise RuntimeError("serve did not start: %r %r" % (line, log))
        self.url, self.port = match.group(1), int(match.group(2))
        self.host = "127.0.0.1:%d" % self.port
        self.origin = "http://" + self.host

    def log(self):
        """What it wrote on standard error so far."""
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    def memory_mb(self, field):
        """VmRSS (now) or VmHWM (the peak so far) of the server, in MB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        raise RuntimeError("no %s for the page's server" % field)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self._log.close()

    def request(self, method, path, body=b"", headers=None, as_json=True):
        """One request with exactly these headers (Host and Origin default to
        the page's own; None leaves one out); (status, reply as JSON, or its
        bytes unless as_json)."""
        fields = {"Host": self.host, "Origin": self.origin, "Content-Length": str(len(body)),
                  "Connection": "close"}
        fields.update(headers or {})
        head = "%s %s HTTP/1.1\r\n" % (method, path) + "".join(
            "%s: %s\r\n" % item for item in fields.items() if item[1] is not None) + "\r\n"
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
            s.sendall(head.encode("latin-1") + body)
            reply = harness._read_reply(s)
        return reply.status, json.loads(reply.body) if as_json else reply.body


def box_of(face):
    """A face's box on the page, as (x, y, width, height)."""
    return tuple(int(v) for v in face["box"].split(","))


def post_json(page, path, obj, **headers):
    return page.request("POST", path, json.dumps(obj).encode(), headers)


class RefusalTest(unittest.TestCase):
    """What the page's server refuses: a clear error, and the store unchanged."""

    def test_refusals_leave_the_store_as_it_was(self):
        enrol = {"descriptor": harness.vector(1), "name": "someone"}
        with harness.Service() as svc:
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            foreign_host = "evil.example:%d" % page.port
            cases = [
                ("foreign Origin", "POST", "/api/enrol", enrol, {"Origin": "http://evil.example"},
                 403, "must come from this server's page"),
                ("no Origin", "POST", "/api/enrol", enrol, {"Origin": None},
                 403, "must come from this server's page"),
                ("rebound Host", "POST", "/api/enrol", enrol,
                 {"Host": foreign_host, "Origin": "http://" + foreign_host}, 403, "answers requests for"),
                ("rebound Host reads", "GET", "/api/status", None, {"Host": foreign_host, "Origin": None},
                 403, "answers requests for"),
                ("name with escapes", "POST", "/api/enrol", dict(enrol, name="\x1b]0;x\x07"), {},
                 400, "may not hold control, invisible or line-breaking characters (U+001B)"),
                ("not an image", "POST", "/api/photos", b"just some text\n", {},
                 422, "not a photo of a kind this program reads"),
                ("too many pixels", "POST", "/api/photos", _png(30000, 10000, 0, zlib.compress(b"\0" * 100)), {},
                 422, "30000x10000 pixels; photos may have at most 200 megapixels"),
            ]
            for what, method, path, body, headers, status, message in cases:
                with self.subTest(what):
                    data = json.dumps(body).encode() if isinstance(body, dict) else body or b""
                    got_status, reply = page.request(method, path, data, headers)
                    self.assertEqual(got_status, status, reply)
                    self.assertIn(message, reply["error"])
            with self.subTest("oversized upload, refused before its body is sent"):
                got_status, reply = page.request("POST", "/api/photos",
                                                 headers={"Content-Length": str(MAX_UPLOAD_BYTES + 1)})
                self.assertEqual((got_status, reply), (413, {"error": "photo larger than 20 MiB"}))
            self.assertEqual(svc.call("/get_embedding", {"index": 1}),
                             {"error": "requested index exceeds db size"})
            self.assertIn("refused POST /api/enrol", page.log())

            # The same enrolment from the page's own origin goes through.
            self.assertEqual(post_json(page, "/api/enrol", enrol), (200, {"index": 1, "name": "someone"}))
            self.assertEqual(svc.call("/get_embedding", {"index": 1})["meta"], "someone")
            status, reply = page.request("GET", "/api/status", headers={"Origin": None})
            self.assertEqual((status, reply["faces"], reply["names"]), (200, 1, ["someone"]))

    def test_the_status_line_says_when_the_service_cannot_take_changes(self):
        def files_limited():
            # The service's files stop growing at 16 KiB, as on a full disk.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (16 * 1024, 16 * 1024))
        with tempfile.TemporaryDirectory() as home, \
                harness.Service(cwd=home, env={"VISTREL_LOAD": "home"},
                                preexec_fn=files_limited) as svc:
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            status, reply = page.request("GET", "/api/status", headers={"Origin": None})
            self.assertEqual((status, reply["unavailable"]), (200, None))
            for seed in range(50):
                if "error" in svc.call("/save_embedding", {"embedding": harness.vector(seed),
                                                           "meta": "x" * 4000}):
                    break
            status, reply = page.request("GET", "/api/status", headers={"Origin": None})
            self.assertEqual((status, reply["unavailable"]), (200, "the journal cannot be written"))
            svc.kill()

    def test_full_store_and_service_down(self):
        with harness.Service() as svc:
            svc.call("/save_embedding", {"embeddings": [harness.vector(s) for s in range(50)],
                                         "metas": ["n%02d" % s for s in range(50)]})
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            status, reply = page.request("GET", "/api/status", headers={"Origin": None})
            self.assertEqual((status, reply["faces"], len(reply["names"])), (200, 50, 50))
            # The People panel's pages, followed to the last one.
            names, offset = [], 0
            while offset is not None:
                status, reply = page.request("GET", "/api/people?offset=%d&count=20" % offset,
                                             headers={"Origin": None})
                self.assertEqual(status, 200, reply)
                self.assertLessEqual(len(reply["people"]), 20)
                names += [(p["name"], p["faces"]) for p in reply["people"]]
                offset = reply["next"]
            self.assertEqual(names, [("n%02d" % s, 1) for s in range(50)])
            status, reply = post_json(page, "/api/enrol", {"descriptor": harness.vector(99), "name": "late"})
            self.assertEqual(status, 409)
            self.assertRegex(reply["error"], r"^the store is full: it holds 51 entries, .* Remove people you no longer "
                                             r"need \(People, below\), or run the service built for more")
            self.assertIn("error", svc.call("/get_embedding", {"index": 51}))
        # The service is gone now; the page's server says so for every request.
        requests = [("GET", "/api/status", b""), ("POST", "/api/photos", png(64, 48, (200, 200, 200))),
                    ("POST", "/api/enrol", json.dumps({"descriptor": harness.vector(1), "name": "x"}).encode())]
        for method, path, body in requests:
            with self.subTest(path):
                status, reply = page.request(method, path, body)
                self.assertEqual(status, 502, reply)
                self.assertIn("cannot reach the Vistrel service at http://127.0.0.1:%d" % svc.port,
                              reply["error"])


class ClearedStoreTest(unittest.TestCase):
    """After /clear_database there is no index to search: faces are unknown, ready to be
    enrolled, on the page and on the command line, instead of the service's refusal."""

    def test_faces_are_unknown_and_enrollable(self):
        with harness.Service() as svc:
            svc.call("/clear_database", {})
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            with open(ONE_FACE, "rb") as f:
                status, reply = page.request("POST", "/api/photos", f.read())
            self.assertEqual((status, [face["nearest"] for face in reply["faces"]]), (200, [None]), reply)
            code, out, err = run_client("identify", "--url", "http://127.0.0.1:%d" % svc.port, ONE_FACE)
            self.assertEqual((code, out.split("\t")[2:]), (0, ["unknown", "-", "unknown", "-\n"]), err)
            status, reply = post_json(page, "/api/enrol", {"descriptor": reply["faces"][0]["descriptor"],
                                                           "name": "tom"})
            self.assertEqual(status, 200, reply)
            with open(ONE_FACE, "rb") as f:
                status, reply = page.request("POST", "/api/photos", f.read())
            self.assertEqual(reply["faces"][0]["nearest"]["name"], "tom")


class BrowserTest(unittest.TestCase):
    """The collage in chromium: one face of each man enrolled by clicking it, the rest named."""

    def test_enrol_by_clicking_and_the_other_faces_are_named(self):
        self.assertTrue(os.access(CHROMIUM, os.X_OK), "install chromium (scripts/install-deps.sh)")
        # Kept after the test, beside the binary under test (the build directory).
        screenshot = os.path.join(os.path.dirname(os.path.abspath(harness.binary())), "photos-page.png")
        with harness.Service() as svc, tempfile.TemporaryDirectory() as tmp:
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            plan = os.path.join(tmp, "plan.json")
            with open(plan, "w") as f:
                json.dump({"url": page.url, "photo": COLLAGE, "screenshot": screenshot,
                           "enrol": [{"name": name, "point": point} for name, point in ENROLLED.items()],
                           "correct": {"point": CORRECTED, "to": "Zed"},
                           "merge": {"point": MERGED, "to": "Zed"},
                           "rename": {"from": "bald_A", "to": "Alan"},
                           "remove": {"point": ENROLLED["bald_D"]},
                           "markup": {"name": MARKUP_NAME, "point": COLLAGE_PHOTOS["bald_A"][1]}}, f)
            started = time.monotonic()
            done = subprocess.run(["node", BROWSER_SCRIPT, CLIENT_DIR, plan], capture_output=True,
                                  text=True, timeout=480)
            self.assertEqual(done.returncode, 0, done.stderr + page.log())
            result = json.loads(done.stdout)
            print("\nbrowser run %.0f s; screenshot %s" % (time.monotonic() - started, screenshot))
            # bald_A's own entry untouched by the two corrections (then renamed), the two
            # corrected faces enrolled as Zed, bald_D's entry removed (the later ones moved
            # down), the markup added.
            entries = [svc.call("/get_embedding", {"index": i}) for i in range(1, 7)]
            self.assertEqual([e["meta"] for e in entries], ["Alan", "bald_B", "bald_C", "Zed", "Zed", MARKUP_NAME])
            self.assertEqual(svc.call("/count_embeddings", {})["entries"], 7)
            # Each entry is the descriptor of the face clicked for it.
            code, out, err = run_client("describe", COLLAGE)
            self.assertEqual(code, 0, err)
            described = json.loads(out)
            for entry, point in zip(entries[:5], [ENROLLED["bald_A"], ENROLLED["bald_B"], ENROLLED["bald_C"],
                                                  CORRECTED, MERGED]):
                face = [f for f in described if inside(point, tuple(f["box"][k] for k in ("x", "y", "width", "height")))]
                self.assertEqual(len(face), 1, point)
                self.assertLess(max(abs(a - b) for a, b in zip(entry["embedding"], face[0]["descriptor"])), 1e-6,
                                (entry["meta"], point))

        self.assertEqual((result["message"], result["pageErrors"], result["favicon"]), ("", [], 200))
        self.assertTrue(result["status"].startswith("4 faces enrolled (4 people; room for 46 more)"),
                        result["status"])
        found = set()
        for face in result["labels"]:
            box = tuple(int(v) for v in face["box"].split(","))
            owners = [(man, point) for man, points in COLLAGE_PHOTOS.items()
                      for point in points if inside(point, box)]
            self.assertEqual(len(owners), 1, "face %s lies on %s" % (box, owners))
            man, point = owners[0]
            name, verdict, distance = label_parts(face["label"])
            if point in DECLINED:
                self.assertEqual((face["label"], face["known"]), (DECLINED[point], False), point)
                continue
            self.assertEqual((name, face["known"], face["verdict"]), (man, True, verdict),
                             "the photo at %s: %s" % (point, face))
            self.assertLessEqual(distance, MAX_DISTANCE)
            found.add(point)
        every_photo = {p for points in COLLAGE_PHOTOS.values() for p in points}
        self.assertEqual(every_photo - found, NOT_DETECTED | set(DECLINED))
        # The command line's rule on the page: the labels tell sure from likely.
        self.assertEqual({face["verdict"] for face in result["labels"]}, {"sure", "likely", "unknown", "unjudged"})
        # "This is not bald_A?" on another photo of him: the stored face it matched is
        # shown beside it, and the name typed enrols the clicked face, not bald_A's.
        labels = lambda faces: {face["box"]: label_parts(face["label"])[::2] for face in faces}
        box_at = lambda point: [face["box"] for face in result["labels"] if inside(point, box_of(face))][0]
        self.assertEqual(result["corrected"], {"asked": "This is not bald_A?", "stored": box_at(ENROLLED["bald_A"])})
        self.assertEqual(labels(result["afterCorrect"])[box_at(CORRECTED)], ("Zed", 0.0))
        self.assertEqual(labels(result["afterCorrect"])[box_at(ENROLLED["bald_A"])], ("bald_A", 0.0))
        # A name in use asks first: declined, nothing changes; accepted, the face is Zed's too.
        self.assertEqual(result["declined"]["question"], "Merge with Zed, 1 face?")
        self.assertEqual(result["declined"]["declined"], "nothing was changed")
        self.assertEqual(result["merged"]["question"], "Merge with Zed, 1 face?")
        self.assertEqual(labels(result["afterMerge"])[box_at(MERGED)], ("Zed", 0.0))
        # The People panel, then the labels after a rename and after a removal.
        self.assertEqual(result["peopleBefore"], [[name, 1] for name in sorted(ENROLLED)])
        # Distances do not change with a name: every label reads as before, bald_A's name replaced.
        before = {face["box"]: face["label"] for face in result["afterMerge"]}
        renamed = {face["box"]: face["label"] for face in result["afterRename"]}
        self.assertEqual(renamed, {box: label.replace("bald_A", "Alan") for box, label in before.items()})
        before = {box: label_parts(label)[0] for box, label in before.items()}
        self.assertEqual(result["removeAsked"], "This is not bald_D?")
        removed = {face["box"]: face["label"] for face in result["afterRemove"]}
        for box, name in before.items():
            if name == "bald_D":
                self.assertEqual(removed[box], "unknown", box)
            elif name is not None:
                self.assertEqual(label_parts(removed[box])[0], label_parts(renamed[box])[0], box)
        self.assertEqual(result["peopleAfter"], [["Alan", 1], ["Zed", 2], ["bald_B", 1], ["bald_C", 1]])
        self.assertTrue(result["statusAfter"].startswith("5 faces enrolled (4 people"), result["statusAfter"])
        # Threshold 0 re-labelled the faces in the page, with no second upload: the
        # five enrolled faces still stored are known.
        self.assertEqual((result["knownAtZero"], result["uploads"]), (len(ENROLLED) - 1 + 2, 1))
        self.assertTrue(os.path.getsize(screenshot) > 0)
        # Enrolled after the threshold went to 0: the face's own label, as text.
        self.assertIn(result["markup"]["label"], (MARKUP_NAME + ", sure 0.00", MARKUP_NAME + "? likely 0.00"))
        self.assertEqual((result["markup"]["elements"], result["markup"]["ran"]), (1, None))



class GroupsBrowserTest(unittest.TestCase):
    """The collage scanned, then on the page: grouped, a face taken out of a group,
    two men named by their groups, and their faces on the photo named; a third group
    given a name in use asks first, and renaming a named group renames its man."""

    def test_name_two_groups_and_the_labels_follow(self):
        screenshot = os.path.join(os.path.dirname(os.path.abspath(harness.binary())), "photos-groups.png")
        with harness.Service() as svc, tempfile.TemporaryDirectory() as tmp:
            cache = os.path.join(tmp, "faces.json")
            folder = os.path.join(tmp, "photos")
            os.mkdir(folder)
            os.symlink(COLLAGE, os.path.join(folder, "collage.jpg"))
            done = subprocess.run([CLIENT, "scan", "--cache", cache, COLLAGE], capture_output=True, text=True,
                                  timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            # The grouping is the same every time: the command line's numbers are the page's.
            done = subprocess.run([CLIENT, "groups", "--cache", cache, "--url", "http://127.0.0.1:%d" % svc.port],
                                  capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            group_of = collage_groups(cache)
            named = dict(sorted(group_of.items())[:2])
            take_out = sorted(group_of)[2]
            first, other = sorted(group_of)[0], sorted(group_of)[3]
            page = PhotoPage("http://127.0.0.1:%d" % svc.port, "--cache", cache)
            self.addCleanup(page.close)
            plan = os.path.join(tmp, "plan.json")
            with open(plan, "w") as f:
                json.dump({"url": page.url, "photo": COLLAGE, "screenshot": screenshot,
                           "groups": {"name": [{"group": g, "name": man} for g, man in named.items()],
                                      "takeOut": take_out, "merge": {"group": other, "name": named[first]},
                                      "rename": {"group": first, "name": "Alan"}}}, f)
            done = subprocess.run(["node", BROWSER_SCRIPT, CLIENT_DIR, plan], capture_output=True,
                                  text=True, timeout=480)
            self.assertEqual(done.returncode, 0, done.stderr + page.log())
            result = json.loads(done.stdout)
            count = svc.call("/count_embeddings", {})["entries"]
            self.assertLessEqual(count, 1 + 3 * len(named))
            metas = [svc.call("/get_embedding", {"index": i})["meta"] for i in range(1, count)]
        self.assertEqual(result["pageErrors"], [])
        # The declined merge enrolled nothing; the rename renamed every face of the first man.
        first_faces = sum(1 for name in metas if name == "Alan")
        self.assertEqual(sorted(set(metas)), sorted(["Alan", named[sorted(named)[1]]]))
        self.assertEqual(result["question"], "Merge with %s, %d face%s?" % (
            named[first], first_faces, "" if first_faces == 1 else "s"))
        self.assertEqual(result["declined"], "nothing was changed")
        self.assertEqual(result["renameButton"], "Rename this group")
        rows = {row["number"]: row for row in result["renamed"]}
        self.assertEqual((rows[first]["name"], rows[other]["name"]), ("Alan", ""))
        for face in result["afterRename"]:
            box = tuple(int(v) for v in face["box"].split(","))
            man = [m for m, points in COLLAGE_PHOTOS.items() for p in points if inside(p, box)][0]
            if man == named[first] and face["known"]:
                self.assertEqual(label_parts(face["label"])[0], "Alan", box)
        # An empty store: every face unknown, with no distance to the placeholder (the
        # small face seen from the side is too poor to judge).
        self.assertEqual({face["label"] for face in result["before"]}, {"unknown", "too small/blurred to name"})
        self.assertEqual([row["number"] for row in result["shown"]], list(range(1, len(result["shown"]) + 1)))
        self.assertEqual(len(result["afterTakeOut"]), len(result["shown"]) + 1)
        sizes = {row["number"]: row["title"] for row in result["afterTakeOut"]}
        was = {row["number"]: row["title"] for row in result["shown"]}
        self.assertNotEqual(sizes[take_out], was[take_out])
        apart = len(result["shown"]) + 1
        self.assertTrue(sizes[apart].startswith("Group %d · 1 face · " % apart), sizes[apart])
        self.assertEqual({row["number"]: row["name"] for row in result["named"] if row["name"]}, named)
        for face in result["after"]:
            box = tuple(int(v) for v in face["box"].split(","))
            man = [m for m, points in COLLAGE_PHOTOS.items() for p in points if inside(p, box)][0]
            if face["verdict"] == "unjudged":
                continue
            if man in named.values():
                self.assertEqual((label_parts(face["label"])[0], face["known"]), (man, True), box)
            else:
                self.assertEqual(face["label"], "unknown", box)


class CleanGroupsBrowserTest(unittest.TestCase):
    """Groups cleaned on the page: a large group's faces shown a page at a time, two
    faces split off, one marked as no face, one moved to another group, that group
    ignored; every decision kept by a rescan and a regrouping, and the ignore undone."""

    def run_plan(self, page, tmp, **plan):
        path = os.path.join(tmp, "clean.json")
        with open(path, "w") as f:
            json.dump({"url": page.url, **plan}, f)
        done = subprocess.run(["node", BROWSER_SCRIPT, CLIENT_DIR, path], capture_output=True, text=True,
                              timeout=480)
        self.assertEqual(done.returncode, 0, done.stderr + page.log())
        result = json.loads(done.stdout)
        self.assertEqual(result["pageErrors"], [])
        return result

    def test_clean_the_groups_and_keep_it_across_a_rescan(self):
        screenshot = os.path.join(os.path.dirname(os.path.abspath(harness.binary())), "photos-clean.png")
        with harness.Service() as svc, tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "photos")
            os.mkdir(folder)
            with open(COLLAGE, "rb") as f:
                collage = f.read()
            # Three files of the same faces: each man's group three times his faces.
            for i in range(3):
                with open(os.path.join(folder, "collage%d.jpg" % i), "wb") as f:
                    f.write(collage + bytes(i))
            cache = os.path.join(tmp, "faces.json")
            url = "--url=http://127.0.0.1:%d" % svc.port
            for args in (["scan", "--cache", cache, folder], ["groups", "--cache", cache, url]):
                code, _, err = run_client(*args)
                self.assertEqual(code, 0, err)
            with open(cache) as f:
                big = [g["faces"] for g in json.load(f)["groups"] if len(g["faces"]) >= 3][:4]
            self.assertEqual(len(big), 4)
            self.assertGreater(len(big[0]), 12)  # more than a group shows at first
            page = PhotoPage("http://127.0.0.1:%d" % svc.port, "--cache", cache)
            self.addCleanup(page.close)
            result = self.run_plan(page, tmp, screenshot=screenshot, clean={
                "split": big[0][0], "notAFace": big[1][0], "move": {"from": big[2][0], "to": big[3][0]},
                "ignore": big[3][0]})
            picked = result["picked"]

            def holding(rows, key):
                found = [row for row in rows if key in row["keys"]]
                return found[0] if found else None

            paged = holding(result["paged"]["groups"], big[0][0])
            self.assertEqual((len(paged["keys"]), paged["more"]), (len(big[0]), False))
            self.assertEqual(len(set(paged["keys"])), len(big[0]))
            split = holding(result["split"]["groups"], picked["split"][0])
            self.assertEqual(sorted(split["keys"]), sorted(picked["split"]))
            self.assertEqual(holding(result["split"]["groups"], big[0][2])["size"], len(big[0]) - 2)
            for rows in (result["notAFace"]["groups"], result["notAFace"]["ignored"]):
                self.assertIsNone(holding(rows, picked["notAFace"]))
            target = holding(result["moved"]["groups"], big[3][0])
            self.assertEqual(target["size"], len(big[3]) + 1)
            self.assertIn(holding(result["moved"]["groups"], picked["move"]), (None, target))  # not where it was
            self.assertIsNone(holding(result["ignored"]["groups"], big[3][0]))
            self.assertEqual(holding(result["ignored"]["ignored"], big[3][0])["size"], len(big[3]) + 1)

            # A new photo scanned and the faces grouped again: every decision holds.
            shutil.copy(ONE_FACE, os.path.join(folder, "new.jpg"))
            code, out, err = run_client("scan", "--cache", cache, folder)
            self.assertEqual(code, 0, err)
            self.assertIn(" 1 detected ", out)
            code, out, err = run_client("groups", "--cache", cache, url)
            self.assertEqual(code, 0, err)
            self.assertIn("1 ignored not shown (--ignored shows them)", err)
            with open(cache) as f:
                kept = json.load(f)["groups"]
            group_of = {key: i for i, group in enumerate(kept) for key in group["faces"]}
            self.assertEqual(sorted(kept[group_of[picked["split"][0]]]["faces"]), sorted(picked["split"]))
            self.assertNotIn(picked["notAFace"], group_of)
            self.assertEqual(group_of[picked["move"]], group_of[big[3][0]])
            self.assertTrue(kept[group_of[big[3][0]]]["ignored"])
            self.assertEqual(sum(1 for group in kept if group["ignored"]), 1)
            listed = [line.split("\t")[2] for line in out.splitlines()]
            self.assertNotIn("ignored", listed)

            # The page draws the same, and undoes the ignore.
            again = self.run_plan(page, tmp, clean={}, again=True)
            self.assertIsNone(holding(again["shown"]["groups"], big[3][0]))
            back = holding(again["unignored"]["groups"], big[3][0])
            self.assertEqual(back["size"], len(big[3]) + 1)
            self.assertEqual(again["unignored"]["ignored"], [])


class SmallThingsBrowserTest(unittest.TestCase):
    """On a phone's screen: a long name's labels shown whole, the People panel counting
    a named group's faces in the photos as well as those enrolled and opening their
    photos (the same as `photos NAME`); a page without the service's token says so, not
    "Nobody is enrolled yet"."""

    LONG_NAME = "Carlos Oliveira da Silva Santos"

    def probe(self, page, tmp, **plan):
        path = os.path.join(tmp, "probe.json")
        with open(path, "w") as f:
            json.dump({"url": page.url, "probe": True, "viewport": {"width": 390, "height": 844}, **plan}, f)
        done = subprocess.run(["node", BROWSER_SCRIPT, CLIENT_DIR, path], capture_output=True, text=True,
                              timeout=480)
        self.assertEqual(done.returncode, 0, done.stderr + page.log())
        result = json.loads(done.stdout)
        self.assertEqual(result["pageErrors"], [])
        return result

    def test_whole_labels_and_counts_on_a_phone(self):
        with harness.Service() as svc, tempfile.TemporaryDirectory() as tmp:
            cache = os.path.join(tmp, "faces.json")
            url = "--url=http://127.0.0.1:%d" % svc.port
            for args in (["scan", "--cache", cache, COLLAGE], ["groups", "--cache", cache, url]):
                code, _, err = run_client(*args)
                self.assertEqual(code, 0, err)
            number, man = sorted(collage_groups(cache).items())[0]
            code, _, err = run_client("name", "--cache", cache, url, number, self.LONG_NAME)
            self.assertEqual(code, 0, err)
            size = int(re.search(r"group %d \((\d+) faces\)" % number, err).group(1))
            enrolled = svc.call("/count_embeddings", {})["entries"] - 1
            self.assertLess(enrolled, size)
            page = PhotoPage("http://127.0.0.1:%d" % svc.port, "--cache", cache)
            self.addCleanup(page.close)
            result = self.probe(page, tmp, photo=COLLAGE, personPhotos=self.LONG_NAME)
            code, out, err = run_client("photos", "--cache", cache, url, self.LONG_NAME)
        self.assertEqual(result["people"], [[self.LONG_NAME, "%d faces in the photos · %d enrolled" % (size, enrolled)]])
        # The person's photos, on the command line and on the page: each face of the
        # group, on the man the group is of.
        self.assertEqual(code, 0, err)
        listed = [line.split("\t") for line in out.splitlines()]
        self.assertEqual(len(listed), size)
        for photo, box in listed:
            self.assertEqual(photo, os.path.realpath(COLLAGE))
            self.assertTrue(any(inside(p, tuple(map(int, box.split(",")))) for p in COLLAGE_PHOTOS[man]), box)
        self.assertIn("%s: %d faces in 1 photo" % (self.LONG_NAME, size), err)
        shown = result["personPhotos"]
        self.assertEqual((shown["title"], shown["message"]),
                         ("Photos of %s: %d faces in 1 photo" % (self.LONG_NAME, size), ""))
        self.assertEqual([[face["photo"], face["box"]] for face in shown["faces"]], listed)
        self.assertTrue(all(face["thumb"] == 64 for face in shown["faces"]))
        named = [label for label in result["labels"] if label["label"].startswith(self.LONG_NAME)]
        self.assertGreaterEqual(len(named), 2, result["labels"])
        self.assertEqual([label for label in result["labels"] if label["cut"]], [])

    def test_a_phones_heic_photo_is_shown_with_its_face(self):
        with harness.Service() as svc, tempfile.TemporaryDirectory() as tmp:
            heic = os.path.join(tmp, "IMG_0001.HEIC")
            subprocess.run(["heif-enc", "-q", "80", ONE_FACE, "-o", heic], check=True, capture_output=True)
            page = PhotoPage("http://127.0.0.1:%d" % svc.port)
            self.addCleanup(page.close)
            result = self.probe(page, tmp, photo=heic)
            original = subprocess.run(["identify", "-format", "%w %h", ONE_FACE], capture_output=True, text=True,
                                      check=True).stdout.split()
        # Browsers do not show HEIC: the page shows the server's preview of it.
        self.assertEqual(result["photoShown"], [[int(original[0]), int(original[1])]])
        self.assertEqual([label["label"] for label in result["labels"]], ["unknown"])

    def test_without_the_token_nobody_is_said_to_be_enrolled(self):
        with tempfile.TemporaryDirectory() as tmp:
            token = os.path.join(tmp, "token")
            with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write("a-token-of-the-service-7Hq2\n")
            with harness.Service(env={"VISTREL_TOKEN_FILE": token}) as svc:
                page = PhotoPage("http://127.0.0.1:%d" % svc.port)
                self.addCleanup(page.close)
                result = self.probe(page, tmp)
        self.assertTrue(result["statusError"], result)
        self.assertIn("token", result["status"])
        self.assertFalse(result["nobodyShown"], result)


if __name__ == "__main__":
    unittest.main()
