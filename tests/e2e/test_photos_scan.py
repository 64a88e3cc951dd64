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
import time
import unittest

import harness
from photos_client import (CLIENT, CLIENT_DIR, COLLAGE, COLLAGE_PHOTOS, DECLINED, GROUPS, NOT_DETECTED, ONE_FACE,
                           TWO_FACES, check_client, collage_groups, face_lines, inside, png_bomb, run_client, run_measured)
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
                            "notes.png: not a photo of a kind this program reads", "bomb.png: its image data inflates"):
                self.assertIn(message, err)
            self.assertNotIn("    at ", err)
            with open(cache) as f:
                kept = json.load(f)
            turned = kept["photos"][os.path.join(os.path.realpath(folder), "turned.jpg")]
            self.assertEqual(len(kept["faces"][turned["hash"]]), 1)
            self.assertTrue(kept["faces"][turned["hash"]][0]["thumb"].startswith("data:image/jpeg;base64,"))

            # Again, with the turned photo changed in place at the same size (turned the
            # other way, as an editor rewriting its EXIF does): the changed one is read and
            # detected; the two that failed, unchanged, are reported again, unread.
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
            self.assertEqual(again[:4] + (again[5],), (6, 6, 1, 1, 2))
            for message in ("notes.png: not a photo of a kind this program reads", "bomb.png: its image data inflates"):
                self.assertIn(message, err)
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

    def test_every_kind_of_photo_a_family_has_is_read(self):
        # The one-face photo as each kind ImageMagick and libheif's encoder write, a
        # camera's 8000x6000, a JPEG cut short and a file that is no photo.
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "photos")
            os.makedirs(os.path.join(folder, "phone"))
            kinds = ["jpg", "png", "webp", "gif", "tiff", "avif"]
            for kind in kinds:
                subprocess.run(["convert", ONE_FACE, os.path.join(folder, "face." + kind)], check=True)
            heic = os.path.join(folder, "phone", "IMG_0001.HEIC")
            subprocess.run(["heif-enc", "-q", "80", ONE_FACE, "-o", heic], check=True, capture_output=True)
            camera = os.path.join(folder, "camera.jpg")
            subprocess.run(["convert", ONE_FACE, "-resize", "8000x6000!", camera], check=True)
            with open(TWO_FACES, "rb") as src, open(os.path.join(folder, "cut.jpg"), "wb") as f:
                f.write(src.read()[:3000])
            with open(os.path.join(folder, "phone", "IMG_0002.HEIC"), "w") as f:
                f.write("not a photo\n")
            cache = os.path.join(tmp, "faces.json")
            code, out, err = run_client("scan", "--cache", cache, folder)
            self.assertEqual(code, 1, err)
            # Every file read; all but the one that is no photo detected; one face in each
            # of the eight made from the one-face photo, none in what is left of the cut one.
            self.assertEqual(summary(out), (10, 10, 10, 9, 8, 1), out + err)
            reported = [line for line in err.splitlines() if not line.startswith("scanning ")]
            self.assertEqual(reported, [os.path.join(os.path.realpath(folder), "phone", "IMG_0002.HEIC") +
                                        ": not a photo of a kind this program reads (JPEG, PNG, WebP, GIF, TIFF, "
                                        "HEIC or AVIF)"])
            with open(cache) as f:
                kept = json.load(f)
            real = os.path.realpath(folder)
            boxes = {os.path.relpath(photo, real): [face["box"] for face in kept["faces"][entry["hash"]]]
                     for photo, entry in kept["photos"].items() if entry["hash"] is not None}
            self.assertEqual(boxes["cut.jpg"], [])
            # The same face, in the camera photo at the camera's size.
            reference = boxes["face.png"][0]
            for photo in ["face." + kind for kind in kinds] + ["phone/IMG_0001.HEIC"]:
                self.assertEqual(len(boxes[photo]), 1, photo)
                self.assertAlmostEqual(boxes[photo][0]["x"], reference["x"], delta=4, msg=photo)
            self.assertGreater(boxes["camera.jpg"][0]["width"], 4 * reference["width"])

            # Again with nothing new: nothing is read, the refusal is reported again, and no
            # face-finding process is started (one with its model takes over 200 MB; this
            # process alone about 60).
            code, out, err, peak_mb = run_measured("scan", "--cache", cache, folder)
            self.assertEqual(code, 1, err)
            self.assertEqual(summary(out), (10, 10, 0, 0, 8, 1), out + err)
            self.assertIn("IMG_0002.HEIC: not a photo of a kind this program reads", err)
            self.assertLess(peak_mb, 150, "peak %.0f MB" % peak_mb)

    def test_watch_scans_what_is_added_and_changed(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "photos")
            os.mkdir(folder)
            shutil.copy(ONE_FACE, os.path.join(folder, "first.jpg"))
            cache = os.path.join(tmp, "faces.json")
            proc = subprocess.Popen([CLIENT, "scan", "--watch", "--cache", cache, folder], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, start_new_session=True)
            self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
            self.assertEqual(summary(proc.stdout.readline())[:5], (1, 1, 1, 1, 1))
            # A file that is no photo (as a cache kept under the folders is) wakes nothing:
            # the next scan is the one of the folder moved in after it.
            with open(os.path.join(folder, "notes.json"), "w") as f:
                f.write("{}\n")
            time.sleep(3)
            # A folder of a photo moved in after the watch began, then a photo changed:
            # each is scanned, and only it is detected.
            os.mkdir(os.path.join(tmp, "2027"))
            shutil.copy(GROUPS[0], os.path.join(tmp, "2027", "party.jpg"))
            os.rename(os.path.join(tmp, "2027"), os.path.join(folder, "2027"))
            added = summary(proc.stdout.readline())
            self.assertEqual(added[:4], (2, 2, 1, 1))
            with open(os.path.join(folder, "first.jpg"), "ab") as f:
                f.write(b"\0")
            changed = summary(proc.stdout.readline())
            self.assertEqual(changed[:4], (2, 2, 1, 1))
            with open(cache) as f:
                kept = json.load(f)
            self.assertEqual(sorted(os.path.relpath(p, os.path.realpath(folder)) for p in kept["photos"]),
                             ["2027/party.jpg", "first.jpg"])
            # Ctrl-C while it waits ends it at once, with status 0.
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0, err)
            self.assertNotIn("    at ", err)

    def test_export_writes_face_regions_exiftool_reads(self):
        with tempfile.TemporaryDirectory() as tmp, harness.Service() as svc:
            folder = os.path.join(tmp, "photos")
            os.makedirs(os.path.join(folder, "sub"))
            shutil.copy(COLLAGE, os.path.join(folder, "collage.jpg"))
            shutil.copy(COLLAGE, os.path.join(folder, "sub", "copy.jpg"))
            shutil.copy(COLLAGE, os.path.join(folder, "theirs.jpg"))
            theirs = os.path.join(folder, "theirs.jpg.xmp")
            with open(theirs, "w") as f:
                f.write("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n")
            cache = os.path.join(tmp, "faces.json")
            url = "--url=http://127.0.0.1:%d" % svc.port
            for args in (["scan", "--cache", cache, folder], ["groups", "--cache", cache, url]):
                code, _, err = run_client(*args)
                self.assertEqual(code, 0, err)
            named = dict(sorted(collage_groups(cache).items())[:2])
            men = {number: "Zoë \"%s\" <O'Brien>" % man for number, man in named.items()}
            for number, name in men.items():
                code, _, err = run_client("name", "--cache", cache, url, number, name)
                self.assertEqual(code, 0, err)
            code, out, err = run_client("export", "--cache", cache, url)
            self.assertEqual(code, 1, err)
            self.assertEqual(out, "2 sidecars written, 0 removed, 1 not written\n")
            self.assertEqual(err, "%s: another application's sidecar; left as it is\n" % os.path.realpath(theirs))
            with open(theirs) as f:
                self.assertEqual(f.read(), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n")
            with open(COLLAGE, "rb") as f, open(os.path.join(folder, "collage.jpg"), "rb") as g:
                self.assertEqual(f.read(), g.read())  # the photo itself untouched
            real = os.path.realpath(folder)
            expected = {}  # name: the boxes `photos` lists in collage.jpg
            for name in men.values():
                code, out, err = run_client("photos", "--cache", cache, url, name)
                self.assertEqual(code, 0, err)
                expected[name] = sorted(tuple(map(int, line.split("\t")[1].split(","))) for line in out.splitlines()
                                        if line.startswith(os.path.join(real, "collage.jpg") + "\t"))
            width, height = map(int, subprocess.run(["identify", "-format", "%w %h", COLLAGE], capture_output=True,
                                                    text=True, check=True).stdout.split())
            for sidecar in ("collage.jpg.xmp", "sub/copy.jpg.xmp"):
                done = subprocess.run(["exiftool", "-j", "-struct", "-XMP:RegionInfo", os.path.join(folder, sidecar)],
                                      capture_output=True, text=True, check=True)
                info = json.loads(done.stdout)[0]["RegionInfo"]
                self.assertEqual(info["AppliedToDimensions"], {"W": width, "H": height, "Unit": "pixel"})
                read = {}
                for region in info["RegionList"]:
                    self.assertEqual((region["Type"], region["Area"]["Unit"]), ("Face", "normalized"), region)
                    area = region["Area"]
                    box = ((area["X"] - area["W"] / 2) * width, (area["Y"] - area["H"] / 2) * height,
                           area["W"] * width, area["H"] * height)
                    read.setdefault(region["Name"], []).append(tuple(round(v) for v in box))
                self.assertEqual({name: sorted(boxes) for name, boxes in read.items()}, expected, sidecar)

            # Nobody named any more: the sidecars this program wrote are removed, the other kept.
            for name in men.values():
                code, _, err = run_client("forget", url, name)
                self.assertEqual(code, 0, err)
            code, _, err = run_client("groups", "--cache", cache, url)
            self.assertEqual(code, 0, err)
            code, out, err = run_client("export", "--cache", cache, url)
            self.assertEqual((code, out, err), (0, "0 sidecars written, 2 removed, 0 not written\n", ""))
            self.assertEqual(sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, files in os.walk(folder)
                                    for f in files if f.endswith(".xmp")), ["theirs.jpg.xmp"])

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
