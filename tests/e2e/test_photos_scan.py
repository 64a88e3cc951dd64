"""vistrel-photos scan, groups and name with the real model and the real service:
a folder made in the test (copies, a photo turned by EXIF, a non-image, a PNG
bomb, a symbolic link loop and one out of the folder), the cache re-used, and the
four men of the collage grouped and named once each.

Like test_photos.py this exercises the client, so sanitizer builds skip it.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
from photos_client import (CLIENT, CLIENT_DIR, COLLAGE, COLLAGE_PHOTOS, GROUPS, NOT_DETECTED, ONE_FACE,
                           DECLINED, check_client, collage_groups, face_lines, inside, png_bomb, run_client)
from test_photos import TURN_LEFT_JS, with_exif_orientation


def setUpModule():
    check_client()


def summary(out):
    """scan's line as (done, photos, read, detected, faces, failed)."""
    match = re.match(r"(\d+) of (\d+) photos?: (\d+) read, (\d+) detected .*?, (\d+) faces?, (\d+) failed; cache ",
                     out)
    if not match:
        raise AssertionError("not scan's summary: %r" % out)
    return tuple(int(v) for v in match.groups())


class ScanGroupNameTest(unittest.TestCase):
    def test_scan_twice_then_group_and_name_the_collage(self):
        with tempfile.TemporaryDirectory() as tmp, harness.Service() as svc:
            folder = os.path.join(tmp, "photos")
            os.makedirs(os.path.join(folder, "sub"))
            shutil.copy(COLLAGE, os.path.join(folder, "collage.jpg"))
            shutil.copy(COLLAGE, os.path.join(folder, "sub", "COPY.JPEG"))  # identical, another case
            shutil.copy(GROUPS[0], os.path.join(folder, "sub", "group.jpg"))
            sideways = os.path.join(tmp, "sideways.jpg")
            subprocess.run(["node", "-e", TURN_LEFT_JS, CLIENT_DIR, ONE_FACE, sideways], check=True)
            with open(sideways, "rb") as src, open(os.path.join(folder, "turned.jpg"), "wb") as f:
                f.write(with_exif_orientation(src.read(), 6))
            with open(os.path.join(folder, "notes.png"), "w") as f:
                f.write("not a photo\n")
            with open(os.path.join(folder, "bomb.png"), "wb") as f:
                f.write(png_bomb(64))
            with open(os.path.join(folder, "README"), "w") as f:
                f.write("not a photo, and not named like one\n")
            os.symlink("..", os.path.join(folder, "sub", "loop"))
            os.symlink("self.jpg", os.path.join(folder, "self.jpg"))
            os.symlink(ONE_FACE, os.path.join(folder, "outside.jpg"))
            cache = os.path.join(tmp, "faces.json")
            url = "--url=http://127.0.0.1:%d" % svc.port

            code, out, err = run_client("scan", "--cache", cache, folder)
            self.assertEqual(code, 1, err)
            # 6 photos by name (the loop not followed, the outside link skipped): the
            # collage, its copy, the group, the turned one, the non-image and the bomb.
            collage_faces = 24
            first = summary(out)
            self.assertEqual(first[:4] + (first[5],), (6, 6, 6, 3, 2))
            for message in ("self.jpg: cannot read the file (ELOOP)", "outside.jpg: a link out of the folders",
                            "notes.png: not a JPEG or PNG image", "bomb.png: its image data inflates"):
                self.assertIn(message, err)
            self.assertNotIn("    at ", err)
            with open(cache) as f:
                kept = json.load(f)
            turned = kept["photos"][os.path.join(os.path.realpath(folder), "turned.jpg")]
            self.assertEqual(len(kept["faces"][turned["hash"]]), 1)
            self.assertTrue(kept["faces"][turned["hash"]][0]["thumb"].startswith("data:image/jpeg;base64,"))

            # Again, with the turned photo changed in place at the same size (turned the
            # other way, as an editor rewriting its EXIF does): the two that failed and
            # the changed one are read, only the changed one is detected.
            turned_path = os.path.join(folder, "turned.jpg")
            with open(sideways, "rb") as src:
                changed = with_exif_orientation(src.read(), 8)
            self.assertEqual(len(changed), os.path.getsize(turned_path))
            before = os.stat(turned_path)
            with open(turned_path, "r+b") as f:
                f.write(changed)
            os.utime(turned_path, ns=(before.st_atime_ns, before.st_mtime_ns + 2_000_000_000))
            code, out, err = run_client("scan", "--cache", cache, folder)
            self.assertEqual(code, 1, err)
            again = summary(out)
            self.assertEqual(again[:4] + (again[5],), (6, 6, 3, 1, 2))
            with open(cache) as f:
                kept = json.load(f)
            turned_entry = kept["photos"][os.path.join(os.path.realpath(folder), "turned.jpg")]
            self.assertEqual(turned_entry["hash"], hashlib.sha256(changed).hexdigest())
            self.assertEqual(again[4], first[4] - 1 + len(kept["faces"][turned_entry["hash"]]))

            code, out, err = run_client("groups", "--cache", cache, url)
            self.assertEqual(code, 0, err)
            lines = [line.split("\t") for line in out.splitlines()]
            self.assertEqual([int(line[0]) for line in lines], list(range(1, len(lines) + 1)))
            self.assertEqual([line[2] for line in lines], ["unknown"] * len(lines))

            # Each man's faces in the collage form one group, which holds nobody else.
            group_of = collage_groups(cache)
            self.assertEqual(sorted(group_of.values()), sorted(COLLAGE_PHOTOS))
            # Every face once: the copy's faces are the collage's; faces under 50 pixels
            # (the group photo's, far off) are too blurred to compare and stay alone.
            with open(cache) as f:
                kept = json.load(f)
            self.assertEqual(sum(len(g["faces"]) for g in kept["groups"]), again[4] - collage_faces)
            side = {"%s/%d" % (h, i): min(face["box"]["width"], face["box"]["height"])
                    for h, faces in kept["faces"].items() for i, face in enumerate(faces)}
            small = [key for key in side if side[key] < 50]
            self.assertTrue(small)
            self.assertTrue(all(len(g["faces"]) == 1 for g in kept["groups"] if set(g["faces"]) & set(small)))

            for number, man in group_of.items():
                code, _, err = run_client("name", "--cache", cache, url, number, man)
                self.assertEqual(code, 0, err)
                self.assertRegex(err, r"group %d \(\d+ faces\) is %s: [123] faces? of it enrolled" % (number, man))
            self.assertLessEqual(svc.call("/count_embeddings", {})["entries"], 1 + 3 * 4)
            code, out, err = run_client("groups", "--cache", cache, url)
            self.assertEqual(sorted(line.split("\t")[2] for line in out.splitlines()
                                    if line.split("\t")[0] in map(str, group_of)), sorted(COLLAGE_PHOTOS))

            # A name in use is refused without --merge; naming a named group renames its man.
            (a, man_a), (b, man_b) = sorted(group_of.items())[:2]
            entries = svc.call("/count_embeddings", {})["entries"]
            code, _, err = run_client("name", "--cache", cache, url, b, man_a)
            self.assertEqual(code, 2, err)
            self.assertIn("%s is someone already" % man_a, err)
            self.assertIn("give --merge", err)
            self.assertEqual(svc.call("/count_embeddings", {})["entries"], entries)
            code, _, err = run_client("name", "--cache", cache, url, a, "Alan Smyth")
            self.assertEqual(code, 0, err)
            self.assertRegex(err, r"group %d \(\d+ faces\) is Alan Smyth: [123] faces? renamed" % a)
            people = {m["meta"]: m["entries"] for m in svc.call("/list_metas", {})["metas"]}
            self.assertNotIn(man_a, people)
            code, out, err = run_client("groups", "--cache", cache, url)
            shown = {int(line.split("\t")[0]): line.split("\t")[2] for line in out.splitlines()}
            self.assertEqual((shown[a], shown[b]), ("Alan Smyth", man_b))
            code, _, err = run_client("name", "--cache", cache, url, a, man_a)
            self.assertEqual(code, 0, err)

            # Named once per man, every face of them in the collage carries his name.
            code, out, err = run_client("identify", url, os.path.join(folder, "collage.jpg"))
            self.assertEqual(code, 0, err)
            named = 0
            unjudged = [p for p, label in DECLINED.items() if label == "too small/blurred to name"]
            for _, box, name, _ in face_lines(out):
                owner = [man for man, points in COLLAGE_PHOTOS.items() for p in points if inside(p, box)]
                if name == "too small/blurred to name":
                    self.assertTrue(any(inside(p, box) for p in unjudged), box)
                    continue
                self.assertEqual([name], owner, box)
                named += 1
            every_photo = sum(len(points) for points in COLLAGE_PHOTOS.values())
            self.assertEqual(named, every_photo - len(NOT_DETECTED) - len(unjudged))

    def test_interrupted_scan_keeps_a_usable_cache(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "photos")
            os.mkdir(folder)
            with open(GROUPS[0], "rb") as f:
                photo = f.read()
            for i in range(10):  # ten different files: each is detected
                with open(os.path.join(folder, "p%d.jpg" % i), "wb") as f:
                    f.write(photo + bytes([i]))
            cache = os.path.join(tmp, "faces.json")
            proc = subprocess.Popen([CLIENT, "scan", "--cache", cache, folder], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            # The scan says it has begun once Ctrl-C is handled; loading the
            # network and ten detections take longer than the signal takes
            # to arrive, so it comes while the network loads or a photo is done.
            began = proc.stderr.readline()
            self.assertIn("Ctrl-C stops the scan and keeps what was scanned", began)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=300)
            self.assertEqual(proc.returncode, 130, err)
            self.assertIn("interrupted: what was scanned is kept in the cache", err)
            done = summary(out)[0]
            self.assertLess(done, 10)
            code, out, err = run_client("scan", "--cache", cache, folder)
            self.assertEqual(code, 0, err)
            self.assertEqual(summary(out)[:3], (10, 10, 10 - done))

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                (["scan", "--cache", os.path.join(tmp, "c.json")], 2, "scan needs at least one folder"),
                (["groups", "--cache", os.path.join(tmp, "none.json")], 2, "the cache holds no face"),
                (["name", "--cache", os.path.join(tmp, "none.json"), "1", "x"], 2, "no groups yet"),
                (["name", "--cache", os.path.join(tmp, "none.json"), "1", "a\u200bb"], 2, "NAME: a name may not"),
                (["groups", "--min-faces", "1", "--cache", os.path.join(tmp, "none.json")], 2,
                 "--min-faces wants a whole number of 2 or more"),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    code, out, err = run_client(*args)
                    self.assertEqual(code, status, err)
                    self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
