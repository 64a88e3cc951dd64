'use strict';

// Faces grouped by person with a density rule: a face is a core of a group when
// at least MIN_FACES - 1 others lie within the grouping distance (stricter than
// naming's), two cores join when they are that near each other and share at
// least MIN_FACES - 2 of those neighbours. A face that is no core (close to
// fewer faces than that), or a chain of look-alikes each near the next, joins
// nothing: it stays a group of its own. (Joining every pair within naming's distance pulled whole libraries
// into one group through the faces that are near many.)

/** Faces a group needs around a core face, the face itself counted. */
const MIN_FACES = 3;
/** The squared distance within which two faces count as close for grouping. */
const GROUPING_DISTANCE = 0.22;

// Faces of a group enrolled when it is named: enough for recognition, not all of them.
const REPRESENTATIVES = 3;

function squaredDistance(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) {
    const d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

/**
 * groupFaces(descriptors, {minFaces, maxDistance})
 *   requires: descriptors is a list of equally long number lists; minFaces >= 2
 *   ensures:  returns groups as lists of indices into descriptors: every index in one
 *             group (a face that joins none alone in its own), the largest group first
 *             (ties: by the smallest index), each sorted; the same descriptors always
 *             give the same groups
 */
function groupFaces(descriptors, { minFaces = MIN_FACES, maxDistance = GROUPING_DISTANCE } = {}) {
  const n = descriptors.length;
  const near = Array.from({ length: n }, () => new Map());
  for (let i = 0; i < n; i++) {
    for (let j = i + 1; j < n; j++) {
      const d = squaredDistance(descriptors[i], descriptors[j]);
      if (d <= maxDistance) {
        near[i].set(j, d);
        near[j].set(i, d);
      }
    }
  }
  const core = near.map((neighbours) => neighbours.size + 1 >= minFaces);
  const parent = Array.from({ length: n }, (_, i) => i);
  const root = (i) => {
    while (parent[i] !== i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  for (let i = 0; i < n; i++) {
    if (!core[i]) continue;
    for (const j of near[i].keys()) {
      if (j < i || !core[j]) continue;
      let shared = 0;
      for (const k of near[i].keys()) if (near[j].has(k)) shared += 1;
      if (shared >= minFaces - 2) parent[root(j)] = root(i);
    }
  }
  const label = Array.from({ length: n }, (_, i) => (core[i] ? root(i) : i));
  const groups = new Map();
  for (let i = 0; i < n; i++) {
    if (!groups.has(label[i])) groups.set(label[i], []);
    groups.get(label[i]).push(i);
  }
  return [...groups.values()].sort((a, b) => b.length - a.length || a[0] - b[0]);
}

/**
 * representatives(descriptors, group)
 *   ensures: returns up to REPRESENTATIVES indices of group, those nearest to all the
 *            others (smallest sum of squared distances) first
 */
function representatives(descriptors, group) {
  const cost = (i) => group.reduce((sum, j) => sum + squaredDistance(descriptors[i], descriptors[j]), 0);
  return group
    .map((i) => ({ i, cost: cost(i) }))
    .sort((a, b) => a.cost - b.cost || a.i - b.i)
    .slice(0, REPRESENTATIVES)
    .map(({ i }) => i);
}

module.exports = { GROUPING_DISTANCE, MIN_FACES, groupFaces, representatives, squaredDistance };
