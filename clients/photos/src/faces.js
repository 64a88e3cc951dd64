'use strict';

// The face-recognition model: an SSD MobileNet face detector, a 68-point
// landmark net that aligns each face, and a ResNet-34 that turns an aligned
// face into 128 numbers. All weights come from the installed package and run
// on the CPU through WebAssembly; nothing is downloaded.

const path = require('path');
const faceapi = require('@vladmandic/face-api/dist/face-api.node-wasm.js');

const { tf } = faceapi;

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
// Faces given to the landmark and descriptor nets at once: a batch is cheaper
// per face than one at a time, and this bounds its memory on a crowded photo.
const FACES_PER_BATCH = 16;

function packageDir(name) {
  return path.dirname(require.resolve(`${name}/package.json`));
}

/**
 * The detector's layers with each batch norm, bias and clipping folded into its
 * convolution, so that every layer is one fused operation: the same network as
 * the package's own forward pass, which runs them as separate passes over each
 * layer's output (a fifth of the detector's time), to within rounding.
 */
function foldedDetector(params) {
  const pointwise = (p) => ({ filter: p.filters, bias: p.batch_norm_offset });
  const depthwise = (p) => {
    const gain = tf.div(p.batch_norm_scale, tf.sqrt(tf.add(p.batch_norm_variance, BATCH_NORM_EPSILON)));
    return {
      filter: tf.mul(p.filters, tf.reshape(gain, [1, 1, -1, 1])),
      bias: tf.sub(p.batch_norm_offset, tf.mul(p.batch_norm_mean, gain)),
    };
  };
  return tf.tidy(() => {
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
    const extra = [0, 1, 2, 3, 4, 5, 6, 7].map((i) => pointwise(head[`conv_${i}`]));
    const predictors = [0, 1, 2, 3, 4, 5].map((i) => {
      const p = head[`box_predictor_${i}`];
      return {
        box: { filter: p.box_encoding_predictor.filters, bias: p.box_encoding_predictor.bias },
        score: { filter: p.class_predictor.filters, bias: p.class_predictor.bias },
      };
    });
    const folded = { first: pointwise(net.conv_0), layers, extra, predictors, anchors: params.output_layer.extra_dim };
    for (const t of collectTensors(folded)) tf.keep(t);
    return folded;
  });
}

function collectTensors(value) {
  if (value instanceof tf.Tensor) return [value];
  if (value && typeof value === 'object') return Object.values(value).flatMap(collectTensors);
  return [];
}

// The detector's raw output for a [1, side, side, 3] input scaled to -1..1: per
// anchor, 4 box encodings and 3 class scores (Float32Arrays).
function runDetector(folded, x) {
  return tf.tidy(() => {
    const conv = (input, p, stride) =>
      tf.fused.conv2d({ x: input, filter: p.filter, strides: stride, pad: 'same', bias: p.bias, activation: 'relu6' });
    let out = conv(x, folded.first, 2);
    let layer11;
    folded.layers.forEach((layer, i) => {
      out = tf.fused.depthwiseConv2d({
        x: out, filter: layer.depthwise.filter, strides: layer.stride, pad: 'same', bias: layer.depthwise.bias, activation: 'relu6',
      });
      out = conv(out, layer.pointwise, 1);
      if (i + 1 === 11) layer11 = out;
    });
    const sources = [layer11, out];
    let extra = out;
    folded.extra.forEach((p, i) => {
      extra = conv(extra, p, i % 2 === 0 ? 1 : 2);
      if (i % 2 === 1) sources.push(extra);
    });
    const linear = (input, p) => tf.fused.conv2d({ x: input, filter: p.filter, strides: 1, pad: 'same', bias: p.bias });
    const boxes = tf.concat(sources.map((s, i) => tf.reshape(linear(s, folded.predictors[i].box), [-1])));
    const scores = tf.concat(sources.map((s, i) => tf.reshape(linear(s, folded.predictors[i].score), [-1])));
    return [boxes, scores];
  });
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

// The pixels inside box (whole pixels, within the image) as an int32 tensor.
function cropTensor(image, { x, y, width, height }) {
  const out = new Int32Array(width * height * 3);
  for (let row = 0; row < height; row++) {
    const from = ((y + row) * image.width + x) * 3;
    out.set(image.data.subarray(from, from + width * 3), row * width * 3);
  }
  return tf.tensor3d(out, [height, width, 3], 'int32');
}

// Runs net on the crops of boxes (clipped to the image), FACES_PER_BATCH at a
// time; resolves to one result per box, null where the box has no pixels.
async function perFace(image, boxes, net) {
  const clipped = boxes.map((box) => box.clipAtImageBorders(image.width, image.height));
  const results = new Array(boxes.length).fill(null);
  const usable = clipped.map((box, i) => i).filter((i) => clipped[i].width > 0 && clipped[i].height > 0);
  for (let at = 0; at < usable.length; at += FACES_PER_BATCH) {
    const batch = usable.slice(at, at + FACES_PER_BATCH);
    const crops = batch.map((i) => cropTensor(image, clipped[i]));
    try {
      const out = await net(crops);
      batch.forEach((i, k) => {
        results[i] = out[k];
      });
    } finally {
      tf.dispose(crops);
    }
  }
  return results;
}

/**
 * Finds faces in photos and describes each one. Build it with FaceModel.load();
 * one instance per thread (the WebAssembly backend is per thread).
 */
class FaceModel {
  /**
   * FaceModel.load()
   *   ensures: resolves to a model with the three nets loaded from the package's files
   *   throws:  Error: the backend or the weights cannot be loaded (a broken install)
   */
  static async load() {
    tf.setWasmPaths(path.join(packageDir('@tensorflow/tfjs-backend-wasm'), 'dist') + path.sep);
    if (!(await tf.setBackend('wasm'))) throw new Error('the WebAssembly backend did not start');
    await tf.ready();
    const weights = path.join(packageDir('@vladmandic/face-api'), 'model');
    await faceapi.nets.ssdMobilenetv1.loadFromDisk(weights);
    await faceapi.nets.faceLandmark68Net.loadFromDisk(weights);
    await faceapi.nets.faceRecognitionNet.loadFromDisk(weights);
    return new FaceModel(foldedDetector(faceapi.nets.ssdMobilenetv1.params));
  }

  constructor(detector) {
    this.detector = detector;
  }

  // The faces the detector finds, as the package's FaceDetections in image pixels.
  detect(image) {
    const { width, height } = image;
    const [encodings, logits] = tf.tidy(() => {
      const pixels = tf.tensor4d(image.data, [1, height, width, 3], 'int32');
      const side = Math.max(width, height);
      const square = tf.pad(tf.cast(pixels, 'float32'), [[0, 0], [0, side - height], [0, side - width], [0, 0]]);
      const scaled = side === DETECTOR_SIDE ? square : tf.image.resizeBilinear(square, [DETECTOR_SIDE, DETECTOR_SIDE]);
      return runDetector(this.detector, tf.sub(tf.div(scaled, 127.5), 1));
    });
    const classes = logits.dataSync();
    const encoded = encodings.dataSync();
    tf.dispose([encodings, logits]);
    const count = classes.length / 3;
    const anchors = this.detector.anchors.dataSync();
    const scores = Array.from({ length: count }, (_, i) => 1 / (1 + Math.exp(-classes[i * 3 + 1])));
    const boxes = decodeBoxes(encoded, anchors, count);
    // Relative to the square, as the package scales them to the photo.
    const scale = DETECTOR_SIDE / Math.max(width, height);
    const padX = DETECTOR_SIDE / Math.round(width * scale);
    const padY = DETECTOR_SIDE / Math.round(height * scale);
    return suppressOverlaps(boxes, scores).map((i) => {
      const top = Math.max(0, boxes[i * 4]) * padY;
      const bottom = Math.min(1, boxes[i * 4 + 2]) * padY;
      const left = Math.max(0, boxes[i * 4 + 1]) * padX;
      const right = Math.min(1, boxes[i * 4 + 3]) * padX;
      return new faceapi.FaceDetection(scores[i], new faceapi.Rect(left, top, right - left, bottom - top), { width, height });
    });
  }

  /**
   * find(image)
   *   requires: image is {width, height, data: RGB bytes} (see image.js)
   *   ensures:  resolves to one {box: {x, y, width, height} in whole pixels, score in
   *             (0, 1], descriptor: 128 numbers} per face found, in reading order (top
   *             to bottom, then left to right); [] when there is none
   */
  async find(image) {
    const detections = this.detect(image);
    // Each face once: landmarks on its detected box, then the descriptor on the
    // box the landmarks align.
    const landmarks = await perFace(image, detections.map((d) => d.forSize(image.width, image.height).box),
      (crops) => faceapi.nets.faceLandmark68Net.detectLandmarks(crops));
    const located = detections.flatMap((detection, i) =>
      (landmarks[i] ? [faceapi.extendWithFaceLandmarks(faceapi.extendWithFaceDetection({}, detection), landmarks[i])] : []));
    const descriptors = await perFace(image, located.map((face) => face.landmarks.align(null, { useDlibAlignment: true })),
      (crops) => faceapi.nets.faceRecognitionNet.computeFaceDescriptor(crops));
    const faces = located.flatMap(({ detection }, i) => (descriptors[i] ? [{
      box: wholePixels(detection.box, image),
      score: detection.score,
      descriptor: Array.from(descriptors[i]),
    }] : []));
    return faces.sort((a, b) => a.box.y - b.box.y || a.box.x - b.box.x);
  }
}

function wholePixels(box, image) {
  const x = Math.max(0, Math.round(box.x));
  const y = Math.max(0, Math.round(box.y));
  return {
    x,
    y,
    width: Math.min(image.width, Math.round(box.x + box.width)) - x,
    height: Math.min(image.height, Math.round(box.y + box.height)) - y,
  };
}

module.exports = { FaceModel };
