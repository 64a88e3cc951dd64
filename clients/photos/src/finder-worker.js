'use strict';

// A FaceFinder's worker thread: decodes each photo it is sent, finds its faces
// and sends both back (the pixels moved, not copied).

const { parentPort } = require('worker_threads');
const { PhotoError } = require('./errors');
const { FaceModel } = require('./faces');
const { decodePhoto } = require('./image');

const loading = FaceModel.load();
// One photo at a time: the model is not re-entrant.
let queue = Promise.resolve();

parentPort.on('message', ({ id, name, bytes }) => {
  queue = queue.then(async () => {
    try {
      const model = await loading;
      const { type, width, height, data, turned } = decodePhoto(name, Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length));
      const faces = await model.find({ width, height, data });
      const own = data.byteOffset === 0 && data.byteLength === data.buffer.byteLength;
      parentPort.postMessage({ id, image: { type, width, height, data, turned }, faces }, own ? [data.buffer] : []);
    } catch (err) {
      if (err instanceof PhotoError) parentPort.postMessage({ id, photoError: { photo: err.photo, reason: err.reason } });
      else parentPort.postMessage({ id, fault: err.stack || String(err) });
    }
  });
});
