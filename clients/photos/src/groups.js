'use strict';

// Faces grouped by person: chinese whispers over the graph whose edges join two
// faces closer than the naming threshold. Each face starts as its own group and
// takes, pass after pass, the group most of its neighbours are in; groups
// settle where the graph is dense, so a chain of look-alikes does not merge two
// people as readily as joining every connected pair would.

const { MAX_DISTANCE } = require('./limits');

// Passes over every face; the groups settle long before on faces like these.
const MAX_PASSES = 50;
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
 * groupFaces(descriptors, maxDistance)
 *   requires: descriptors is a list of equally long number lists
 *   ensures:  returns groups as lists of indices into descriptors: every index in one
 *             group, the largest group first (ties: by the smallest index), each sorted;
 *             the same descriptors always give the same groups (the passes visit faces
 *             in order and a tie goes to the smaller group number)
 */
function groupFaces(descriptors, maxDistance = MAX_DISTANCE) {
  const n = descriptors.length;
  const neighbours = Array.from({ length: n }, () => []);
  for (let i = 0; i < n; i++) {
    for (let j = i + 1; j < n; j++) {
      if (squaredDistance(descriptors[i], descriptors[j]) <= maxDistance) {
        neighbours[i].push(j);
        neighbours[j].push(i);
      }
    }
  }
  const label = Array.from({ length: n }, (_, i) => i);
  for (let pass = 0; pass < MAX_PASSES; pass++) {
    let changed = false;
    for (let i = 0; i < n; i++) {
      if (neighbours[i].length === 0) continue;
      const votes = new Map();
      for (const j of neighbours[i]) votes.set(label[j], (votes.get(label[j]) ?? 0) + 1);
      let best = label[i];
      let bestVotes = votes.get(best) ?? 0;
      for (const [candidate, count] of votes) {
        if (count > bestVotes || (count === bestVotes && candidate < best)) {
          best = candidate;
          bestVotes = count;
        }
      }
      if (best !== label[i]) {
        label[i] = best;
        changed = true;
      }
    }
    if (!changed) break;
  }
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

module.exports = { groupFaces, representatives, squaredDistance };
