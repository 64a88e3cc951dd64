'use strict';

// The pictures the detector is shown besides the photo itself, and the way back
// from their pixels to the photo's. The detector sees a photo scaled to its
// square side: a face that fills most of the frame is missed at that scale (it is
// found at half the size, in a canvas as large as the photo), a small face of a
// large photo is found in a quarter of it, and a sideways face once the photo is
// turned upright.

/** The side the detector scales a photo's square to (detector.js). */
const DETECTOR_SIDE = 512;
/** A photo's longer side from which its quarters are searched too (twice the detector's side). */
const TILES_FROM = 2 * DETECTOR_SIDE;
// Each quarter is this fraction of the photo's side, so that they overlap by a fifth
// of it: a face less than a fifth of the photo wide lies whole in one of them.
const TILE_FRACTION = 0.6;

function crop(image, { x, y, width, height }) {
  const data = Buffer.alloc(width * height * 3);
  for (let row = 0; row < height; row++) {
    const from = ((y + row) * image.width + x) * 3;
    data.set(image.data.subarray(from, from + width * 3), row * width * 3);
  }
  return { width, height, data };
}

// The photo in the middle of a grey canvas twice its size.
function inCanvas(image) {
  const { width, height } = image;
  const canvas = { width: 2 * width, height: 2 * height };
  const data = Buffer.alloc(canvas.width * canvas.height * 3, 128);
  const left = Math.floor(width / 2);
  const top = Math.floor(height / 2);
  for (let y = 0; y < height; y++) {
    data.set(image.data.subarray(y * width * 3, (y + 1) * width * 3), ((top + y) * canvas.width + left) * 3);
  }
  const map = (box) => ({ ...box, x: box.x - left, y: box.y - top });
  return { image: { ...canvas, data }, map };
}

// The photo at half its size (each pixel the mean of two by two) in the middle of a
// grey canvas of its size.
function halvedInCanvas(image) {
  const { width, height } = image;
  const half = { width: Math.max(1, Math.floor(width / 2)), height: Math.max(1, Math.floor(height / 2)) };
  const data = Buffer.alloc(width * height * 3, 128);
  const left = Math.floor((width - half.width) / 2);
  const top = Math.floor((height - half.height) / 2);
  for (let y = 0; y < half.height; y++) {
    for (let x = 0; x < half.width; x++) {
      const to = ((top + y) * width + left + x) * 3;
      const xs = [2 * x, Math.min(width - 1, 2 * x + 1)];
      const ys = [2 * y, Math.min(height - 1, 2 * y + 1)];
      for (let c = 0; c < 3; c++) {
        let sum = 0;
        for (const sy of ys) for (const sx of xs) sum += image.data[(sy * width + sx) * 3 + c];
        data[to + c] = Math.round(sum / 4);
      }
    }
  }
  const map = (box) => ({ x: (box.x - left) * 2, y: (box.y - top) * 2, width: box.width * 2, height: box.height * 2 });
  return { image: { width, height, data }, map };
}

/**
 * smallerView(image)
 *   ensures: returns {image, map}: a picture the detector sees the photo in at half the
 *            scale it sees the photo itself, in grey around it, and map(box) taking a
 *            box in its pixels to the photo's. A photo the detector enlarges (its
 *            longer side at most DETECTOR_SIDE) is put whole in a canvas twice its size,
 *            losing no detail; a larger one is halved into a canvas of its own size,
 *            which costs no more memory than the photo
 */
function smallerView(image) {
  return Math.max(image.width, image.height) <= DETECTOR_SIDE ? inCanvas(image) : halvedInCanvas(image);
}

/**
 * quarters(image)
 *   ensures: returns [{image, map, inner}] for a photo whose longer side is at least
 *            TILES_FROM (else []): four overlapping quarters, map taking a box in one's
 *            pixels to the photo's, and inner(box) telling a box that touches an edge
 *            of the quarter inside the photo (a face cut by it, found whole in another)
 */
function quarters(image) {
  const { width, height } = image;
  if (Math.max(width, height) < TILES_FROM) return [];
  const side = { width: Math.round(width * TILE_FRACTION), height: Math.round(height * TILE_FRACTION) };
  const tiles = [];
  for (const x of [0, width - side.width]) {
    for (const y of [0, height - side.height]) {
      const region = { x, y, ...side };
      tiles.push({
        image: crop(image, region),
        map: (box) => ({ ...box, x: box.x + x, y: box.y + y }),
        inner: (box) => (x > 0 && box.x <= 1) || (y > 0 && box.y <= 1) ||
          (x + side.width < width && box.x + box.width >= side.width - 1) ||
          (y + side.height < height && box.y + box.height >= side.height - 1),
      });
    }
  }
  return tiles;
}

/**
 * turned(image, quarter)
 *   requires: quarter 1 (a quarter turn clockwise) or 3 (counter-clockwise)
 *   ensures:  returns {image, map}: the photo turned so, and map(box) taking a box in
 *             its pixels to the photo's
 */
function turned(image, quarter) {
  const { width, height } = image;
  const data = Buffer.alloc(image.data.length);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [nx, ny] = quarter === 1 ? [height - 1 - y, x] : [y, width - 1 - x];
      const to = (ny * height + nx) * 3;
      const from = (y * width + x) * 3;
      data[to] = image.data[from];
      data[to + 1] = image.data[from + 1];
      data[to + 2] = image.data[from + 2];
    }
  }
  const map = quarter === 1
    ? (box) => ({ x: box.y, y: height - box.x - box.width, width: box.height, height: box.width })
    : (box) => ({ x: width - box.y - box.height, y: box.x, width: box.height, height: box.width });
  return { image: { width: height, height: width, data }, map };
}

function overlap(a, b) {
  const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  if (w <= 0 || h <= 0) return 0;
  const both = w * h;
  // A box mostly inside another is the same face, as is one that overlaps it by a third.
  return Math.max(both / (a.width * a.height + b.width * b.height - both),
    both / Math.min(a.width * a.height, b.width * b.height) >= 0.7 ? 1 : 0);
}

/**
 * distinct(found, {byScore})
 *   requires: found [{score, box, ...}], boxes in one photo's pixels, in order of preference
 *   ensures:  returns the first of each set of boxes of one face (overlapping by a third,
 *             or one mostly inside another) in that order, or the best-scored when byScore
 */
function distinct(found, { byScore = false } = {}) {
  const kept = [];
  for (const face of byScore ? [...found].sort((a, b) => b.score - a.score) : found) {
    if (kept.every((other) => overlap(face.box, other.box) < 1 / 3)) kept.push(face);
  }
  return kept;
}

module.exports = { TILES_FROM, distinct, quarters, smallerView, turned };
