'use strict';

// The quality gates: which faces are kept out of grouping and naming, and why.

const test = require('node:test');
const assert = require('node:assert');
const { frontal, judgeable } = require('../src/quality');

// 68 landmarks of a face seen from the front, with the nose tip moved by `turn` (a
// fraction of the face's half width) toward one side of the jaw.
function landmarks(turn = 0) {
  const points = Array.from({ length: 68 }, () => ({ x: 50, y: 50 }));
  for (let i = 36; i < 42; i++) points[i] = { x: 35, y: 40 };
  for (let i = 42; i < 48; i++) points[i] = { x: 65, y: 40 };
  points[2] = { x: 10, y: 60 };
  points[14] = { x: 90, y: 60 };
  points[30] = { x: 50 + 40 * turn, y: 60 };
  return points;
}

test('frontal is 1 from the front and falls as the face turns', () => {
  assert.strictEqual(frontal(landmarks(0)), 1);
  assert.ok(Math.abs(frontal(landmarks(0.5)) - 20 / 60) < 1e-9);
  assert.strictEqual(frontal(landmarks(1.2)), 0);
});

test('each gate keeps out its faces; a face cached without score or quality is judged by its size', () => {
  const good = { box: { x: 0, y: 0, width: 120, height: 100 }, score: 0.9, quality: { frontal: 0.9, sharpness: 0.5 } };
  const cases = [
    [good, null],
    [{ ...good, box: { x: 0, y: 0, width: 120, height: 49 } }, 'too small to name'],
    [{ ...good, score: 0.59 }, 'too unclear to name'],
    [{ ...good, quality: { frontal: 0.29, sharpness: 0.5 } }, 'too turned away to name'],
    [{ ...good, quality: { frontal: 0.9, sharpness: 0.29 } }, 'too blurred to name'],
    [{ box: good.box }, null],
  ];
  for (const [face, reason] of cases) assert.strictEqual(judgeable(face), reason, JSON.stringify(face));
});
