"""Face-like descriptors for the benchmarks, fitted on real ones.

A face model's descriptors are not isotropic noise: they share a large
common offset (norms 1.3 to 1.6), each person's photos gather round that
person's own centre, and people differ by 0.5 to 0.9 in squared distance
while two photos of one person differ by 0.1 to 0.25. The generator follows
that shape:

    x = m + c_p + e,   c_p ~ N(0, diag(s_id^2)),   e ~ N(0, diag(s_photo^2))

m is the real descriptors' mean; the per-dimension shapes of s_id (the
spread of the people's own means) and of s_photo (the spread of one person's
photos round their mean, pooled over the people seen more than once) come
from the real descriptors, scaled so that the mean squared distance of two
photos of one person (2 |s_photo|^2) and of two people (2 |s_id|^2 +
2 |s_photo|^2) are the real set's. Each person has 1 to 9 photos in the
store (5 on average); one entry in 500 is a copy of the one before (a photo
saved twice). Values are rounded to multiples of 2^-10 (well below the
photos' spread of about 0.025 a dimension), so that their text is short.

Queries: an enrolled person's new photo (their centre, fresh noise), and a
stranger's photo (a new centre). The Gaussian case beside it: isotropic
N(0, s^2) of the same mean squared distance between two entries.

    python3 bench/face_like.py --entries 1000000 --queries 10000 --out faces
writes faces.{store,enrolled,strangers,gaussian-store,gaussian-queries}.f32
(raw little-endian float32 rows of 128) for bench/scan_codes_bench's --faces.
"""

import argparse
import itertools
import json
import os
import sys

import numpy as np

DIM = 128
GRID = 1024
DESCRIPTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data",
                           "face-descriptors.json")
PHOTOS_PER_PERSON = (1, 9)
COPY_EVERY = 500


def pair_distances(vectors, people):
    """Squared distances of every pair: (same person, different people)."""
    same, other = [], []
    for i, j in itertools.combinations(range(len(vectors)), 2):
        distance = float(((vectors[i] - vectors[j]) ** 2).sum())
        known = people[i] is not None and people[i] == people[j]
        (same if known else other).append(distance)
    return np.array(same), np.array(other)


class FaceModel:
    """The fitted offset and spreads (see the module's text)."""

    def __init__(self, path=DESCRIPTORS):
        with open(path) as f:
            items = json.load(f)
        real = np.array([item["descriptor"] for item in items], dtype=np.float64)
        people = [item["person"] for item in items]
        self.real = real
        self.real_people = people
        self.offset = real.mean(axis=0)
        repeated = sorted({p for p in people if p is not None and people.count(p) > 1})
        residuals = np.concatenate([real[[i for i, p in enumerate(people) if p == name]]
                                    - real[[i for i, p in enumerate(people) if p == name]].mean(0)
                                    for name in repeated])
        photo_shape = (residuals ** 2).sum(axis=0) / (len(residuals) - len(repeated))
        means = [real[[i for i, p in enumerate(people) if p == name]].mean(0) for name in repeated]
        means += [real[i] for i, p in enumerate(people) if p is None or people.count(p) == 1]
        identity_shape = np.var(np.array(means), axis=0)
        identity_shape = np.maximum(identity_shape, 0.1 * np.median(identity_shape))
        self.same, self.other = pair_distances(real, people)
        photo_total = self.same.mean() / 2
        identity_total = (self.other.mean() - self.same.mean()) / 2
        self.photo_spread = np.sqrt(photo_shape * photo_total / photo_shape.sum())
        self.identity_spread = np.sqrt(identity_shape * identity_total / identity_shape.sum())

    def centres(self, count, rng):
        return self.offset + rng.standard_normal((count, DIM)) * self.identity_spread

    def photos(self, centres, rng):
        return on_grid(centres + rng.standard_normal(centres.shape) * self.photo_spread)

    def store(self, entries, rng):
        """entries face-like vectors: (vectors, person of each, people's centres)."""
        low, high = PHOTOS_PER_PERSON
        counts = rng.integers(low, high + 1, size=entries // low + 1)
        people = int(np.searchsorted(np.cumsum(counts), entries)) + 1
        person = np.repeat(np.arange(people), counts[:people])[:entries]
        centres = self.centres(people, rng)
        vectors = self.photos(centres[person], rng)
        vectors[1::COPY_EVERY] = vectors[0:-1:COPY_EVERY][:len(vectors[1::COPY_EVERY])]
        person[1::COPY_EVERY] = person[0:-1:COPY_EVERY][:len(person[1::COPY_EVERY])]
        return vectors, person, centres

    def gaussian_spread(self):
        """The isotropic spread whose two entries are as far apart, on average, as two people."""
        return float(np.sqrt(self.other.mean() / (2 * DIM)))


def on_grid(values):
    return (np.round(values * GRID) / GRID).astype(np.float32)


def gaussian(model, count, rng):
    return on_grid(rng.standard_normal((count, DIM)) * model.gaussian_spread())


def describe(model, vectors, person, rng, samples=20000):
    """The store's norms and same/different-person squared distances beside
    the real descriptors'; raises when the store's means stray more than 15%
    from the real set's or its norms leave the real range."""
    norms = np.linalg.norm(vectors, axis=1)
    by_person = {}
    for i, p in enumerate(person[:200000]):
        by_person.setdefault(int(p), []).append(i)
    pairs = [(g[0], g[1]) for g in by_person.values() if len(g) > 1 and
             not np.array_equal(vectors[g[0]], vectors[g[1]])][:samples]
    same = np.array([((vectors[a] - vectors[b]) ** 2).sum() for a, b in pairs])
    a = rng.integers(0, len(vectors), size=samples)
    b = rng.integers(0, len(vectors), size=samples)
    keep = person[a] != person[b]
    other = ((vectors[a[keep]] - vectors[b[keep]]) ** 2).sum(axis=1)
    real_norms = np.linalg.norm(model.real, axis=1)
    lines = [
        "face-like store: %d entries of %d people; norms %.2f-%.2f (5th-95th %.2f-%.2f), "
        "real %.2f-%.2f" % (len(vectors), int(person.max()) + 1, norms.min(), norms.max(),
                            *np.percentile(norms, [5, 95]), real_norms.min(), real_norms.max()),
        "  squared distance, same person: mean %.3f, 5th-95th %.3f-%.3f (real: mean %.3f, "
        "%.3f-%.3f)" % (same.mean(), *np.percentile(same, [5, 95]), model.same.mean(),
                        model.same.min(), model.same.max()),
        "  squared distance, different people: mean %.3f, 5th-95th %.3f-%.3f (real: mean %.3f, "
        "%.3f-%.3f)" % (other.mean(), *np.percentile(other, [5, 95]), model.other.mean(),
                        model.other.min(), model.other.max()),
    ]
    problems = []
    for name, got, want in (("same-person", same.mean(), model.same.mean()),
                            ("different-people", other.mean(), model.other.mean())):
        if abs(got / want - 1) > 0.15:
            problems.append("%s mean %.3f, real %.3f" % (name, got, want))
    low, high = np.percentile(norms, [5, 95])
    if low < real_norms.min() - 0.1 or high > real_norms.max() + 0.1:
        problems.append("norms %.2f-%.2f outside the real %.2f-%.2f"
                        % (low, high, real_norms.min(), real_norms.max()))
    if problems:
        raise RuntimeError("the face-like store is not like the real descriptors: "
                           + "; ".join(problems))
    return "\n".join(lines)


def write_rows(path, rows):
    np.ascontiguousarray(rows, dtype="<f4").tofile(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--entries", type=int, required=True)
    parser.add_argument("--queries", type=int, default=10000, help="of each kind")
    parser.add_argument("--out", required=True, help="the files' common prefix")
    parser.add_argument("--seed", type=int, default=44)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    model = FaceModel()
    vectors, person, centres = model.store(args.entries, rng)
    print(describe(model, vectors, person, rng))
    write_rows(args.out + ".store.f32", vectors)
    enrolled = model.photos(centres[person[rng.integers(0, len(person), size=args.queries)]], rng)
    write_rows(args.out + ".enrolled.f32", enrolled)
    write_rows(args.out + ".strangers.f32", model.photos(model.centres(args.queries, rng), rng))
    write_rows(args.out + ".gaussian-store.f32", gaussian(model, args.entries, rng))
    write_rows(args.out + ".gaussian-queries.f32", gaussian(model, args.queries, rng))
    return 0


if __name__ == "__main__":
    sys.exit(main())
