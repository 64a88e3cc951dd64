'use strict';

// A FaceFinder's worker process (see finder.js for why a process): decodes each
// photo it is sent, finds its faces and sends both back. After the message
// {end: true} it sends nothing more, drops the photos still queued and
// disconnects once the photo it is on is done; a parent that goes away ends it
// the same way.

const { PhotoError } = require('./errors');
const { FaceModel } = require('./faces');
const { decodePhoto } = require('./image');

const loading = FaceModel.load();
// One photo at a time: the model is not re-entrant.
let queue = Promise.resolve();
let ending = false;

const wanted = () => !ending && process.connected;

// Ctrl-C at a terminal reaches the whole process group: the parent decides what
// it stops, and ends this process when it is done.
process.on('SIGINT', () => {});

process.on('message', (message) => {
  if (message.end) {
    ending = true;
    // The parent sends nothing after this message, so no message of its is half
    // read when this end of the channel closes.
    queue = queue.then(() => {
      if (process.connected) process.disconnect();
    });
    return;
  }
  const { id, name, bytes } = message;
  queue = queue.then(async () => {
    if (!wanted()) return;
    let reply;
    try {
      const model = await loading;
      const { type, width, height, data, turned } = decodePhoto(name, Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length));
      reply = { id, image: { type, width, height, data, turned }, faces: await model.find({ width, height, data }) };
    } catch (err) {
      if (err instanceof PhotoError) reply = { id, photoError: { photo: err.photo, reason: err.reason } };
      else reply = { id, fault: err.stack || String(err) };
    }
    // A parent gone while the photo was being done cannot be answered: nobody waits for it.
    if (wanted()) process.send(reply, () => {});
  });
});
