'use strict';

// The SSD MobileNet face detector, run by the native ONNX runtime: the
// package's weights, with each batch norm, bias and clipping folded into its
// convolution, written as an ONNX graph in memory when the model loads; and
// the boxes and scores read from its output as the package reads them.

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
 * foldedDetector(weights)
 *   requires: weights is readWeights() of the detector's files
 *   ensures:  the detector's layers with each batch norm folded into its convolution's
 *             filter and bias: {first, layers: [{depthwise, pointwise, stride}], extra,
 *             predictors: [{box, score}], anchors}, each convolution {filter in the
 *             TensorFlow layout, bias}, as {shape, data: Float32Array}
 */
function foldedDetector(weights) {
  const get = (name) => weights.get(name) ?? missing(name);
  const pointwise = (prefix) => ({ filter: get(`${prefix}/weights`), bias: get(`${prefix}/convolution_bn_offset`) });
  const linear = (prefix) => ({ filter: get(`${prefix}/weights`), bias: get(`${prefix}/biases`) });
  const depthwise = (prefix) => {
    const { shape, data } = get(`${prefix}/depthwise_weights`);
    const [scale, offset, mean, variance] = ['gamma', 'beta', 'moving_mean', 'moving_variance'].map((n) => get(`${prefix}/BatchNorm/${n}`).data);
    const gain = scale.map((g, c) => g / Math.sqrt(variance[c] + BATCH_NORM_EPSILON));
    const channels = gain.length;
    const filter = new Float32Array(data.length);
    for (let i = 0; i < data.length; i++) filter[i] = data[i] * gain[i % channels];
    return { filter: { shape, data: filter }, bias: { shape: [channels], data: offset.map((o, c) => o - mean[c] * gain[c]) } };
  };
  const layers = [];
  for (let i = 1; i <= 13; i++) {
    layers.push({
      depthwise: depthwise(`MobilenetV1/Conv2d_${i}_depthwise`),
      pointwise: pointwise(`MobilenetV1/Conv2d_${i}_pointwise`),
      stride: [2, 4, 6, 12].includes(i) ? 2 : 1,
    });
  }
  return {
    first: pointwise('MobilenetV1/Conv2d_0_pointwise'),
    layers,
    extra: [0, 1, 2, 3, 4, 5, 6, 7].map((i) => pointwise(`Prediction/Conv2d_${i}_pointwise`)),
    predictors: [0, 1, 2, 3, 4, 5].map((i) => ({
      box: linear(`Prediction/BoxPredictor_${i}/BoxEncodingPredictor`),
      score: linear(`Prediction/BoxPredictor_${i}/ClassPredictor`),
    })),
    anchors: get('Output/extra_dim').data,
  };
}

function missing(name) {
  throw new Error(`the detector's weights have no ${name}`);
}

/**
 * detectorGraph(folded)
 *   ensures: the ONNX model of the folded detector: input "pixels" [1, side, side, 3]
 *            (RGB 0..255, the photo padded to a square and scaled: see crops.js),
 *            outputs "boxes" (4 encodings per anchor) and "scores" (3 class logits
 *            per anchor), anchors in the package's order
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
  const pixels = g.input('pixels', [1, DETECTOR_SIDE, DETECTOR_SIDE, 3]);
  const scaled = g.node('Sub', [g.node('Div', [pixels, g.constant([], new Float32Array([127.5]))]), g.constant([], new Float32Array([1]))]);
  let out = conv(g.node('Transpose', [scaled], { perm: [0, 3, 1, 2] }), folded.first, 2);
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

module.exports = { DETECTOR_SIDE, detectorGraph, facesFound, foldedDetector };
