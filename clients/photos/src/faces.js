'use strict';

// The face-recognition model: an SSD MobileNet face detector, a 68-point
// landmark net that aligns each face, and a ResNet-34 that turns an aligned
// face into 128 numbers. All weights come from the installed package; the
// three nets run on the CPU in the native ONNX runtime, and the package's own
// code (on its WebAssembly backend) prepares their inputs and reads their
// outputs. Nothing is downloaded.

const path = require('path');
const ort = require('onnxruntime-node');
const faceapi = require('@vladmandic/face-api/dist/face-api.node-wasm.js');
const { DETECTOR_SIDE, detectorGraph, detectorInput, facesFound, foldedDetector } = require('./detector');
const { DESCRIPTOR_SIDE, LANDMARK_SIDE, descriptorGraph, landmarkGraph } = require('./face-nets');

const { tf } = faceapi;

// Faces given to the landmark and descriptor nets at once: a batch is cheaper
// per face than one at a time, and this bounds its memory on a crowded photo.
const FACES_PER_BATCH = 16;

function packageDir(name) {
  return path.dirname(require.resolve(`${name}/package.json`));
}

// A session on one thread, which it does not keep busy between runs: the
// finder runs one model per core itself.
async function session(model, threads) {
  return ort.InferenceSession.create(model, {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
    extra: { session: { intra_op: { allow_spinning: '0' } } },
  });
}

// Runs session on a batch the package prepared ([batch, side, side, 3]); resolves to the output's Float32Array.
async function runOn(sessionOf, batch, output) {
  const pixels = new ort.Tensor('float32', batch.dataSync(), batch.shape);
  const out = await sessionOf.run({ pixels });
  return out[output].data;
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
   * FaceModel.load({threads})
   *   requires: threads is how many threads each net may use (default 1)
   *   ensures:  resolves to a model with the three nets loaded from the package's files
   *   throws:   Error: the backend, the runtime or the weights cannot be loaded (a broken install)
   */
  static async load({ threads = 1 } = {}) {
    tf.setWasmPaths(path.join(packageDir('@tensorflow/tfjs-backend-wasm'), 'dist') + path.sep);
    if (!(await tf.setBackend('wasm'))) throw new Error('the WebAssembly backend did not start');
    await tf.ready();
    const weights = path.join(packageDir('@vladmandic/face-api'), 'model');
    const { ssdMobilenetv1, faceLandmark68Net, faceRecognitionNet } = faceapi.nets;
    await ssdMobilenetv1.loadFromDisk(weights);
    await faceLandmark68Net.loadFromDisk(weights);
    await faceRecognitionNet.loadFromDisk(weights);
    const folded = foldedDetector(tf, ssdMobilenetv1.params);
    const [detector, landmarks, descriptors] = await Promise.all([
      session(detectorGraph(folded), threads),
      session(landmarkGraph(faceLandmark68Net.faceFeatureExtractor.params, faceLandmark68Net.params), threads),
      session(descriptorGraph(faceRecognitionNet.params), threads),
    ]);
    // The weights now live in the sessions.
    for (const net of [ssdMobilenetv1, faceLandmark68Net, faceRecognitionNet]) net.dispose();
    return new FaceModel({ detector, landmarks, descriptors, anchors: folded.anchors });
  }

  constructor(nets) {
    this.nets = nets;
  }

  // The faces the detector finds, as the package's FaceDetections in image pixels.
  async detect(image) {
    const pixels = new ort.Tensor('float32', detectorInput(image), [1, 3, DETECTOR_SIDE, DETECTOR_SIDE]);
    const { boxes, scores } = await this.nets.detector.run({ pixels });
    const { width, height } = image;
    return facesFound(boxes.data, scores.data, this.nets.anchors, image).map(({ score, left, top, right, bottom }) =>
      new faceapi.FaceDetection(score, new faceapi.Rect(left, top, right - left, bottom - top), { width, height }));
  }

  // The landmarks of each crop, as the package's FaceLandmarks68 relative to the crop.
  async landmarks(crops) {
    const input = await faceapi.toNetInput(crops);
    const batch = tf.tidy(() => tf.cast(input.toBatchTensor(LANDMARK_SIDE, true), 'float32'));
    let out;
    try {
      out = await runOn(this.nets.landmarks, batch, 'landmarks');
    } finally {
      batch.dispose();
    }
    const dimensions = input.inputDimensions.map(([height, width]) => ({ height, width }));
    const relative = tf.tidy(() =>
      faceapi.nets.faceLandmark68Net.postProcess(tf.tensor2d(out, [crops.length, 136]), LANDMARK_SIDE, dimensions).dataSync());
    return crops.map((crop, i) => new faceapi.FaceLandmarks68(
      Array.from({ length: 68 }, (_, k) => new faceapi.Point(relative[i * 136 + 2 * k], relative[i * 136 + 2 * k + 1])),
      dimensions[i],
    ));
  }

  // The descriptor of each crop (128 numbers).
  async descriptors(crops) {
    const input = await faceapi.toNetInput(crops);
    const batch = tf.tidy(() => tf.cast(input.toBatchTensor(DESCRIPTOR_SIDE, true), 'float32'));
    let out;
    try {
      out = await runOn(this.nets.descriptors, batch, 'descriptors');
    } finally {
      batch.dispose();
    }
    return crops.map((crop, i) => out.subarray(i * 128, (i + 1) * 128));
  }

  /**
   * find(image)
   *   requires: image is {width, height, data: RGB bytes} (see image.js)
   *   ensures:  resolves to one {box: {x, y, width, height} in whole pixels, score in
   *             (0, 1], descriptor: 128 numbers} per face found, in reading order (top
   *             to bottom, then left to right); [] when there is none
   */
  async find(image) {
    const detections = await this.detect(image);
    // Each face once: landmarks on its detected box, then the descriptor on the
    // box the landmarks align.
    const landmarks = await perFace(image, detections.map((d) => d.forSize(image.width, image.height).box),
      (crops) => this.landmarks(crops));
    const located = detections.flatMap((detection, i) =>
      (landmarks[i] ? [faceapi.extendWithFaceLandmarks(faceapi.extendWithFaceDetection({}, detection), landmarks[i])] : []));
    const descriptors = await perFace(image, located.map((face) => face.landmarks.align(null, { useDlibAlignment: true })),
      (crops) => this.descriptors(crops));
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
