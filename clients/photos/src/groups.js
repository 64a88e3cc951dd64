'use strict';

// Faces grouped by person: chinese whispers over the graph whose edges join two
// faces closer than the naming threshold. Each face starts as its own group and
// takes, pass after pass, the group most of its neighbours are in; groups
// settle where the graph is dense, so a chain of look-alikes does not merge two
// people as readily as joining every connected pair would.

const { MAX_DISTANCE } = require('./limits');

// Updates per face: each picks a face at random and gives it the label most of its
// neighbours carry (a tie goes to one of them at random).
const UPDATES_PER_FACE = 100;
// The random choices come from a fixed seed, so the same faces always give the same groups.
const SEED = 0x5eed;

// A small seeded generator (mulberry32): numbers in [0, 1).
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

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
 *             the same descriptors always give the same groups (the random choices
 *             come from a fixed seed)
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
  const random = generator(SEED);
  for (let update = 0; update < UPDATES_PER_FACE * n; update++) {
    const i = Math.floor(random() * n);
    if (neighbours[i].length === 0) continue;
    const votes = new Map();
    for (const j of neighbours[i]) votes.set(label[j], (votes.get(label[j]) ?? 0) + 1);
    const most = Math.max(...votes.values());
    const best = [...votes].filter(([, count]) => count === most).map(([candidate]) => candidate);
    label[i] = best[Math.floor(random() * best.length)];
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
