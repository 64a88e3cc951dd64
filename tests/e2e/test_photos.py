"""vistrel-photos (clients/photos) with the real face model against the real service.

The photos are the public-domain examples that Debian's dlib package installs.
These tests exercise the client and the model rather than the service's memory
handling, so sanitizer builds skip them (they take about a minute).
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.join(HERE, os.pardir, os.pardir, "clients", "photos")
CLIENT = os.path.join(CLIENT_DIR, "vistrel-photos")
FACES = "/usr/share/doc/libdlib19.1/examples/faces"
COLLAGE = os.path.join(FACES, "bald_guys.jpg")
TWO_FACES = os.path.join(FACES, "2008_001009.jpg")
ONE_FACE = os.path.join(FACES, "Tom_Cruise_avp_2014_4.jpg")
GROUPS = sorted(os.path.join(FACES, f) for f in os.listdir(FACES)
                if f.startswith("20") and f.endswith(".jpg")) if os.path.isdir(FACES) else []
MAX_DISTANCE = 0.36

# The collage holds 24 separate photos of four bald men. Which photo shows
# which man was decided by looking at the picture (face shape, skin, beard,
# eyebrows, ears) before any face was identified; the point of each is a pixel
# on that photo's face, in collage coordinates. The grouping agrees with the
# labels bald_A and bald_B of tests/data/face-descriptors.json, whose names it
# takes.
#   bald_A: shaved head, darker skin, heavy brows, no beard
#   bald_B: receding close-cropped hair, short stubble beard
#   bald_C: older, fair, bald crown with a fringe, often smiling (once a
#           younger film still with hair, holding a telephone)
#   bald_D: very broad, shaved head, goatee (once younger with a flat-top and a
#           gold chain; once full-length as a wrestler)
COLLAGE_PHOTOS = {
    "bald_A": [(145, 140), (639, 164), (380, 289), (138, 448), (646, 494), (150, 1359)],
    "bald_B": [(391, 99), (953, 170), (957, 470), (396, 505), (143, 759), (510, 880)],
    "bald_C": [(860, 886), (1149, 824), (130, 1042), (1187, 1131), (461, 1321), (854, 1310)],
    "bald_D": [(1593, 235), (1875, 483), (1691, 752), (1168, 1380), (1867, 1380), (1510, 1391)],
}
ENROLLED = {"bald_A": (145, 140), "bald_B": (953, 170), "bald_C": (860, 886), "bald_D": (1593, 235)}
# The detector scores the large frontal photo of bald_B at about 0.2, below its
# threshold of 0.5, so that photo has no face to name.
NOT_DETECTED = {(510, 880)}


def run_client(*args, timeout=300):
    """Runs vistrel-photos; (returncode, stdout, stderr) as text."""
    done = subprocess.run([CLIENT, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def face_lines(stdout):
    """identify's lines as (photo, (x, y, width, height), name, distance)."""
    faces = []
    for line in stdout.splitlines():
        photo, box, name, distance = line.split("\t")
        faces.append((photo, tuple(int(v) for v in box.split(",")), name, float(distance)))
    return faces


def inside(point, box):
    x, y, width, height = box
    return x <= point[0] <= x + width and y <= point[1] <= y + height


def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def with_exif_orientation(jpeg, value):
    """jpeg with an Exif segment (big-endian TIFF) whose only tag is the orientation."""
    tiff = (b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1)
            + struct.pack(">HHIHH", 0x0112, 3, 1, value, 0) + struct.pack(">I", 0))
    body = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


def blank_jpeg(path, width, height):
    """Writes a grey JPEG of that size (jpeg-js, from the client's packages)."""
    subprocess.run(["node", "-e", BLANK_JPEG_JS, CLIENT_DIR, str(width), str(height), path], check=True)


BLANK_JPEG_JS = r"""
const fs = require('fs');
const jpeg = require(require.resolve('jpeg-js', { paths: [process.argv[1]] }));
const [width, height] = [Number(process.argv[2]), Number(process.argv[3])];
const data = Buffer.alloc(width * height * 4, 128);
fs.writeFileSync(process.argv[4], jpeg.encode({ width, height, data }, 50).data);
"""


# Stores a JPEG turned a quarter to the left, as a camera held on its side
# does; EXIF orientation 6 tells viewers to turn it back a quarter to the right.
TURN_LEFT_JS = r"""
const fs = require('fs');
const jpeg = require(require.resolve('jpeg-js', { paths: [process.argv[1]] }));
const src = jpeg.decode(fs.readFileSync(process.argv[2]), { useTArray: true });
const w = src.height, h = src.width;
const out = Buffer.alloc(w * h * 4);
for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
  const from = (x * src.width + (src.width - 1 - y)) * 4;
  out.set(src.data.subarray(from, from + 4), (y * w + x) * 4);
}
fs.writeFileSync(process.argv[3], jpeg.encode({ width: w, height: h, data: out }, 95).data);
"""


def setUpModule():
    if harness.sanitized():
        raise unittest.SkipTest("sanitizer build: the photo client's tests run in the release build")
    if not os.path.isdir(os.path.join(CLIENT_DIR, "node_modules")):
        raise RuntimeError("clients/photos has no node_modules: run `make photos-client`")
    if not os.path.isfile(COLLAGE):
        raise RuntimeError(FACES + " is missing: install libdlib-dev (scripts/install-deps.sh)")


class CollageTest(unittest.TestCase):
    """One photo of each man enrolled from the collage, then every face identified."""

    @classmethod
    def setUpClass(cls):
        cls.service = harness.Service()
        cls.url = "--url=http://127.0.0.1:%d" % cls.service.port
        cls.enrol_lines = []
        try:
            for name, (x, y) in ENROLLED.items():
                code, out, err = run_client("enrol", cls.url, "--name", name,
                                            "--face-at", "%d,%d" % (x, y), COLLAGE)
                if code != 0:
                    raise AssertionError("enrol %s failed: %s" % (name, err))
                cls.enrol_lines.append(out)
        except BaseException:
            cls.service.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def test_enrolment_saved_the_face_at_each_point(self):
        for index, (out, (name, point)) in enumerate(zip(self.enrol_lines, ENROLLED.items()), 1):
            photo, box, saved_name, entry = out.rstrip("\n").split("\t")
            self.assertEqual((photo, saved_name, entry), (COLLAGE, name, "entry %d" % index))
            self.assertTrue(inside(point, tuple(int(v) for v in box.split(","))), (point, box))
            self.assertEqual(self.service.call("/get_embedding", {"index": index})["meta"], name)

    def test_every_photo_of_the_enrolled_men_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            svg_path = os.path.join(tmp, "collage.svg")
            code, out, err = run_client("identify", self.url, "--out", svg_path, COLLAGE)
            self.assertEqual(code, 0, err)
            svg = ElementTree.parse(svg_path).getroot()
        faces = face_lines(out)

        found = set()
        for photo, box, name, distance in faces:
            self.assertEqual(photo, COLLAGE)
            owners = [(man, point) for man, points in COLLAGE_PHOTOS.items()
                      for point in points if inside(point, box)]
            self.assertEqual(len(owners), 1, "face %s lies on %s" % (box, owners))
            man, point = owners[0]
            self.assertEqual(name, man, "the photo at %s, %s at %.3f" % (point, name, distance))
            self.assertLessEqual(distance, MAX_DISTANCE)
            found.add(point)
        every_photo = {p for points in COLLAGE_PHOTOS.values() for p in points}
        self.assertEqual(every_photo - found, NOT_DETECTED)

        # The picture: the photo itself and one labelled box per face.
        ns = {"svg": "http://www.w3.org/2000/svg"}
        images = svg.findall(".//svg:image", ns)
        self.assertEqual(len(images), 1)
        self.assertTrue(images[0].get("href").startswith("data:image/jpeg;base64,"))
        labels = sorted(t.text for t in svg.findall(".//svg:text", ns))
        self.assertEqual(labels, sorted("%s %.2f" % (name, d) for _, _, name, d in faces))
        boxes = {tuple(int(r.get(k)) for k in ("x", "y", "width", "height"))
                 for r in svg.findall(".//svg:rect[@fill='none']", ns)}
        self.assertEqual(boxes, {box for _, box, _, _ in faces})

    def test_strangers_in_group_photos(self):
        code, out, err = run_client("identify", self.url, *GROUPS)
        self.assertEqual(code, 0, err)
        faces = face_lines(out)
        for photo in GROUPS:
            self.assertGreaterEqual(sum(1 for f in faces if f[0] == photo), 2, photo)
        named = [f for f in faces if f[2] != "unknown"]
        closest = min(f[3] for f in faces)
        print("\n%d of %d faces in %d group photos named (within %.2f); closest %.4f"
              % (len(named), len(faces), len(GROUPS), MAX_DISTANCE, closest), file=sys.stderr)
        self.assertEqual(named, [])


class EnrolRefusalTest(harness.ServiceTestCase):
    """Photos that enrol must not save: each reported, none saved, status 1."""

    def test_bad_photos_are_reported_and_nothing_is_saved(self):
        url = "--url=http://127.0.0.1:%d" % self.svc.port
        with tempfile.TemporaryDirectory() as tmp:
            not_image = os.path.join(tmp, "notes.txt")
            truncated = os.path.join(tmp, "truncated.jpg")
            blank = os.path.join(tmp, "blank.png")
            with open(not_image, "w") as f:
                f.write("not a photo\n")
            with open(TWO_FACES, "rb") as src, open(truncated, "wb") as f:
                f.write(src.read()[:3000])
            with open(blank, "wb") as f:
                f.write(png(64, 48, (128, 128, 128)))
            cases = [
                ([], {not_image: "not a JPEG or PNG image", truncated: "damaged or unsupported JPEG",
                      blank: "no face found", os.path.join(tmp, "missing.jpg"): "cannot read the file",
                      TWO_FACES: "2 faces found; skipped: choose one with --face-at"}),
                (["--face-at", "5,5"], {TWO_FACES: "no face at 5,5"}),
            ]
            for options, expected in cases:
                with self.subTest(options=options):
                    code, out, err = run_client("enrol", url, "--name", "someone", *options, *expected)
                    self.assertEqual(code, 1, err)
                    self.assertEqual(out, "")
                    for photo, message in expected.items():
                        self.assertIn("%s: %s" % (photo, message), err)
                    self.assertNotIn("    at ", err)  # no stack trace
                    self.assertIn("enrolled 0 faces", err)
        self.assertIn("error", self.svc.call("/get_embedding", {"index": 1}))


class TerminalEscapeTest(harness.ServiceTestCase):
    """A tag reaches the terminal with its control characters shown, not obeyed."""

    # Sets the window title, clears the screen, starts a C1 control sequence,
    # would add a field to the tab-separated line and shows the rest backwards.
    HOSTILE = "\x1b]0;owned\x07\x1b[2J\x9b31m\\x\t\u202emallory"
    SHOWN = "\\x1b]0;owned\\x07\\x1b[2J\\x9b31m\\\\x\\x09\\u202emallory"

    def assertNoControls(self, text):
        self.assertEqual([c for c in text if c not in "\t\n" and (ord(c) < 32 or 127 <= ord(c) < 160
                                                                or c == "\u202e")],
                         [], repr(text))

    def test_a_tag_saved_by_another_client_is_escaped_by_identify(self):
        code, out, err = run_client("describe", ONE_FACE)
        self.assertEqual(code, 0, err)
        descriptor = json.loads(out)[0]["descriptor"]
        self.assertEqual(self.svc.call("/save_embedding", {"embedding": descriptor, "meta": self.HOSTILE}),
                         {"index": 1})
        self.svc.call("/reindex", {})
        code, out, err = run_client("identify", "--url=http://127.0.0.1:%d" % self.svc.port, ONE_FACE)
        self.assertEqual(code, 0, err)
        self.assertNoControls(out + err)
        self.assertEqual([(name, distance) for _, _, name, distance in face_lines(out)], [(self.SHOWN, 0.0)])

    def test_enrol_escapes_the_name_it_saved(self):
        code, out, err = run_client("enrol", "--url=http://127.0.0.1:%d" % self.svc.port,
                                    "--name", self.HOSTILE, ONE_FACE)
        self.assertEqual(code, 0, err)
        self.assertNoControls(out + err)
        self.assertEqual(out.rstrip("\n").split("\t")[2:], [self.SHOWN, "entry 1"])
        self.assertIn("enrolled 1 face as " + self.SHOWN, err)
        self.assertEqual(self.svc.call("/get_embedding", {"index": 1})["meta"], self.HOSTILE)


class ServiceFailureTest(unittest.TestCase):
    def test_unreachable_service(self):
        port = harness.free_port()
        for command in (["enrol", "--name", "someone"], ["identify"]):
            with self.subTest(command=command[0]):
                code, out, err = run_client(*command, "--url", "http://127.0.0.1:%d" % port, ONE_FACE)
                self.assertEqual(code, 1)
                self.assertIn("cannot reach the Vistrel service at http://127.0.0.1:%d" % port, err)
                self.assertNotIn("    at ", err)

    def test_full_store_is_reported(self):
        with harness.Service() as svc:
            vectors = [harness.vector(seed) for seed in range(50)]
            svc.call("/save_embedding", {"embeddings": vectors, "metas": ["x"] * 50})
            code, out, err = run_client("enrol", "--url", "http://127.0.0.1:%d" % svc.port,
                                        "--name", "one too many", ONE_FACE)
            self.assertEqual(code, 1)
            self.assertRegex(err, r"/save_embedding: the service refused: .+ \(0 of 1 faces enrolled")
            self.assertNotIn("    at ", err)


class OversizedPhotoTest(unittest.TestCase):
    """Photos too large for the detector, however small their files, are refused one by one."""

    def test_each_is_refused_and_the_next_photo_is_described(self):
        # The detector pads a photo to a square of its longer side: a 12000x20
        # PNG of 820 bytes once took the client to 3.4 GB and killed it.
        sizes = {"wide.png": (12000, 20), "wider.png": (20000, 20), "tall.png": (20, 12000),
                 "huge.png": (10000, 10000), "wide.jpg": (12000, 16), "edge.png": (4097, 10)}
        with tempfile.TemporaryDirectory() as tmp:
            paths = {}
            for name, (width, height) in sizes.items():
                paths[name] = os.path.join(tmp, name)
                if name.endswith(".jpg"):
                    blank_jpeg(paths[name], width, height)
                else:
                    with open(paths[name], "wb") as f:
                        f.write(png(width, height, (128, 128, 128)))
            self.assertLess(os.path.getsize(paths["wide.png"]), 1000)
            code, out, err = run_client("describe", *paths.values(), ONE_FACE, timeout=120)
        self.assertEqual(code, 1, err)
        self.assertNotIn("    at ", err)
        for name, (width, height) in sizes.items():
            self.assertIn("%s: %dx%d pixels; photos may be at most 4096 pixels wide and high"
                          % (paths[name], width, height), err)
        self.assertEqual(len(err.splitlines()), len(sizes), err)
        self.assertEqual([face["photo"] for face in json.loads(out)], [ONE_FACE])


class DescribeTest(unittest.TestCase):
    def describe(self, *photos):
        code, out, err = run_client("describe", *photos)
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def test_descriptors_match_the_reference_set(self):
        # tests/data/face-descriptors.json was made from the same photo with the same model.
        reference = [f["descriptor"] for f in harness.load_faces()
                     if f["photo"] == "dlib_" + os.path.basename(TWO_FACES)]
        faces = self.describe(TWO_FACES)
        self.assertEqual(len(faces), len(reference))
        for face in faces:
            self.assertEqual(set(face), {"photo", "box", "score", "descriptor"})
            self.assertEqual(len(face["descriptor"]), 128)
            self.assertGreater(face["score"], 0.5)
            nearest = min(sum((a - b) ** 2 for a, b in zip(face["descriptor"], r)) for r in reference)
            self.assertLess(nearest, 0.01)

    def test_exif_orientation_is_applied(self):
        with tempfile.TemporaryDirectory() as tmp:
            sideways = os.path.join(tmp, "sideways.jpg")
            subprocess.run(["node", "-e", TURN_LEFT_JS, CLIENT_DIR, ONE_FACE, sideways], check=True)
            tagged = os.path.join(tmp, "tagged.jpg")
            with open(sideways, "rb") as src, open(tagged, "wb") as f:
                f.write(with_exif_orientation(src.read(), 6))
            upright, turned = self.describe(ONE_FACE), self.describe(tagged)
        self.assertEqual((len(upright), len(turned)), (1, 1))
        # Turned back, the face is where it is in the original (JPEG re-encoding aside).
        for key in ("x", "y", "width", "height"):
            self.assertAlmostEqual(turned[0]["box"][key], upright[0]["box"][key],
                                   delta=0.05 * upright[0]["box"]["width"])
        distance = sum((a - b) ** 2 for a, b in zip(turned[0]["descriptor"], upright[0]["descriptor"]))
        self.assertLess(distance, 0.02)


if __name__ == "__main__":
    unittest.main()
