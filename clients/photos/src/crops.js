'use strict';

// The nets' inputs cut from a photo's pixels, and the geometry between the
// nets: what the face package does around its networks (padding to a square,
// bilinear scaling, clipping boxes, landmarks back to the photo, the face box
// the landmarks align), in the same steps and order, so that its boxes and
// descriptors come out the same.

/**
 * clipToImage(box, width, height)
 *   ensures: the part of box {x, y, width, height} inside a width x height image,
 *            each number floored (the package's clipAtImageBorders); its width or
 *            height is 0 or less when nothing of it is inside
 */
function clipToImage(box, width, height) {
  const x = Math.max(box.x, 0);
  const y = Math.max(box.y, 0);
  return {
    x: Math.floor(x),
    y: Math.floor(y),
    width: Math.floor(Math.min(box.x + box.width - x, width - x)),
    height: Math.floor(Math.min(box.y + box.height - y, height - y)),
  };
}

// Per coordinate of the scaled square: the two source coordinates it lies
// between (relative to the region, -1 where that is padding) and how far it is
// from the first. TensorFlow's bilinear scaling without aligned corners:
// source = destination x square / side.
function samples(side, square, shift, length) {
  const first = new Int32Array(side);
  const second = new Int32Array(side);
  const frac = new Float64Array(side);
  const within = (v) => (v >= 0 && v < length ? v : -1);
  for (let i = 0; i < side; i++) {
    const at = (i * square) / side;
    const low = Math.floor(at);
    first[i] = within(low - shift);
    second[i] = within(Math.min(Math.ceil(at), square - 1) - shift);
    frac[i] = at - low;
  }
  return { first, second, frac };
}

/**
 * squarePixels(image, region, side, {centred, out, at})
 *   requires: image is {width, height, data: RGB bytes}; region {x, y, width, height}
 *             whole pixels inside it, not empty
 *   ensures:  writes at out[at...] (a Float32Array, new when not given) the region
 *             padded with black to a square and scaled bilinearly to side x side:
 *             side x side x 3 values 0..255, row by row; the padding goes after the
 *             region (bottom or right), or, when centred, half before it (the
 *             smaller half, as the package rounds) and half after; returns out
 */
function squarePixels(image, region, side, { centred = false, out = new Float32Array(side * side * 3), at = 0 } = {}) {
  const square = Math.max(region.width, region.height);
  const padding = square - Math.min(region.width, region.height);
  const before = centred ? padding - Math.round(padding / 2) : 0;
  const rows = samples(side, square, region.height < square ? before : 0, region.height);
  const cols = samples(side, square, region.width < square ? before : 0, region.width);
  const { data, width } = image;
  const offset = (row, col) => (row < 0 || col < 0 ? -1 : ((region.y + row) * width + region.x + col) * 3);
  let to = at;
  for (let r = 0; r < side; r++) {
    const fy = rows.frac[r];
    for (let c = 0; c < side; c++) {
      const fx = cols.frac[c];
      const topLeft = offset(rows.first[r], cols.first[c]);
      const topRight = offset(rows.first[r], cols.second[c]);
      const bottomLeft = offset(rows.second[r], cols.first[c]);
      const bottomRight = offset(rows.second[r], cols.second[c]);
      for (let k = 0; k < 3; k++) {
        const tl = topLeft < 0 ? 0 : data[topLeft + k];
        const tr = topRight < 0 ? 0 : data[topRight + k];
        const bl = bottomLeft < 0 ? 0 : data[bottomLeft + k];
        const br = bottomRight < 0 ? 0 : data[bottomRight + k];
        const top = tl + (tr - tl) * fx;
        const bottom = bl + (br - bl) * fx;
        out[to++] = top + (bottom - top) * fy;
      }
    }
  }
  return out;
}

/**
 * landmarkPositions(output, crop, shift, side)
 *   requires: output is the landmark net's 136 numbers for the crop ({width, height})
 *             it was given padded to a centred square of side pixels; shift {x, y}
 *   ensures:  returns the 68 points [{x, y}] in the photo's pixels: the package's
 *             post-processing (in single precision, as its tensors are) and its
 *             landmarks, relative to the crop and then shifted by shift
 */
function landmarkPositions(output, crop, shift, side) {
  const f = Math.fround;
  const scale = side / Math.max(crop.width, crop.height);
  const [scaledWidth, scaledHeight] = [crop.width * scale, crop.height * scale];
  const padX = scaledWidth < scaledHeight ? Math.abs(scaledWidth - scaledHeight) / 2 : 0;
  const padY = scaledHeight < scaledWidth ? Math.abs(scaledWidth - scaledHeight) / 2 : 0;
  const points = [];
  for (let k = 0; k < 68; k++) {
    const x = f(f(f(output[2 * k] * side) - f(padX)) / f(scaledWidth));
    const y = f(f(f(output[2 * k + 1] * side) - f(padY)) / f(scaledHeight));
    // As the package: to the crop's pixels, back to relative, and shifted.
    points.push({
      x: ((x * crop.width) / crop.width) * crop.width + shift.x,
      y: ((y * crop.height) / crop.height) * crop.height + shift.y,
    });
  }
  return points;
}

function centre(points) {
  const sum = points.reduce((s, p) => ({ x: s.x + p.x, y: s.y + p.y }), { x: 0, y: 0 });
  return { x: sum.x / points.length, y: sum.y / points.length };
}

// Where the package's aligned face box lies around the eyes and the mouth.
const ALIGN_X = 0.5;
const ALIGN_Y = 0.43;
const ALIGN_SCALE = 0.45;

/**
 * alignedBox(points, crop)
 *   requires: points from landmarkPositions for the crop ({width, height})
 *   ensures:  the face box the package's dlib-style alignment gives: a square set by
 *             the distance from the eyes to the mouth, placed around their centre
 */
function alignedBox(points, crop) {
  const leftEye = centre(points.slice(36, 42));
  const rightEye = centre(points.slice(42, 48));
  const mouth = centre(points.slice(48, 68));
  const toMouth = (p) => Math.sqrt((mouth.x - p.x) ** 2 + (mouth.y - p.y) ** 2);
  const size = Math.floor((toMouth(leftEye) + toMouth(rightEye)) / 2 / ALIGN_SCALE);
  const middle = centre([leftEye, rightEye, mouth]);
  const x = Math.floor(Math.max(0, middle.x - ALIGN_X * size));
  const y = Math.floor(Math.max(0, middle.y - ALIGN_Y * size));
  return { x, y, width: Math.min(size, crop.width + x), height: Math.min(size, crop.height + y) };
}

module.exports = { alignedBox, clipToImage, landmarkPositions, squarePixels };
