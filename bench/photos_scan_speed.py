#!/usr/bin/env python3
"""Seconds per photo of `vistrel-photos scan` on camera-size photos, on a given
number of cores, with the decode's share, against an older client on the photos
that client accepts. Run by hand:

    bench/photos_scan_speed.py [--photos 200] [--cores 2] CLIENT_DIR OLD_CLIENT_DIR

The photos are made here from the project's test photos (Debian's dlib examples,
the dogs left out), each laid on a canvas of its own grey so that every file
differs: PHOTOS camera photos of 6000x4000 pixels (JPEG, quality 90) and the same
photos scaled to 3000x2000 (which a client refusing photos over 4096 pixels a side
accepts). Each scan starts from an empty cache, runs on the first CORES cores
(taskset) with CORES face-finding processes, and is timed on the wall clock and in
CPU (user + system of the client and its workers). The decode's share is the
decoder's time for one photo in one thread (the mean over 20 photos) over the CPU
time per photo of the scan. The two clients' faces are compared photo by photo on
the 3000x2000 photos (faces found, boxes, descriptors), and the camera photos'
faces with those of their 3000x2000 copies.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

FACES = "/usr/share/doc/libdlib19.1/examples/faces"
DECODE_SAMPLE = 20

MAKE_JS = r"""
const path = require('path');
const sharp = require(require.resolve('sharp', { paths: [process.argv[1]] }));
const [sources, count, out] = [JSON.parse(process.argv[2]), Number(process.argv[3]), process.argv[4]];
(async () => {
  for (let i = 0; i < count; i++) {
    const grey = 60 + (i % 120);
    const name = `photo${String(i).padStart(3, '0')}.jpg`;
    for (const [folder, width, height] of [['camera', 6000, 4000], ['small', 3000, 2000]]) {
      await sharp(sources[i % sources.length])
        .resize(width, height, { fit: 'contain', background: { r: grey, g: grey, b: grey } })
        .jpeg({ quality: 90 })
        .toFile(path.join(out, folder, name));
    }
  }
})().catch((err) => { console.error(err); process.exit(1); });
"""

# Milliseconds the client's decoder takes per photo in one thread: it returns its
# pixels directly (an older client) or resolves to them.
DECODE_JS = r"""
const fs = require('fs');
const path = require('path');
const client = process.argv[1];
try {
  require(require.resolve('sharp', { paths: [client] })).concurrency(1);
} catch {
  // a client without it decodes in JavaScript, in this thread anyway
}
const { decodePhoto } = require(path.join(client, 'src', 'image'));
(async () => {
  const files = JSON.parse(process.argv[2]);
  const bytes = files.map((file) => fs.readFileSync(file));
  await decodePhoto(files[0], bytes[0]); // loads the decoder
  const started = process.hrtime.bigint();
  for (const [i, file] of files.entries()) await decodePhoto(file, bytes[i]);
  console.log(Number(process.hrtime.bigint() - started) / 1e6 / files.length);
})().catch((err) => { console.error(err); process.exit(1); });
"""


def scan(client, folder, cores, cache):
    """(wall seconds, CPU seconds) of a scan of folder into a new cache."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    done = subprocess.run(["taskset", "-c", "0-%d" % (cores - 1), os.path.join(client, "vistrel-photos"), "scan",
                           "--cache", cache, folder], capture_output=True, text=True,
                          env={**os.environ, "VISTREL_PHOTOS_THREADS": str(cores)})
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit("scan failed: %s%s" % (done.stdout, done.stderr))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def decode_ms(client, files, cores):
    done = subprocess.run(["taskset", "-c", "0-%d" % (cores - 1), "node", "-e", DECODE_JS, client, json.dumps(files)],
                          capture_output=True, text=True, check=True)
    return float(done.stdout)


def faces_by_photo(cache):
    with open(cache) as f:
        kept = json.load(f)
    return {os.path.basename(photo): kept["faces"][entry["hash"]] for photo, entry in kept["photos"].items()}


def compare(a, b, scale=1.0):
    """(photos whose face counts differ, faces matched, the largest and mean squared
    distance between matched descriptors, the largest box difference in pixels of a):
    each face of a matched to the face of b whose box centre (times scale) is nearest."""
    counts_differ, squared, box_off = 0, [], 0.0
    for photo, faces in a.items():
        others = b.get(photo, [])
        if len(faces) != len(others):
            counts_differ += 1
        for face in faces:
            if not others:
                break
            centre = lambda f, k: ((f["box"]["x"] + f["box"]["width"] / 2) * k, (f["box"]["y"] + f["box"]["height"] / 2) * k)
            cx, cy = centre(face, 1)
            best = min(others, key=lambda o: (centre(o, scale)[0] - cx) ** 2 + (centre(o, scale)[1] - cy) ** 2)
            squared.append(sum((p - q) ** 2 for p, q in zip(face["descriptor"], best["descriptor"])))
            box_off = max(box_off, max(abs(face["box"][k] - best["box"][k] * scale) for k in ("x", "y", "width", "height")))
    mean = sum(squared) / len(squared) if squared else 0.0
    return counts_differ, len(squared), max(squared, default=0.0), mean, box_off


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--photos", type=int, default=200)
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("client")
    parser.add_argument("old_client")
    args = parser.parse_args()
    args.client, args.old_client = os.path.abspath(args.client), os.path.abspath(args.old_client)
    sources = sorted(os.path.join(FACES, f) for f in os.listdir(FACES) if f.endswith(".jpg") and f != "dogs.jpg")
    with tempfile.TemporaryDirectory() as tmp:
        for folder in ("camera", "small"):
            os.mkdir(os.path.join(tmp, folder))
        subprocess.run(["node", "-e", MAKE_JS, args.client, json.dumps(sources), str(args.photos), tmp], check=True)
        small = os.path.join(tmp, "small")
        camera = os.path.join(tmp, "camera")
        runs = [("old client, 3000x2000", args.old_client, small), ("new client, 3000x2000", args.client, small),
                ("new client, 6000x4000", args.client, camera)]
        results = {}
        for label, client, folder in runs:
            cache = os.path.join(tmp, label.replace(" ", "_").replace(",", "") + ".json")
            wall, cpu = scan(client, folder, args.cores, cache)
            sample = sorted(os.path.join(folder, f) for f in os.listdir(folder))[:DECODE_SAMPLE]
            decode = decode_ms(client, sample, args.cores)
            results[label] = faces_by_photo(cache)
            per_photo_cpu = cpu / args.photos * 1000
            print("%-22s %6.3f s/photo (wall, %d cores), %5.0f ms CPU/photo; decode %5.0f ms/photo (%2.0f%% of the CPU)"
                  % (label, wall / args.photos, args.cores, per_photo_cpu, decode, 100 * decode / per_photo_cpu))
        old, new, big = (results[label] for label, _, _ in runs)
        print("faces found: old %d, new %d, new at 6000x4000 %d" % tuple(sum(map(len, r.values())) for r in (old, new, big)))
        print("old vs new at 3000x2000: %d photos with other counts; %d faces matched, squared descriptor distance "
              "max %.4f mean %.5f; boxes within %.0f px" % compare(old, new))
        print("new at 6000x4000 vs its 3000x2000 copies: %d photos with other counts; %d faces matched, squared "
              "distance max %.4f mean %.5f; boxes within %.0f px (at 6000x4000)" % compare(big, new, 2.0))


if __name__ == "__main__":
    main()
