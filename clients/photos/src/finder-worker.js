'use strict';

// A FaceFinder's worker process (see finder.js for why a process): decodes each
// photo it is sent, finds its faces and sends them back, with the photo's pixels
// when asked. After the message
// {end: true} it sends nothing more, drops the photos still queued and
// disconnects once the photo it is on is done; a parent that goes away ends it
// the same way.

const { PhotoError } = require('./errors');
const { FaceModel } = require('./faces');
const sharp = require('sharp');
const { decodePhoto } = require('./image');
const { withThumbnails } = require('./thumbs');

// One process per core decodes: libvips' own threads would only contend.
sharp.concurrency(1);
const seconds = Number(process.argv[2]);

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
  const { id, name, bytes, pixels: wantPixels } = message;
  queue = queue.then(async () => {
    if (!wanted()) return;
    let reply;
    try {
      const model = await loading;
      const photo = await decodePhoto(name, Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length), { seconds });
      const { type, width, height, turned, pixels } = photo;
      const faces = withThumbnails(photo, await model.findInPhoto(photo));
      // The pixels cross to the parent only when it wants them (tens of megabytes a photo).
      reply = { id, image: { type, width, height, turned, pixels: wantPixels ? pixels : null }, faces };
    } catch (err) {
      if (err instanceof PhotoError) reply = { id, photoError: { photo: err.photo, reason: err.reason } };
      else reply = { id, fault: err.stack || String(err) };
    }
    // A parent gone while the photo was being done cannot be answered: nobody waits for it.
    if (wanted()) process.send(reply, () => {});
  });
});
