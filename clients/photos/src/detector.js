'use strict';

// The SSD MobileNet face detector, run by the native ONNX runtime: the
// package's weights written as an ONNX graph in memory when the model loads;
// and the boxes and scores read from its output as the package reads them.

const { Graph } = require('./onnx');
const { tensorOf } = require('./weights');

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
 * anchorsOf(weights)
 *   requires: weights is readWeights() of the detector's files
 *   ensures:  the anchor boxes, 4 numbers each, in the order of the detector's outputs
 */
function anchorsOf(weights) {
  return tensorOf(weights, 'Output/extra_dim').data;
}

/**
 * detectorGraph(weights)
 *   requires: weights is readWeights() of the detector's files
 *   ensures:  the ONNX model of the detector: input "pixels" [1, side, side, 3] (RGB
 *             0..255, the photo padded to a square and scaled: see crops.js), outputs
 *             "boxes" (4 encodings per anchor) and "scores" (3 class logits per
 *             anchor), anchors in the package's order; each batch norm is folded into
 *             its convolution's filter and bias, each clipping fused with it
 */
function detectorGraph(weights) {
  const g = new Graph();
  const get = (name) => g.weight(tensorOf(weights, name));
  const pointwise = (prefix) => ({ filter: get(`${prefix}/weights`), bias: get(`${prefix}/convolution_bn_offset`).name });
  const linear = (prefix) => ({ filter: get(`${prefix}/weights`), bias: get(`${prefix}/biases`).name });
  // filter x gain and offset - mean x gain, gain = scale / sqrt(variance + epsilon), per channel.
  const depthwise = (prefix) => {
    const filter = get(`${prefix}/depthwise_weights`);
    const [scale, offset, mean, variance] = ['gamma', 'beta', 'moving_mean', 'moving_variance'].map((n) => get(`${prefix}/BatchNorm/${n}`).name);
    const gain = g.node('Div', [scale, g.node('Sqrt', [g.node('Add', [variance, g.scalar(BATCH_NORM_EPSILON)])])]);
    // [channels, 1]: the filter's last two dimensions, [height, width, channels, 1].
    const perChannel = g.node('Reshape', [gain, g.constant([2], BigInt64Array.of(BigInt(filter.shape[2]), 1n))]);
    return {
      filter: { name: g.node('Mul', [filter.name, perChannel]), shape: filter.shape },
      bias: g.node('Sub', [offset, g.node('Mul', [mean, gain])]),
    };
  };
  const low = g.scalar(0);
  const high = g.scalar(6);
  const flat = g.constant([1], BigInt64Array.of(-1n));
  const conv = (x, p, stride, { isDepthwise = false, clip = true } = {}) => {
    const out = g.conv(x, p.filter, p.bias, { stride, depthwise: isDepthwise });
    return clip ? g.node('Clip', [out, low, high]) : out;
  };
  const pixels = g.input('pixels', [1, DETECTOR_SIDE, DETECTOR_SIDE, 3]);
  const scaled = g.node('Sub', [g.node('Div', [pixels, g.scalar(127.5)]), g.scalar(1)]);
  let out = conv(g.node('Transpose', [scaled], { perm: [0, 3, 1, 2] }), pointwise('MobilenetV1/Conv2d_0_pointwise'), 2);
  const sources = [];
  for (let i = 1; i <= 13; i++) {
    const stride = [2, 4, 6, 12].includes(i) ? 2 : 1;
    out = conv(conv(out, depthwise(`MobilenetV1/Conv2d_${i}_depthwise`), stride, { isDepthwise: true }),
      pointwise(`MobilenetV1/Conv2d_${i}_pointwise`), 1);
    if (i === 11) sources.push(out);
  }
  sources.push(out);
  for (let i = 0; i < 8; i++) {
    out = conv(out, pointwise(`Prediction/Conv2d_${i}_pointwise`), i % 2 === 0 ? 1 : 2);
    if (i % 2 === 1) sources.push(out);
  }
  // Flattened in TensorFlow's order: row, column, then channel.
  const flattened = (predictor) => sources.map((source, i) => g.node('Reshape', [
    g.node('Transpose', [conv(source, linear(`Prediction/BoxPredictor_${i}/${predictor}`), 1, { clip: false })], { perm: [0, 2, 3, 1] }),
    flat,
  ]));
  const count = anchorsOf(weights).length / 4;
  g.node('Concat', flattened('BoxEncodingPredictor'), { axis: 0 }, 'boxes');
  g.node('Concat', flattened('ClassPredictor'), { axis: 0 }, 'scores');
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

module.exports = { DETECTOR_SIDE, anchorsOf, detectorGraph, facesFound };
