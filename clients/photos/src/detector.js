'use strict';

// The SSD MobileNet face detector, run by the native ONNX runtime: the
// package's weights, with each batch norm, bias and clipping folded into its
// convolution, written as an ONNX graph in memory when the model loads. The
// photo is padded to a square and scaled to the detector's side here, from its
// bytes, straight into the network's input.

const { Graph } = require('./onnx');

// The detector's own default: faces it scores lower are not reported.
const MIN_DETECTION_SCORE = 0.5;
// The detector's own limits: at most this many faces, and of two boxes that
// overlap by more than this (intersection over union) only the better one.
const MAX_FACES = 100;
const MAX_OVERLAP = 0.5;
// The detector looks at the photo padded to a square (bottom or right) and scaled to this side.
const DETECTOR_SIDE = 512;
// The batch-norm epsilon the detector was trained with.
const BATCH_NORM_EPSILON = 0.0010000000474974513;

/**
 * The detector's layers with each batch norm folded into its convolution's
 * filter and bias: {first, layers: [{depthwise, pointwise, stride}], extra,
 * predictors: [{box, score}], anchors}, each convolution {filter in the TensorFlow
 * layout, bias}, as Float32Arrays with their shapes.
 */
function foldedDetector(tf, params) {
  const read = (t) => ({ shape: t.shape, data: t.dataSync() });
  const pointwise = (p) => ({ filter: read(p.filters), bias: read(p.batch_norm_offset) });
  const linear = (p) => ({ filter: read(p.filters), bias: read(p.bias) });
  const depthwise = (p) => tf.tidy(() => {
    const gain = tf.div(p.batch_norm_scale, tf.sqrt(tf.add(p.batch_norm_variance, BATCH_NORM_EPSILON)));
    return {
      filter: read(tf.mul(p.filters, tf.reshape(gain, [1, 1, -1, 1]))),
      bias: read(tf.sub(p.batch_norm_offset, tf.mul(p.batch_norm_mean, gain))),
    };
  });
  const net = params.mobilenetv1;
  const layers = [];
  for (let i = 1; i <= 13; i++) {
    layers.push({
      depthwise: depthwise(net[`conv_${i}`].depthwise_conv),
      pointwise: pointwise(net[`conv_${i}`].pointwise_conv),
      stride: [2, 4, 6, 12].includes(i) ? 2 : 1,
    });
  }
  const head = params.prediction_layer;
  return {
    first: pointwise(net.conv_0),
    layers,
    extra: [0, 1, 2, 3, 4, 5, 6, 7].map((i) => pointwise(head[`conv_${i}`])),
    predictors: [0, 1, 2, 3, 4, 5].map((i) => ({
      box: linear(head[`box_predictor_${i}`].box_encoding_predictor),
      score: linear(head[`box_predictor_${i}`].class_predictor),
    })),
    anchors: params.output_layer.extra_dim.dataSync(),
  };
}

/**
 * detectorGraph(folded)
 *   ensures: the ONNX model of the folded detector: input "pixels" [1, 3, side,
 *            side] scaled to -1..1, outputs "boxes" (4 encodings per anchor) and
 *            "scores" (3 class logits per anchor), anchors in the package's order
 */
function detectorGraph(folded) {
  const g = new Graph();
  const low = g.constant([], new Float32Array([0]));
  const high = g.constant([], new Float32Array([6]));
  const flat = g.constant([1], new BigInt64Array([-1n]));
  const conv = (x, p, stride, { depthwise = false, clip = true } = {}) => {
    const out = g.conv(x, p.filter, p.bias, { stride, depthwise });
    return clip ? g.node('Clip', [out, low, high]) : out;
  };
  let out = conv(g.input('pixels', [1, 3, DETECTOR_SIDE, DETECTOR_SIDE]), folded.first, 2);
  const sources = [];
  folded.layers.forEach((layer, i) => {
    out = conv(conv(out, layer.depthwise, layer.stride, { depthwise: true }), layer.pointwise, 1);
    if (i + 1 === 11) sources.push(out);
  });
  sources.push(out);
  folded.extra.forEach((p, i) => {
    out = conv(out, p, i % 2 === 0 ? 1 : 2);
    if (i % 2 === 1) sources.push(out);
  });
  // Flattened in TensorFlow's order: row, column, then channel.
  const flattened = (which) => sources.map((s, i) =>
    g.node('Reshape', [g.node('Transpose', [conv(s, folded.predictors[i][which], 1, { clip: false })], { perm: [0, 2, 3, 1] }), flat]));
  const count = folded.anchors.length / 4;
  g.node('Concat', flattened('box'), { axis: 0 }, 'boxes');
  g.node('Concat', flattened('score'), { axis: 0 }, 'scores');
  g.output('boxes', [count * 4]);
  g.output('scores', [count * 3]);
  return g.model();
}

/**
 * detectorInput(image)
 *   requires: image is {width, height, data: RGB bytes}
 *   ensures:  the detector's input, [1, 3, DETECTOR_SIDE, DETECTOR_SIDE] as a
 *             Float32Array: the photo padded with black to a square (bottom or right),
 *             scaled bilinearly to the side (source = destination x side / DETECTOR_SIDE,
 *             as TensorFlow's resize without aligned corners) and mapped to -1..1
 */
function detectorInput({ width, height, data }) {
  const side = Math.max(width, height);
  const scale = side / DETECTOR_SIDE;
  const plane = DETECTOR_SIDE * DETECTOR_SIDE;
  const out = new Float32Array(3 * plane);
  const spans = (limit) => Array.from({ length: DETECTOR_SIDE }, (_, i) => {
    const at = i * scale;
    const first = Math.floor(at);
    return { first, second: Math.min(Math.ceil(at), side - 1), frac: at - first, limit };
  });
  const rows = spans(height);
  const cols = spans(width);
  const pixel = (y, x, c) => (y < height && x < width ? data[(y * width + x) * 3 + c] : 0);
  for (let r = 0; r < DETECTOR_SIDE; r++) {
    const { first: y0, second: y1, frac: fy } = rows[r];
    for (let k = 0; k < DETECTOR_SIDE; k++) {
      const { first: x0, second: x1, frac: fx } = cols[k];
      for (let c = 0; c < 3; c++) {
        const top = pixel(y0, x0, c) + (pixel(y0, x1, c) - pixel(y0, x0, c)) * fx;
        const bottom = pixel(y1, x0, c) + (pixel(y1, x1, c) - pixel(y1, x0, c)) * fx;
        out[c * plane + r * DETECTOR_SIDE + k] = (top + (bottom - top) * fy) / 127.5 - 1;
      }
    }
  }
  return out;
}

// Anchor-relative encodings to boxes [top, left, bottom, right] relative to the
// detector's square, as the package's output layer decodes them.
function decodeBoxes(encodings, anchors, count) {
  const boxes = new Float32Array(count * 4);
  for (let i = 0; i < count; i++) {
    const [a0, a1, a2, a3] = anchors.subarray(i * 4, i * 4 + 4);
    const [e0, e1, e2, e3] = encodings.subarray(i * 4, i * 4 + 4);
    const height = a2 - a0;
    const width = a3 - a1;
    const centreY = (e0 / 10) * height + (a0 + height / 2);
    const centreX = (e1 / 10) * width + (a1 + width / 2);
    const halfHeight = (Math.exp(e2 / 5) * height) / 2;
    const halfWidth = (Math.exp(e3 / 5) * width) / 2;
    boxes.set([centreY - halfHeight, centreX - halfWidth, centreY + halfHeight, centreX + halfWidth], i * 4);
  }
  return boxes;
}

function overlap(boxes, i, j) {
  const [ti, li, bi, ri] = [Math.min(boxes[i * 4], boxes[i * 4 + 2]), Math.min(boxes[i * 4 + 1], boxes[i * 4 + 3]),
    Math.max(boxes[i * 4], boxes[i * 4 + 2]), Math.max(boxes[i * 4 + 1], boxes[i * 4 + 3])];
  const [tj, lj, bj, rj] = [Math.min(boxes[j * 4], boxes[j * 4 + 2]), Math.min(boxes[j * 4 + 1], boxes[j * 4 + 3]),
    Math.max(boxes[j * 4], boxes[j * 4 + 2]), Math.max(boxes[j * 4 + 1], boxes[j * 4 + 3])];
  const areaI = (bi - ti) * (ri - li);
  const areaJ = (bj - tj) * (rj - lj);
  if (areaI <= 0 || areaJ <= 0) return 0;
  const common = Math.max(Math.min(bi, bj) - Math.max(ti, tj), 0) * Math.max(Math.min(ri, rj) - Math.max(li, lj), 0);
  return common / (areaI + areaJ - common);
}

// The package's non-maximum suppression: best score first, a box dropped when it
// overlaps a kept one by more than MAX_OVERLAP.
function suppressOverlaps(boxes, scores) {
  const candidates = [];
  scores.forEach((score, i) => {
    if (score > MIN_DETECTION_SCORE) candidates.push(i);
  });
  candidates.sort((a, b) => scores[b] - scores[a]);
  const kept = [];
  for (const i of candidates) {
    if (kept.length >= MAX_FACES) break;
    if (kept.every((j) => overlap(boxes, i, j) <= MAX_OVERLAP)) kept.push(i);
  }
  return kept;
}

/**
 * facesFound(encodings, logits, anchors, image)
 *   requires: the detector's outputs for image (see detectorGraph) and its anchors
 *   ensures:  returns [{score, left, top, right, bottom}] relative to the photo (0..1), for
 *             the boxes kept by the non-maximum suppression, best first
 */
function facesFound(encodings, logits, anchors, { width, height }) {
  const count = anchors.length / 4;
  const scores = Array.from({ length: count }, (_, i) => 1 / (1 + Math.exp(-logits[i * 3 + 1])));
  const boxes = decodeBoxes(encodings, anchors, count);
  // Relative to the square, as the package scales them to the photo.
  const scale = DETECTOR_SIDE / Math.max(width, height);
  const padX = DETECTOR_SIDE / Math.round(width * scale);
  const padY = DETECTOR_SIDE / Math.round(height * scale);
  return suppressOverlaps(boxes, scores).map((i) => ({
    score: scores[i],
    top: Math.max(0, boxes[i * 4]) * padY,
    bottom: Math.min(1, boxes[i * 4 + 2]) * padY,
    left: Math.max(0, boxes[i * 4 + 1]) * padX,
    right: Math.min(1, boxes[i * 4 + 3]) * padX,
  }));
}

module.exports = { DETECTOR_SIDE, detectorGraph, detectorInput, facesFound, foldedDetector };
