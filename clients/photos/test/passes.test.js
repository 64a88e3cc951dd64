'use strict';

// The detector's other views of a photo: a box found in one maps back to the pixels
// it covers in the photo, and one face found by several views is kept once.

const test = require('node:test');
const assert = require('node:assert');
const { distinct, quarters, smallerView, turned } = require('../src/passes');

// A photo of width x height, black but for a white rectangle.
function photoWith(width, height, mark) {
  const data = Buffer.alloc(width * height * 3);
  for (let y = mark.y; y < mark.y + mark.height; y++) {
    for (let x = mark.x; x < mark.x + mark.width; x++) data.fill(255, (y * width + x) * 3, (y * width + x) * 3 + 3);
  }
  return { width, height, data };
}

// The bounding box of the white pixels (value > 200).
function whiteBox({ width, height, data }) {
  let [x0, y0, x1, y1] = [Infinity, Infinity, -1, -1];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (data[(y * width + x) * 3] > 200) [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
    }
  }
  return { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1 };
}

test('a box found in a turned, halved or quartered view maps back onto the photo', () => {
  const mark = { x: 700, y: 120, width: 40, height: 60 };
  const photo = photoWith(1200, 300, mark);
  const small = { x: 30, y: 20, width: 41, height: 17 };
  for (const quarter of [1, 3]) {
    const turn = turned(photo, quarter);
    assert.deepStrictEqual([turn.image.width, turn.image.height], [300, 1200]);
    assert.deepStrictEqual(turn.map(whiteBox(turn.image)), mark, `quarter ${quarter}`);
  }
  for (const [what, view] of [['halved', smallerView(photo)], ['in a canvas', smallerView(photoWith(300, 240, small))]]) {
    assert.deepStrictEqual(view.map(whiteBox(view.image)), what === 'halved' ? mark : small, what);
  }
  assert.deepStrictEqual([smallerView(photoWith(300, 240, small)).image.width, smallerView(photo).image.width], [600, 1200]);
  const tiles = quarters(photo);
  assert.strictEqual(tiles.length, 4);
  const holding = tiles.filter((tile) => whiteBox(tile.image).width === mark.width && whiteBox(tile.image).height === mark.height);
  assert.ok(holding.length > 0);
  for (const tile of holding) assert.deepStrictEqual(tile.map(whiteBox(tile.image)), mark);
  // A box cut by a quarter's inner edge is left to the quarter that holds it whole.
  const [first] = tiles;
  assert.strictEqual(first.inner({ x: first.image.width - 30, y: 10, width: 30, height: 20 }), true);
  assert.strictEqual(first.inner({ x: 0, y: 0, width: 30, height: 20 }), false);
  assert.deepStrictEqual(quarters(photoWith(1000, 800, mark)), []);
});

test('one face found by several views is kept once, the first or the best scored', () => {
  const box = (x, width = 100) => ({ x, y: 0, width, height: 100 });
  const found = [
    { score: 0.7, box: box(0) },
    { score: 0.9, box: box(10) }, // the same face, seen by another view
    { score: 0.8, box: box(20, 40) }, // inside the first
    { score: 0.6, box: box(90) }, // overlaps by less than a third: another face
  ];
  assert.deepStrictEqual(distinct(found).map((f) => f.score), [0.7, 0.6]);
  assert.deepStrictEqual(distinct(found, { byScore: true }).map((f) => f.score), [0.9, 0.6]);
});
