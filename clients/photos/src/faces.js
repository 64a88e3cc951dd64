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

function packageDir(name) {
  return path.dirname(require.resolve(`${name}/package.json`));
}

/**
 * Finds faces in photos and describes each one. Build it with FaceModel.load();
 * one instance per process (the WebAssembly backend is process-wide).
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
    return new FaceModel();
  }

  /**
   * find(image)
   *   requires: image is {width, height, data: RGB bytes} (see image.js)
   *   ensures:  resolves to one {box: {x, y, width, height} in whole pixels, score in
   *             (0, 1], descriptor: 128 numbers} per face found, in reading order (top
   *             to bottom, then left to right); [] when there is none
   */
  async find(image) {
    const input = tf.tensor3d(image.data, [image.height, image.width, 3], 'int32');
    let found;
    try {
      found = await faceapi
        .detectAllFaces(input, new faceapi.SsdMobilenetv1Options({ minConfidence: MIN_DETECTION_SCORE }))
        .withFaceLandmarks()
        .withFaceDescriptors();
    } finally {
      input.dispose();
    }
    const faces = found.map(({ detection, descriptor }) => ({
      box: wholePixels(detection.box, image),
      score: detection.score,
      descriptor: Array.from(descriptor),
    }));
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
