"""vistrel-photos with the real face model against the real service: refused
photos and services, escaped names, and what describe reports.

These tests exercise the client and the model rather than the service's memory
handling, so sanitizer builds skip them.
"""

import json
import os
import struct
import subprocess
import tempfile
import unittest
import zlib

import harness
from photos_client import (CLIENT, CLIENT_DIR, COLLAGE, ONE_FACE, TWO_FACES, _png, check_client, face_lines, jpeg_declaring, png,
                           run_client, run_measured)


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
    check_client()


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
                ([], {not_image: "not a photo of a kind this program reads", truncated: "no face found",
                      blank: "no face found", os.path.join(tmp, "missing.jpg"): "cannot read the file",
                      TWO_FACES: "2 faces found; skipped: choose one with --face-at"}),
                (["--face-at", "5,5"], {TWO_FACES: "no face at 5,5"}),
                # A face the quality gates keep out (89 pixels, seen from the side).
                (["--face-at", "1691,752"], {COLLAGE: "the face at 1647,692,89,121 is too small/blurred to name"}),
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

    def test_enrol_refuses_the_name_without_echoing_it(self):
        code, out, err = run_client("enrol", "--url=http://127.0.0.1:%d" % self.svc.port,
                                    "--name", self.HOSTILE, ONE_FACE)
        self.assertEqual((code, out), (2, ""), err)
        self.assertNoControls(out + err)
        self.assertIn("--name: a name may not hold control, invisible or line-breaking characters (U+001B)", err)
        self.assertIn("error", self.svc.call("/get_embedding", {"index": 1}))


class PeopleCommandTest(harness.ServiceTestCase):
    """people, rename and forget against the real service: the lines they print
    and what the store holds after each."""

    def test_list_rename_merge_and_forget(self):
        url = "--url=http://127.0.0.1:%d" % self.svc.port
        tags = ["alice", "bob", "alice", "\x1b[2Jmallory", "carol"]
        self.svc.call("/save_embedding", {"embeddings": [harness.vector(s) for s in range(len(tags))],
                                          "metas": tags})
        steps = [
            (["people"], 0, "\\x1b[2Jmallory\t1\nalice\t2\nbob\t1\ncarol\t1\n", "4 people"),
            (["rename", "bob", "alice"], 0, "", "renamed 1 face of bob to alice"),
            (["rename", "carol", "Carol \u200bK"], 2, "", "NEW: a name may not hold control"),
            (["rename", "nobody", "x"], 1, "", "/rename_meta: the service refused"),
            # A tag saved by another client is forgotten by its exact text.
            (["forget", "\x1b[2Jmallory"], 0, "", "forgot 1 face of \\x1b[2Jmallory"),
            (["forget", "alice"], 0, "", "forgot 3 faces of alice"),
            (["forget", "alice"], 1, "", "/delete_embeddings: the service refused"),
            (["people"], 0, "carol\t1\n", "1 person"),
            (["rename", "carol"], 2, "", "usage: vistrel-photos rename OLD NEW"),
        ]
        for args, status, out, err_part in steps:
            with self.subTest(args=args):
                code, got_out, err = run_client(*args, url)
                self.assertEqual((code, got_out), (status, out), err)
                self.assertIn(err_part, err)
                self.assertNotIn("    at ", err)
        self.assertEqual(self.svc.call("/count_embeddings", {})["entries"], 2)
        self.assertEqual(self.svc.call("/get_embedding", {"index": 1})["meta"], "carol")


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


class LargePhotoTest(unittest.TestCase):
    """Photos of any shape up to 200 megapixels are read, shrunk while they are decoded,
    their boxes in their own pixels; larger ones are refused from their header, however
    small their files."""

    def test_large_photos_are_read_shrunk_and_larger_ones_refused(self):
        # The detector pads a photo to a square of its longer side: a 12000x20 PNG of
        # 820 bytes once took the client to 3.4 GB and killed it.
        shaped = {"wide.png": (12000, 20), "tall.png": (20, 12000), "wide.jpg": (12000, 16), "edge.png": (4097, 10)}
        with open(ONE_FACE, "rb") as f:
            face = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name, (width, height) in shaped.items():
                paths.append(os.path.join(tmp, name))
                if name.endswith(".jpg"):
                    blank_jpeg(paths[-1], width, height)
                else:
                    with open(paths[-1], "wb") as f:
                        f.write(png(width, height, (128, 128, 128)))
            # Declared sides over a small photo's data: refused before a pixel is decoded.
            refused = {os.path.join(tmp, "huge.jpg"): jpeg_declaring(face, 20000, 20000),
                       os.path.join(tmp, "huge.png"): _png(30000, 10000, 0, zlib.compress(b"\0" * 100))}
            for path, data in refused.items():
                with open(path, "wb") as f:
                    f.write(data)
            # A camera's 8000x6000, made by ImageMagick from the one-face photo.
            camera = os.path.join(tmp, "camera.jpg")
            subprocess.run(["convert", ONE_FACE, "-resize", "8000x6000!", "-quality", "90", camera], check=True)
            code, out, err, peak_mb = run_measured("describe", *paths, *refused, camera, ONE_FACE,
                                                   env={"VISTREL_PHOTOS_THREADS": "2"})
            original = subprocess.run(["identify", "-format", "%w %h", ONE_FACE], capture_output=True,
                                      text=True, check=True).stdout.split()
        self.assertEqual(code, 1, err)
        self.assertNotIn("    at ", err)
        self.assertIn("huge.jpg: 20000x20000 pixels; photos may have at most 200 megapixels", err)
        self.assertIn("huge.png: 30000x10000 pixels; photos may have at most 200 megapixels", err)
        self.assertEqual(len(err.splitlines()), len(refused), err)
        faces = json.loads(out)
        self.assertEqual([f["photo"] for f in faces], [camera, ONE_FACE])
        # The enlarged photo's face is where the original's is, times the enlargement.
        scale = (8000 / int(original[0]), 6000 / int(original[1]))
        big, small = faces[0]["box"], faces[1]["box"]
        for side, i in (("x", 0), ("y", 1), ("width", 0), ("height", 1)):
            self.assertAlmostEqual(big[side] / scale[i], small[side], delta=0.05 * small["width"], msg=side)
        # The 8000x6000 photo is decoded at 4000x3000, never whole (144 MB of RGB).
        self.assertLess(peak_mb, 700, "peak %.0f MB" % peak_mb)


class ClosedOutputTest(harness.ServiceTestCase):
    """A reader that stops early (`identify ... | head -3`) ends the command quietly."""

    def test_a_closed_pipe_ends_it_without_a_trace(self):
        # identify prints each photo's faces as it is done: the second photo's meet the closed end.
        proc = subprocess.Popen([CLIENT, "identify", "--url=http://127.0.0.1:%d" % self.svc.port, *[COLLAGE] * 4],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={**os.environ, "VISTREL_PHOTOS_THREADS": "2"})
        self.assertTrue(proc.stdout.readline().startswith(COLLAGE.encode()))
        proc.stdout.close()
        err = proc.stderr.read().decode()
        self.assertEqual(proc.wait(timeout=120), 141, err)
        self.assertNotIn("    at ", err)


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
            self.assertEqual(set(face), {"photo", "box", "score", "quality", "descriptor"})
            self.assertEqual(set(face["quality"]), {"frontal", "sharpness"})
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
