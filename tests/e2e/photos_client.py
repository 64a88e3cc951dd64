"""vistrel-photos (clients/photos) and the photos its tests give it: how to
run it, what its output says, and what the collage shows.

The photos are the public-domain examples that Debian's dlib package installs.
"""

import os
import re
import struct
import subprocess
import tempfile
import unittest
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
# The naming rule's defaults (src/naming.js): the nearest person within this squared
# distance, and the next person at least the margin farther.
MAX_DISTANCE = 0.32
MARGIN = 0.08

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
# Photos of the collage whose face is not found: none. The detector scores the
# large frontal photo of bald_B at about 0.2 at the collage's own scale, below its
# threshold of 0.5; it is found at half that size (src/passes.js).
NOT_DETECTED = set()
# Photos of bald_D found but not named: a small face seen from the side (89 pixels,
# below the quality gates), and the full-length wrestler at 0.33 of his enrolled face.
DECLINED = {(1691, 752): "too small/blurred to name", (1510, 1391): "unknown"}


def run_client(*args, timeout=300):
    """Runs vistrel-photos; (returncode, stdout, stderr) as text."""
    done = subprocess.run([CLIENT, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def face_lines(stdout, full=False):
    """identify's lines as (photo, (x, y, width, height), name, distance), the distance
    None for "-"; with full, also the verdict and the runner-up, (name, distance) or None."""
    faces = []
    for line in stdout.splitlines():
        photo, box, name, distance, verdict, runner_up = line.split("\t")
        face = (photo, tuple(int(v) for v in box.split(",")), name, None if distance == "-" else float(distance))
        if full:
            second = None if runner_up == "-" else tuple(runner_up.rsplit(" ", 1))
            face += (verdict, second and (second[0], float(second[1])))
        faces.append(face)
    return faces


def label_parts(label):
    """A face's label (page or SVG) as (name, verdict, distance): ("ann", "sure", 0.1)
    for "ann, sure 0.10", ("ann", "likely", 0.27) for "ann? likely 0.27", else (None,
    the label, None)."""
    match = re.fullmatch(r"(.*)(, sure|\? likely) (\d+\.\d\d)", label, re.S)
    if not match:
        return None, label, None
    return match.group(1), "sure" if match.group(2) == ", sure" else "likely", float(match.group(3))


def inside(point, box):
    x, y, width, height = box
    return x <= point[0] <= x + width and y <= point[1] <= y + height


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _png(width, height, interlace, data):
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, interlace))
            + _chunk(b"IDAT", data) + _chunk(b"IEND", b""))


def png(width, height, rgb):
    """A PNG of one colour."""
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return _png(width, height, 0, zlib.compress(rows))


def png_bomb(mib, interlace=1):
    """A 1x1 PNG whose image data is a valid zlib stream of mib MiB of zeros
    (about 1 KB per MiB). Made from one full-flush block repeated, which
    stands alone in the stream, and the checksum of the whole."""
    zeros = bytes(1 << 20)
    deflate = zlib.compressobj(9)
    first = deflate.compress(zeros) + deflate.flush(zlib.Z_FULL_FLUSH)
    again = deflate.compress(zeros) + deflate.flush(zlib.Z_FULL_FLUSH)
    last = deflate.compress(zeros) + deflate.flush()
    adler = 1
    for _ in range(mib):
        adler = zlib.adler32(zeros, adler)
    return _png(1, 1, interlace, first + again * (mib - 2) + last[:-4] + struct.pack(">I", adler))


def jpeg_declaring(jpeg, width, height):
    """jpeg with its frame header's sides changed, the data left as it was."""
    at = 2
    while jpeg[at + 1] not in (0xC0, 0xC1, 0xC2):
        at += 2 + struct.unpack(">H", jpeg[at + 2:at + 4])[0]
    return jpeg[:at + 5] + struct.pack(">HH", height, width) + jpeg[at + 9:]


def run_measured(*args, env=None):
    """Runs vistrel-photos with env added to this environment; (returncode,
    stdout, stderr, the peak resident size in MB of the largest of its processes:
    the client and the worker processes it waited for)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([CLIENT, *map(str, args)], stdout=out, stderr=err,
                                env={**os.environ, **(env or {})})
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read().decode(), err.read().decode(), usage.ru_maxrss / 1024


def check_client(package=None):
    """Skips a sanitizer build (the client and the model are not our C++ code);
    raises when the client's packages, or the one named, or the photos are
    missing."""
    if harness.sanitized():
        raise unittest.SkipTest("sanitizer build: the photo client's tests run in the release build")
    modules = os.path.join("node_modules", package) if package else "node_modules"
    if not os.path.isdir(os.path.join(CLIENT_DIR, modules)):
        raise RuntimeError("clients/photos has no %s: run `make photos-client`" % modules)
    if not os.path.isfile(COLLAGE):
        raise RuntimeError(FACES + " is missing: install libdlib-dev (scripts/install-deps.sh)")


def collage_groups(cache):
    """The groups of two faces or more kept in a scan's cache file (after
    `groups`) that hold the collage's faces: {group number: the man}; raises
    when a group mixes people or a man is in two such groups (a face near too
    few of its man's stays a group of its own)."""
    import hashlib
    import json
    with open(cache) as f:
        kept = json.load(f)
    with open(COLLAGE, "rb") as f:
        collage_hash = hashlib.sha256(f.read()).hexdigest()
    man_of = {}
    for i, face in enumerate(kept["faces"][collage_hash]):
        box = tuple(face["box"][k] for k in ("x", "y", "width", "height"))
        owners = [man for man, points in COLLAGE_PHOTOS.items() for p in points if inside(p, box)]
        if len(owners) != 1:
            raise AssertionError("the face at %s lies on %s" % (box, owners))
        man_of["%s/%d" % (collage_hash, i)] = owners[0]
    group_of = {}
    for number, group in enumerate(kept["groups"], 1):
        men = {man_of.get(key, "a stranger") for key in group["faces"]}
        if not men & set(COLLAGE_PHOTOS) or len(group["faces"]) == 1:
            continue
        if len(men) != 1:
            raise AssertionError("group %d mixes %s" % (number, men))
        man = men.pop()
        if man in group_of.values():
            raise AssertionError("%s is in two groups" % man)
        group_of[number] = man
    return group_of
