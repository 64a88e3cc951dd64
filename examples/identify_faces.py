#!/usr/bin/env python3
"""Enrols two people and identifies faces with a running Vistrel service.

    make serve                       # in another terminal
    python3 examples/identify_faces.py [--host 127.0.0.1] [--port 5100]

face-descriptors.json holds real 128-value face descriptors: two people appear
in several photos (bald_A, bald_B) and twelve other faces are strangers
(person null). The first face of each of the two people is enrolled; every
other face is then identified as one of them or as unknown, with the usual
rule for such descriptors: a squared distance below 0.36.

Each output line is "<photo> face <n>: <name or unknown> (distance <d>)".
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "clients", "python"))

from vistrel_client import MATCH_THRESHOLD, VistrelClient  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5100)
    parser.add_argument("--faces", default=os.path.join(HERE, "face-descriptors.json"))
    args = parser.parse_args()

    with open(args.faces, encoding="utf-8") as f:
        faces = json.load(f)
    client = VistrelClient(args.host, args.port)

    enrolled = {}
    for face in faces:
        if face["person"] is not None and face["person"] not in enrolled:
            enrolled[face["person"]] = face
    for person, face in enrolled.items():
        index = client.save(face["descriptor"], person)
        print(f"enrolled {person} from {face['photo']} face {face['face']} as entry {index}")
    # Saved embeddings are searched only after the index is rebuilt.
    client.reindex()

    for face in faces:
        if face is enrolled.get(face["person"]):
            continue
        match = client.search(face["descriptor"])
        name = client.identify(face["descriptor"], MATCH_THRESHOLD)
        print(f"{face['photo']} face {face['face']}: {name or 'unknown'} "
              f"(distance {match.distance:.3f})")


if __name__ == "__main__":
    main()
