"""vistrel-photos with the real face model against the real service: four men
enrolled from the collage, then every photo of them named and no stranger.

These tests exercise the client and the model rather than the service's memory
handling, so sanitizer builds skip them.
"""

import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import harness
from photos_client import (COLLAGE, COLLAGE_PHOTOS, DECLINED, ENROLLED, GROUPS, MARGIN, MAX_DISTANCE,
                           NOT_DETECTED, check_client, face_lines, inside, label_parts, run_client)


def setUpModule():
    check_client()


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
        faces = face_lines(out, full=True)

        found = set()
        declined = {}
        verdicts = set()
        for photo, box, name, distance, verdict, runner_up in faces:
            self.assertEqual(photo, COLLAGE)
            owners = [(man, point) for man, points in COLLAGE_PHOTOS.items()
                      for point in points if inside(point, box)]
            self.assertEqual(len(owners), 1, "face %s lies on %s" % (box, owners))
            man, point = owners[0]
            # The runner-up is the next man, never another entry of the nearest one.
            self.assertNotEqual(runner_up[0], man)
            if point in DECLINED:
                declined[point] = name
                continue
            self.assertEqual(name, man, "the photo at %s, %s at %.3f" % (point, name, distance))
            self.assertLessEqual(distance, MAX_DISTANCE)
            self.assertGreaterEqual(runner_up[1] - distance, MARGIN)
            verdicts.add(verdict)
            found.add(point)
        every_photo = {p for points in COLLAGE_PHOTOS.values() for p in points}
        self.assertEqual(every_photo - found, NOT_DETECTED | set(DECLINED))
        self.assertEqual(declined, DECLINED)
        self.assertEqual(verdicts, {"sure", "likely"})

        # The picture: the photo itself and one labelled box per face.
        ns = {"svg": "http://www.w3.org/2000/svg"}
        images = svg.findall(".//svg:image", ns)
        self.assertEqual(len(images), 1)
        self.assertTrue(images[0].get("href").startswith("data:image/jpeg;base64,"))
        labels = sorted(repr(label_parts(t.text)) for t in svg.findall(".//svg:text", ns))
        self.assertEqual(labels, sorted(repr((None, name, None) if verdict in ("unknown", "unjudged")
                                            else (name, verdict, round(d, 2))) for _, _, name, d, verdict, _ in faces))
        # Each label's backdrop is coloured by its verdict.
        backdrops = sorted(r.get("class") for r in svg.findall(".//svg:rect[@class]", ns))
        self.assertEqual(backdrops, sorted(verdict for *_, verdict, _ in faces))
        boxes = {tuple(int(r.get(k)) for k in ("x", "y", "width", "height"))
                 for r in svg.findall(".//svg:rect[@fill='none']", ns)}
        self.assertEqual(boxes, {face[1] for face in faces})

    def test_strangers_in_group_photos(self):
        code, out, err = run_client("identify", self.url, *GROUPS)
        self.assertEqual(code, 0, err)
        faces = face_lines(out)
        for photo in GROUPS:
            self.assertGreaterEqual(sum(1 for f in faces if f[0] == photo), 2, photo)
        named = [f for f in faces if f[2] not in ("unknown", "too small/blurred to name")]
        closest = min(f[3] for f in faces)
        print("\n%d of %d faces in %d group photos named (within %.2f); closest %.4f"
              % (len(named), len(faces), len(GROUPS), MAX_DISTANCE, closest), file=sys.stderr)
        self.assertEqual(named, [])


if __name__ == "__main__":
    unittest.main()
