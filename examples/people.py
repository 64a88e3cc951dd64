#!/usr/bin/env python3
"""Renames, merges and forgets people with a running Vistrel service.

    make serve                       # in another terminal
    python3 examples/people.py [--host 127.0.0.1] [--port 5100]

It enrols real descriptors from face-descriptors.json the way a hurried user
might: two faces of one man as "example:alan", a third as the misspelt
"example:allan", and a face of another man as "example:bob". Then it lists who
is stored, merges the misspelt name into the right one, renames bob, and
forgets him, asking after each step who a new photo of him is.

Every tag it uses begins with "example:", and it forgets them all before it
ends (and any left by an interrupted run before it starts), so other entries
keep their tags. Their indices may not stay: a delete renumbers the entries
after the deleted ones, which move down. When the service cannot be reached or
refuses a request, one line on standard error says so and the exit status is 1.
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# From a checkout the client sits in clients/python; the package installs it
# where the system's python3 finds it.
sys.path.insert(0, os.path.join(HERE, os.pardir, "clients", "python"))

from vistrel_client import VistrelClient, VistrelError, printable  # noqa: E402

PREFIX = "example:"


def faces_of(faces, person):
    return [face["descriptor"] for face in faces if face["person"] == person]


def show_people(client):
    people = {tag: n for tag, n in client.all_metas().items() if tag.startswith(PREFIX)}
    print("people: " + ", ".join(f"{printable(tag)} ({n})" for tag, n in sorted(people.items())))


def forget(client, tag):
    gone = client.delete_meta(tag)
    print(f"forgot {printable(tag)}: {gone.deleted} face(s); the entries after index "
          f"{gone.first_moved} moved down")


def run(client, faces):
    for tag in client.all_metas():
        if tag.startswith(PREFIX):
            forget(client, tag)

    alan, bob = faces_of(faces, "bald_A"), faces_of(faces, "bald_B")
    client.save_batch([alan[0], alan[1], alan[2], bob[0]],
                      [PREFIX + "alan", PREFIX + "alan", PREFIX + "allan", PREFIX + "bob"])
    client.reindex()
    show_people(client)

    merged = client.rename_meta(PREFIX + "allan", PREFIX + "alan")
    print(f"merged {merged} face(s) of {PREFIX}allan into {PREFIX}alan")
    renamed = client.rename_meta(PREFIX + "bob", PREFIX + "robert")
    print(f"renamed {renamed} face(s) of {PREFIX}bob to {PREFIX}robert")
    show_people(client)
    print(f"a new photo of him is {printable(client.identify(bob[1]) or 'unknown')}")

    forget(client, PREFIX + "robert")
    print(f"a new photo of him is {printable(client.identify(bob[1]) or 'unknown')}")
    print(f"a new photo of alan is {printable(client.identify(alan[3]) or 'unknown')}")

    forget(client, PREFIX + "alan")
    counts = client.count()
    print(f"the store holds {counts.entries} entries, {counts.searchable} of them searchable")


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
        print(f"people: cannot read {args.faces}: {e}", file=sys.stderr)
        return 1
    try:
        run(VistrelClient(args.host, args.port), faces)
    except VistrelError as e:
        print(f"people: {printable(str(e))}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
