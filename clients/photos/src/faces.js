'use strict';

// The face-recognition model: an SSD MobileNet face detector, a 68-point
// landmark net that aligns each face, and a ResNet-34 that turns an aligned
// face into 128 numbers. All weights come from the installed face package;
// the three nets run on the CPU in the native ONNX runtime, fed and read as
// the package feeds and reads them (crops.js). Nothing is downloaded.

const path = require('path');
const ort = require('onnxruntime-node');
const { alignedBox, clipToImage, landmarkPositions, squarePixels } = require('./crops');
const { DETECTOR_SIDE, anchorsOf, detectorGraph, facesFound } = require('./detector');
const { DESCRIPTOR_SIDE, LANDMARK_SIDE, descriptorGraph, landmarkGraph } = require('./face-nets');
const { photoBox } = require('./image');
const { distinct, quarters, smallerView, turned } = require('./passes');
const { faceQuality } = require('./quality');
const { readWeights } = require('./weights');

// Faces given to the landmark and descriptor nets at once: a batch is cheaper
// per face than one at a time, and this bounds its memory on a crowded photo.
const FACES_PER_BATCH = 16;
const DESCRIPTOR_LENGTH = 128;
const LANDMARK_OUTPUTS = 136;

function weightsDir() {
  return path.join(path.dirname(require.resolve('@vladmandic/face-api/package.json')), 'model');
}

// A session that runs its graph on the given number of threads, which do not
// spin between runs.
async function session(model, threads) {
  return ort.InferenceSession.create(model, {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
    extra: { session: { intra_op: { allow_spinning: '0' } } },
  });
}

// Runs net on the regions (whole pixels inside the image, not empty), each
// padded to a centred square of side pixels, FACES_PER_BATCH at a time;
// resolves to each region's outputs (size numbers).
async function perFace(image, regions, net, side, output, size) {
  const results = [];
  for (let at = 0; at < regions.length; at += FACES_PER_BATCH) {
    const batch = regions.slice(at, at + FACES_PER_BATCH);
    const values = side * side * 3;
    const pixels = new Float32Array(batch.length * values);
    batch.forEach((region, i) => squarePixels(image, region, side, { centred: true, out: pixels, at: i * values }));
    const out = await net.run({ pixels: new ort.Tensor('float32', pixels, [batch.length, side, side, 3]) });
    const data = out[output].data;
    batch.forEach((region, i) => results.push(data.subarray(i * size, (i + 1) * size)));
  }
  return results;
}

const usable = (box) => box.width > 0 && box.height > 0;
// A photo fewer than half of whose faces score this much (none when it has none) is
// searched again turned by a quarter each way: the detector finds sideways faces, but
// with lower scores than upright ones (dlib's collage: 0.53 to 0.96 turned, against
// 0.96 to 1.00 for all but one of them upright).
const UPRIGHT_SCORE = 0.9;

/**
 * Finds faces in photos and describes each one. Build it with FaceModel.load();
 * one instance per thread, and one thread per process that loads it (see finder.js).
 */
class FaceModel {
  /**
   * FaceModel.load({threads})
   *   requires: threads is how many threads each net may use (default 1)
   *   ensures:  resolves to a model with the three nets loaded from the package's files
   *   throws:   Error: the runtime or the weights cannot be loaded (a broken install)
   */
  static async load({ threads = 1 } = {}) {
    const dir = weightsDir();
    const detectorWeights = readWeights(dir, 'ssd_mobilenetv1_model');
    const detector = await session(detectorGraph(detectorWeights), threads);
    const landmarks = await session(landmarkGraph(readWeights(dir, 'face_landmark_68_model')), threads);
    const descriptors = await session(descriptorGraph(readWeights(dir, 'face_recognition_model')), threads);
    return new FaceModel({ detector, landmarks, descriptors, anchors: anchorsOf(detectorWeights) });
  }

  constructor(nets) {
    this.nets = nets;
  }

  // The faces the detector finds: [{score, box}], box {x, y, width, height} in the photo's pixels.
  async detect(image) {
    const whole = { x: 0, y: 0, width: image.width, height: image.height };
    const pixels = new ort.Tensor('float32', squarePixels(image, whole, DETECTOR_SIDE), [1, DETECTOR_SIDE, DETECTOR_SIDE, 3]);
    const { boxes, scores } = await this.nets.detector.run({ pixels });
    return facesFound(boxes.data, scores.data, this.nets.anchors, image).map(({ score, left, top, right, bottom }) => ({
      score,
      box: { x: left * image.width, y: top * image.height, width: (right - left) * image.width, height: (bottom - top) * image.height },
    }));
  }

  // The faces the detector finds in the photo, at half the scale in grey around it,
  // and in its quarters when it is large (passes.js); each face once, as the
  // first of these finds it (the photo's own boxes are those the nets were checked on).
  async detectAll(image) {
    const found = await this.detect(image);
    const smaller = smallerView(image);
    for (const face of await this.detect(smaller.image)) found.push({ ...face, box: smaller.map(face.box) });
    for (const tile of quarters(image)) {
      for (const face of await this.detect(tile.image)) {
        if (!tile.inner(face.box)) found.push({ ...face, box: tile.map(face.box) });
      }
    }
    return distinct(found);
  }

  /**
   * find(image)
   *   requires: image is {width, height, data: RGB bytes} (see image.js)
   *   ensures:  resolves to one {box: {x, y, width, height} in whole pixels, score in
   *             (0, 1], quality: {frontal, sharpness} (quality.js), descriptor: 128
   *             numbers} per face found, in reading order (top to bottom, then left to
   *             right); [] when there is none. A photo where no more than half of the faces
   *             score UPRIGHT_SCORE is searched again turned a quarter each way, and a face found so is
   *             described upright, its box in the photo's pixels
   */
  async find(image) {
    let faces = await this.findUpright(image);
    if (faces.filter((face) => face.score >= UPRIGHT_SCORE).length * 2 <= faces.length) {
      for (const quarter of [1, 3]) {
        const turn = turned(image, quarter);
        for (const face of await this.findUpright(turn.image)) faces.push({ ...face, box: wholePixels(turn.map(face.box), image) });
      }
      // A sideways face's box is the turned photo's, which scores it higher.
      faces = distinct(faces, { byScore: true });
    }
    return faces.sort((a, b) => a.box.y - b.box.y || a.box.x - b.box.x);
  }

  async findUpright(image) {
    const { width, height } = image;
    // Each face once: landmarks on its detected box, then the descriptor on the
    // box the landmarks align; a box with no pixels in the photo is dropped.
    const detected = (await this.detectAll(image))
      .map((face) => ({ ...face, crop: clipToImage(face.box, width, height) }))
      .filter((face) => usable(face.crop));
    const landmarks = await perFace(image, detected.map((face) => face.crop), this.nets.landmarks, LANDMARK_SIDE,
      'landmarks', LANDMARK_OUTPUTS);
    const aligned = detected
      .map((face, i) => {
        const points = landmarkPositions(landmarks[i], face.crop, face.box, LANDMARK_SIDE);
        return { ...face, points, region: clipToImage(alignedBox(points, face.crop), width, height) };
      })
      .filter((face) => usable(face.region));
    const descriptors = await perFace(image, aligned.map((face) => face.region), this.nets.descriptors, DESCRIPTOR_SIDE,
      'descriptors', DESCRIPTOR_LENGTH);
    return aligned.map(({ box, score, points }, i) => ({
      box: wholePixels(box, image),
      score,
      quality: faceQuality(image, points),
      descriptor: Array.from(descriptors[i]),
    }));
  }

  /**
   * findInPhoto(photo)
   *   requires: photo from decodePhoto (image.js)
   *   ensures:  resolves to find(photo.pixels) with each box in the photo's own pixels
   */
  async findInPhoto(photo) {
    const faces = await this.find(photo.pixels);
    return faces.map((face) => ({ ...face, box: photoBox(face.box, photo) }));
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
