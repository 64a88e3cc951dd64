"""Times the first paint of the photos page (`vistrel-photos serve`) against
stores of different sizes, side by side in one run: how long after the
navigation started the page shows the store's true count in its header and
the first page of names in its People panel.

For each --store BINARY ENTRIES a service is started and filled over HTTP
(the placeholder and ENTRIES - 1 saves in batches, each face tagged with one
of --people names in turn), indexed, and counted; then the page's server is
started for it and bench/photos_page_paint.js loads the page --loads times in
headless chromium, each in a new tab. Each load is checked: the header's
count is the service's, and the People panel lists the service's first tags
with their counts, in its order.

    python3 bench/photos_page_large.py --store build/vistrel 51 \\
        --store build-bench-large/vistrel 1000000

Needs numpy, Node.js, `make photos-client` (puppeteer-core) and Debian's
chromium.
"""

import argparse
import json
import os
import re
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from large_store import BODY_LIMIT, DIM, VALUE_TEXT, Service, batch_bodies, post  # noqa: E402

ROOT = os.path.dirname(HERE)
CLIENT_DIR = os.path.join(ROOT, "clients", "photos")
CLIENT = os.path.join(CLIENT_DIR, "vistrel-photos")
PAINT = os.path.join(HERE, "photos_page_paint.js")
# Rows per save: batch_bodies sizes a body for tags of about ten bytes, the
# names here are longer; fewer rows leave the room they need.
ROWS_PER_SAVE = 7500
FIRST = ["Alan", "Beatriz", "Chen", "Dmitri", "Elif", "Fatima", "Gustav", "Hana", "Ines", "Jonas",
         "Kofi", "Lucia", "Mateo", "Nadia", "Oskar", "Priya", "Quentin", "Rosa", "Sven", "Tomoko",
         "Ulla", "Vikram", "Wanda", "Xavier", "Yusuf", "Zofia", "Amara", "Bruno", "Clara", "Dario",
         "Eva", "Farid", "Greta", "Hugo", "Ivana", "Jamal", "Kirsten", "Leon", "Mirela", "Noor"]
LAST = ["Abbott", "Barros", "Castellano", "Dubois", "Eriksen", "Fonseca", "Gallagher", "Horvath",
        "Ishikawa", "Jovanovic", "Kowalski", "Lindqvist", "Moreau", "Nakamura", "Okafor",
        "Petrov", "Quiroga", "Rasmussen", "Schneider", "Takahashi", "Ulrich", "Varga", "Whitfield",
        "Yilmaz", "Zielinski"]


def names(people):
    """people distinct names, first name and family name."""
    if people > len(FIRST) * len(LAST):
        raise SystemExit("--people is at most %d" % (len(FIRST) * len(LAST)))
    return ["%s %s" % (FIRST[i % len(FIRST)], LAST[i // len(FIRST)]) for i in range(people)]


def fill(service, entries, people, rng):
    """Saves entries - 1 random faces after the placeholder, face i named
    names[(i - 1) % people], in bodies of at most BODY_LIMIT bytes, then
    rebuilds the index; returns the seconds of both."""
    tags = names(people)
    started = time.perf_counter()
    for first in range(1, entries, ROWS_PER_SAVE):
        rows = min(ROWS_PER_SAVE, entries - first)
        codes = rng.integers(0, len(VALUE_TEXT), size=(rows, DIM), dtype=np.int64)
        (body,) = batch_bodies(codes, first)
        # The same body with the names in place of batch_bodies' own tags.
        row_tags = [tags[(first + i - 1) % people] for i in range(rows)]
        body = body[:body.rindex(b',"metas":')] + b',"metas":' + json.dumps(row_tags).encode() + b"}"
        if len(body) > BODY_LIMIT:
            raise RuntimeError("a body of %d bytes is over the limit" % len(body))
        reply = post(service.port, "/save_embedding", body)
        if reply.get("index") != first + rows - 1:
            raise RuntimeError("a save answered %s" % reply)
    saved = time.perf_counter()
    post(service.port, "/reindex", b"{}")
    return saved - started, time.perf_counter() - saved


class PageServer:
    """`vistrel-photos serve` on a free port for the service, with a scan cache of its own."""

    def __init__(self, service_port, work):
        self.proc = subprocess.Popen(
            [CLIENT, "serve", "--port", "0", "--url", "http://127.0.0.1:%d" % service_port,
             "--cache", os.path.join(work, "scan-cache.json")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        with selectors.DefaultSelector() as selector:
            selector.register(self.proc.stdout, selectors.EVENT_READ)
            ready = selector.select(300)
        line = self.proc.stdout.readline() if ready else ""
        match = re.match(r"Serving the page at (http://127\.0\.0\.1:\d+/) ", line)
        if not match:
            self.close()
            raise RuntimeError("the page's server did not start: %r" % line)
        self.url = match.group(1)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def expected_page(port):
    """The service's count, its count of named faces, its first named tags in
    order with their counts, and how many named tags it holds: what the page
    should show. The untagged placeholder sorts first."""
    count = post(port, "/count_embeddings", b"{}")
    listed = post(port, "/list_metas", b'{"offset":0,"count":1000}')
    untagged = sum(m["entries"] for m in listed["metas"] if m["meta"] == "")
    tags = [[m["meta"], m["entries"]] for m in listed["metas"] if m["meta"] != ""]
    named = listed["total"] - (1 if untagged else 0)
    return count, count["entries"] - untagged, tags, named


def check(load, faces, tags, named):
    """Why a load did not show the store as it is, or None."""
    if load["frame"] is None:
        return "the page never showed %d faces: %r" % (faces, load["status"])
    if load["pageErrors"]:
        return "the page raised %s" % load["pageErrors"]
    shown = load["people"]
    if not shown or shown != tags[:len(shown)]:
        return "the People panel shows %s, the service %s" % (shown[:3], tags[:3])
    if load["more"] != (len(shown) < named):
        return "%d of %d people shown, 'More people' %s" % (
            len(shown), named, "offered" if load["more"] else "not offered")
    return None


def measure(binary, entries, args, rng):
    work = tempfile.mkdtemp(prefix="vistrel-page-")
    service = Service("service", binary, work)
    page = None
    try:
        saving, reindex = fill(service, entries, args.people, rng)
        count, faces, tags, named = expected_page(service.port)
        if count["entries"] != entries or count["searchable"] != entries:
            raise RuntimeError("the service counts %s" % count)
        page = PageServer(service.port, work)
        run = subprocess.run(["node", PAINT, CLIENT_DIR, page.url, str(faces), str(args.loads)],
                             stdout=subprocess.PIPE, check=True, text=True)
        loads = json.loads(run.stdout)["loads"]
        for load in loads:
            wrong = check(load, faces, tags, named)
            if wrong:
                raise RuntimeError(wrong)
        frames = [load["frame"] for load in loads]
        print("%9d entries, %d people (fill %.1f s, reindex %.2f s): first paint p50 %.0f ms, "
              "loads %s ms; %d names on the first page; header %r"
              % (entries, named, saving, reindex, statistics.median(frames),
                 " ".join("%.0f" % f for f in frames), len(loads[0]["people"]),
                 loads[0]["status"]))
        print("%9s last load's requests (path, ms to their end): %s"
              % ("", ", ".join("%s %.0f" % (p, t) for p, t in loads[-1]["requests"])))
        sys.stdout.flush()
    finally:
        if page:
            page.close()
        service.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", nargs=2, action="append", metavar=("BINARY", "ENTRIES"),
                        required=True, help="a service binary and the entries to fill it to "
                        "(the placeholder included); repeat for several stores")
    parser.add_argument("--people", type=int, default=1000, help="distinct names (default 1000)")
    parser.add_argument("--loads", type=int, default=5, help="page loads per store (default 5)")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(CLIENT_DIR, "node_modules", "puppeteer-core")):
        raise SystemExit("puppeteer-core is missing: run make photos-client")
    rng = np.random.default_rng(27)
    for binary, entries in args.store:
        measure(binary, int(entries), args, rng)
    return 0


if __name__ == "__main__":
    sys.exit(main())
