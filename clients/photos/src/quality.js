'use strict';

// How well a face can be judged, from its box, its detection score and its 68
// landmarks: faces the network sees poorly (small, blurred, turned away) lie
// near the faces of other people, so they are kept and shown but neither
// grouped, enrolled nor named. Measured with bench/photos_quality.js on 2,398
// labelled photos of 840 people (small, compressed crops: faces of about 40
// pixels): the nearest other face is the same person for 77% of the faces scored
// under 0.63 and 73% of those under 0.38 sharp, against 82-87% for the rest;
// frontal hardly mattered there (mostly frontal faces); the gates sit below the
// lowest of dlib's example collage (score 0.87, frontal 0.36, sharpness 0.31).

// The side the face is resampled to for its sharpness: a small face enlarged to
// it is smooth, a large one reduced to it keeps its detail.
const SHARPNESS_SIDE = 48;

/** The gates a face must pass to be grouped, enrolled and named. */
const GATES = {
  // The box's shorter side in pixels: in the group photos beside dlib's collage,
  // twelve faces of 27 to 42 pixels from five photos lay within naming's distance.
  minSide: 50,
  // The detector's score.
  minScore: 0.6,
  // frontal(): 1 seen from the front, 0 in profile.
  minFrontal: 0.3,
  // sharpness(): the Laplacian's mean magnitude over the contrast.
  minSharpness: 0.3,
};

function centre(points) {
  const sum = points.reduce((s, p) => ({ x: s.x + p.x, y: s.y + p.y }), { x: 0, y: 0 });
  return { x: sum.x / points.length, y: sum.y / points.length };
}

/**
 * frontal(points)
 *   requires: points are the 68 landmarks
 *   ensures:  returns a number in [0, 1]: how evenly the nose tip lies between the two
 *             sides of the jaw, measured along the line of the eyes (1 when even)
 */
function frontal(points) {
  const leftEye = centre(points.slice(36, 42));
  const rightEye = centre(points.slice(42, 48));
  const length = Math.hypot(rightEye.x - leftEye.x, rightEye.y - leftEye.y) || 1;
  const along = (p) => ((p.x - leftEye.x) * (rightEye.x - leftEye.x) + (p.y - leftEye.y) * (rightEye.y - leftEye.y)) / length;
  const nose = along(points[30]);
  const left = nose - along(points[2]);
  const right = along(points[14]) - nose;
  if (left <= 0 || right <= 0) return 0;
  return Math.min(left, right) / Math.max(left, right);
}

/**
 * sharpness(image, points)
 *   requires: image {width, height, data: RGB bytes}; points the 68 landmarks in its pixels
 *   ensures:  returns a number >= 0: the mean magnitude of the Laplacian of the face's
 *             grey levels (its landmarks' bounding square resampled to SHARPNESS_SIDE,
 *             each sample the mean of the pixels it covers) over their standard
 *             deviation; 0 for a flat face
 */
function sharpness(image, points) {
  const xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  const side = Math.max(Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys), 1);
  const x0 = (Math.max(...xs) + Math.min(...xs)) / 2 - side / 2;
  const y0 = (Math.max(...ys) + Math.min(...ys)) / 2 - side / 2;
  const n = SHARPNESS_SIDE;
  const step = side / n;
  const grey = new Float64Array(n * n);
  for (let ty = 0; ty < n; ty++) {
    for (let tx = 0; tx < n; tx++) {
      let sum = 0;
      let count = 0;
      const xa = Math.max(0, Math.floor(x0 + tx * step));
      const xb = Math.min(image.width, Math.max(xa + 1, Math.floor(x0 + (tx + 1) * step)));
      const ya = Math.max(0, Math.floor(y0 + ty * step));
      const yb = Math.min(image.height, Math.max(ya + 1, Math.floor(y0 + (ty + 1) * step)));
      for (let y = ya; y < yb; y++) {
        for (let x = xa; x < xb; x++) {
          const at = (y * image.width + x) * 3;
          sum += 0.299 * image.data[at] + 0.587 * image.data[at + 1] + 0.114 * image.data[at + 2];
          count += 1;
        }
      }
      grey[ty * n + tx] = count > 0 ? sum / count : 0;
    }
  }
  const mean = grey.reduce((s, v) => s + v, 0) / grey.length;
  const deviation = Math.sqrt(grey.reduce((s, v) => s + (v - mean) ** 2, 0) / grey.length);
  if (deviation < 1e-9) return 0;
  let laplacian = 0;
  for (let y = 1; y < n - 1; y++) {
    for (let x = 1; x < n - 1; x++) {
      const at = y * n + x;
      laplacian += Math.abs(4 * grey[at] - grey[at - 1] - grey[at + 1] - grey[at - n] - grey[at + n]);
    }
  }
  return laplacian / ((n - 2) * (n - 2)) / deviation;
}

/**
 * faceQuality(image, points)
 *   ensures: returns {frontal, sharpness} of the face whose landmarks are points
 */
function faceQuality(image, points) {
  return { frontal: frontal(points), sharpness: sharpness(image, points) };
}

/**
 * judgeable(face, gates)
 *   requires: face {box, score, quality} as the model finds it (score and quality may be
 *             missing in a cache written before they were kept: such a face is judged by
 *             its size alone)
 *   ensures:  returns null when the face passes every gate, else the reason in words
 */
function judgeable(face, gates = GATES) {
  if (Math.min(face.box.width, face.box.height) < gates.minSide) return 'too small to name';
  if (face.score !== undefined && face.score < gates.minScore) return 'too unclear to name';
  if (face.quality !== undefined) {
    if (face.quality.frontal < gates.minFrontal) return 'too turned away to name';
    if (face.quality.sharpness < gates.minSharpness) return 'too blurred to name';
  }
  return null;
}

module.exports = { GATES, faceQuality, frontal, judgeable, sharpness };
