#!/usr/bin/env python3
"""Enrols two people and identifies faces with a running Vistrel service.

    make serve                       # in another terminal
    python3 examples/identify_faces.py [--host 127.0.0.1] [--port 5100]

face-descriptors.json holds real 128-value face descriptors: two people appear
in several photos (bald_A, bald_B) and twelve other faces are strangers
(person null). The first face of each of the two people is enrolled unless a
search finds that person's tag for it already, so the example can run again
and again against one database without filling it; it never removes entries.
Every other face is then identified as one of them or as unknown, with the
usual rule for such descriptors: a squared distance below 0.36.

Each output line is "<photo> face <n>: <name or unknown> (distance <d>)". A tag
is whatever a client saved, so control characters in it are shown as escapes
(\\x1b) and cannot drive the terminal. When the service cannot be reached or
refuses a request, one line on standard error says so and the exit status is 1.
"""

import argparse
import json
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# From a checkout the client sits in clients/python; the package installs it
# where the system's python3 finds it.
sys.path.insert(0, os.path.join(HERE, os.pardir, "clients", "python"))

from vistrel_client import MATCH_THRESHOLD, VistrelClient, VistrelError, printable  # noqa: E402


def enrol(client, person, face):
    """Saves the face under the person's tag unless the index finds the tag
    for it already; answers whether it saved."""
    found = client.search(face["descriptor"])
    if found.meta == person:
        print(f"{printable(person)} is already enrolled as entry {found.index}")
        return False
    index = client.save(face["descriptor"], person)
    print(f"enrolled {printable(person)} from {face['photo']} face {face['face']} "
          f"as entry {index}")
    return True


def identify_all(client, faces, enrolled):
    for face in faces:
        if face is enrolled.get(face["person"]):
            continue
        match = client.search(face["descriptor"])
        name = client.identify(face["descriptor"], MATCH_THRESHOLD)
        print(f"{face['photo']} face {face['face']}: {printable(name or 'unknown')} "
              f"(distance {match.distance:.3f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5100)
    parser.add_argument("--faces", default=os.path.join(HERE, "face-descriptors.json"))
    args = parser.parse_args()

    try:
        with open(args.faces, encoding="utf-8") as f:
            faces = json.load(f)
    except (OSError, ValueError) as e:
        print(f"identify_faces: cannot read {args.faces}: {e}", file=sys.stderr)
        return 1
    client = VistrelClient(args.host, args.port)

    enrolled = {}
    for face in faces:
        if face["person"] is not None and face["person"] not in enrolled:
            enrolled[face["person"]] = face
    try:
        saved = [enrol(client, person, face) for person, face in enrolled.items()]
        # Saved embeddings are searched only after the index is rebuilt.
        if any(saved):
            client.reindex()
        identify_all(client, faces, enrolled)
    except VistrelError as e:
        print(f"identify_faces: {printable(str(e))}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    # Piped into head or less, end quietly when the reader goes, as other
    # command-line tools do.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
