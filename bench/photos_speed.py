#!/usr/bin/env python3
"""Seconds per photo of `vistrel-photos identify`, wall clock and CPU (user + system
of the client and its workers), on dlib's collage (one photo, 23 faces) and on a
folder of 30 photos made from the other test photos.

    bench/photos_speed.py [--reps N] CLIENT_DIR [[LABEL=]OTHER_CLIENT_DIR...]

With other clients (for example checkouts of older clients/photos, each with a
node_modules of its own or linked; one without a label is "old"), each workload
is run by each client in turn, the order alternating from one repetition to the
next, so that all see the same load on a shared machine. The new client is also run with VISTREL_PHOTOS_THREADS=1
(no workers), to tell what its single-thread speed gives from what its
workers give. The service is the build's (VISTREL_BIN, else build/vistrel),
started on a free loopback port; each face costs one search of a nearly empty store.
Every run's face count is checked against the others'.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))
import harness  # noqa: E402

os.environ.setdefault("VISTREL_BIN", os.path.join(HERE, os.pardir, "build", "vistrel"))

FACES = "/usr/share/doc/libdlib19.1/examples/faces"
COLLAGE = os.path.join(FACES, "bald_guys.jpg")
FOLDER_SIZE = 30


def make_folder(folder):
    """FOLDER_SIZE copies of the test photos other than the collage, each with a
    comment segment of its own after the start marker: the same pixels, different
    bytes (a scan would otherwise detect identical photos once)."""
    sources = sorted(os.path.join(FACES, f) for f in os.listdir(FACES)
                     if f.endswith(".jpg") and f != os.path.basename(COLLAGE))
    for i in range(FOLDER_SIZE):
        with open(sources[i % len(sources)], "rb") as f:
            data = f.read()
        comment = ("copy %d" % i).encode()
        segment = b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment
        with open(os.path.join(folder, "photo%02d.jpg" % i), "wb") as f:
            f.write(data[:2] + segment + data[2:])


def identify(client, url, photos, env):
    """(wall seconds, CPU seconds, faces) of one identify run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    done = subprocess.run([os.path.join(client, "vistrel-photos"), "identify", "--url", url, *photos],
                          capture_output=True, text=True, env=env)
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (client, done.returncode, done.stderr))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, len(done.stdout.splitlines())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("clients", nargs="+", metavar="CLIENT_DIR")
    args = parser.parse_args()
    new = os.path.abspath(args.clients[0])
    others = [other.split("=", 1) if "=" in other else ("old", other) for other in args.clients[1:]]
    if len({label for label, _ in others}) != len(others) or "new" in {label for label, _ in others}:
        parser.error("each other client needs a label of its own (LABEL=DIR)")
    runs = [(label, os.path.abspath(folder), {}) for label, folder in others]
    runs += [("new", new, {}), ("new, 1 thread", new, {"VISTREL_PHOTOS_THREADS": "1"})]

    folder = tempfile.mkdtemp(prefix="photos-speed-")
    try:
        make_folder(folder)
        workloads = [("collage", [COLLAGE]),
                     ("folder of %d" % FOLDER_SIZE, sorted(os.path.join(folder, f) for f in os.listdir(folder)))]
        figures = {}
        faces = {}
        with harness.Service() as service:
            url = "http://127.0.0.1:%d" % service.port
            for rep in range(args.reps):
                order = runs if rep % 2 == 0 else runs[::-1]
                for workload, photos in workloads:
                    for label, client, extra in order:
                        env = dict(os.environ, **extra)
                        wall, cpu, found = identify(client, url, photos, env)
                        figures.setdefault((workload, label), []).append((wall / len(photos), cpu / len(photos)))
                        faces.setdefault(workload, set()).add(found)
                        print("rep %d  %-14s %-15s wall %6.3f s/photo  cpu %6.3f s/photo  (%d faces)"
                              % (rep + 1, workload, label, wall / len(photos), cpu / len(photos), found),
                              file=sys.stderr, flush=True)
        for workload, counts in faces.items():
            if len(counts) != 1:
                raise SystemExit("%s: the runs found different numbers of faces: %s" % (workload, sorted(counts)))

        print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())
        print("| workload | client | wall s/photo: median of %d (range) | CPU s/photo: median (range) |" % args.reps)
        print("|---|---|---|---|")
        for (workload, label), values in figures.items():
            walls, cpus = [v[0] for v in values], [v[1] for v in values]
            print("| %s | %s | %.3f (%.3f-%.3f) | %.3f (%.3f-%.3f) |"
                  % (workload, label, statistics.median(walls), min(walls), max(walls),
                     statistics.median(cpus), min(cpus), max(cpus)))
        for workload, _ in workloads:
            for other, _ in others:
                old = figures[(workload, other)]
                for label in ("new", "new, 1 thread"):
                    mine = figures[(workload, label)]
                    # Per repetition, each run against the other's run of the same repetition.
                    walls = [o[0] / m[0] for o, m in zip(old, mine)]
                    cpus = [o[1] / m[1] for o, m in zip(old, mine)]
                    print("%s, %s against %s: %.2fx faster by the wall clock (%.2f-%.2fx), %.2fx by CPU time (%.2f-%.2fx)"
                          % (workload, label, other, statistics.median(walls), min(walls), max(walls),
                             statistics.median(cpus), min(cpus), max(cpus)))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
