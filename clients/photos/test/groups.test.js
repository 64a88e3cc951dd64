'use strict';

// Grouping: clusters far apart stay apart, a face near nobody stays alone, the
// order is fixed, and the representatives are the most central faces.

const test = require('node:test');
const assert = require('node:assert');
const { groupFaces, representatives } = require('../src/groups');

// A point of 128 numbers at `centre` along axis, moved by `offset` along axis 127.
function at(axis, centre, offset = 0) {
  const v = new Array(128).fill(0);
  v[axis] = centre;
  v[127] += offset;
  return v;
}

test('two dense clusters, a chain and a loner', () => {
  const faces = [
    at(0, 5, 0), at(1, 5, 0), at(0, 5, 0.1), at(0, 5, 0.2), // 0, 2, 3: one person
    at(1, 5, 0.1), at(1, 5, 0.2), at(1, 5, 0.3), at(1, 5, 0.15), // 1, 4, 5, 6, 7: another
    at(2, 9), // 8: alone
  ];
  assert.deepStrictEqual(groupFaces(faces), [[1, 4, 5, 6, 7], [0, 2, 3], [8]]);
  assert.deepStrictEqual(groupFaces(faces), groupFaces(faces.map((f) => [...f])));
});

test('two cliques joined by one edge stay two groups', () => {
  // Along axis 127: 0.0, 0.1, 0.2 | 0.75, 0.85, 0.95 with the threshold at squared 0.36 (0.6):
  // 0.2 and 0.75 are 0.55 apart (joined), every other pair across is 0.65 or more.
  const faces = [0, 0.1, 0.2, 0.75, 0.85, 0.95].map((offset) => at(3, 1, offset));
  const groups = groupFaces(faces);
  assert.deepStrictEqual(groups.map((g) => g.length), [3, 3]);
});

test('representatives are the most central, at most three', () => {
  const faces = [0, 0.1, 0.2, 0.3, 0.4].map((offset) => at(0, 1, offset));
  assert.deepStrictEqual(representatives(faces, [0, 1, 2, 3, 4]), [2, 1, 3]);
  assert.deepStrictEqual(representatives(faces, [4]), [4]);
});

test('a chain of look-alikes, each near the next only, joins nothing', () => {
  // Along axis 127, 0.4 apart (squared 0.16, within the grouping distance) and 0.8 from
  // the next but one: every face has at most two close ones, which share none.
  const chain = [0, 0.4, 0.8, 1.2, 1.6].map((offset) => at(4, 1, offset));
  // A tight trio, and one face near only one of them.
  const trio = [0, 0.05, 0.1, 0.5].map((offset) => at(5, 1, offset));
  const groups = groupFaces([...chain, ...trio], { minFaces: 3, maxDistance: 0.2 });
  assert.deepStrictEqual(groups.filter((g) => g.length > 1), [[5, 6, 7]]);
});
