'use strict';

// Reads photo files into upright RGB pixels. Only JPEG and PNG are decoded;
// every other file, and any file the decoders reject, becomes a PhotoError
// that names the file.

const fs = require('fs');
const jpeg = require('jpeg-js');
const { PNG } = require('pngjs');
const { PhotoError } = require('./errors');
const { orientationOf, upright } = require('./orientation');

// The detector pads a photo to a square of its longer side and shrinks that to
// 512x512, so memory and time follow the square of the longer side (a 4096-pixel
// side costs about 0.8 GB, 8192 pixels 2.5 GB) while a face in it must be
// ever larger to be found. Both sides are checked before pixels are allocated.
const MAX_SIDE = 4096;

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

/**
 * readPhoto(path)
 *   ensures: returns decodePhoto(path, the file's bytes)
 *   throws:  PhotoError: the file cannot be read, or decodePhoto refuses it
 */
function readPhoto(path) {
  let bytes;
  try {
    bytes = fs.readFileSync(path);
  } catch (err) {
    throw new PhotoError(path, `cannot read the file (${err.code || err.message})`);
  }
  return decodePhoto(path, bytes);
}

/**
 * decodePhoto(name, bytes)
 *   requires: bytes is a Buffer; name says where they came from, for messages
 *   ensures:  returns {type: 'jpeg'|'png', bytes, width, height, data: Uint8Array of
 *             RGB, 3 bytes per pixel, row by row, turned}: the pixels are upright, and
 *             turned is true when a JPEG's EXIF orientation turned them; transparent PNG
 *             pixels are laid on white; width and height are at most MAX_SIDE
 *   throws:   PhotoError: neither JPEG nor PNG, damaged, or wider or higher than MAX_SIDE
 */
function decodePhoto(name, bytes) {
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) {
    return { type: 'jpeg', bytes, ...decodeJpeg(name, bytes) };
  }
  if (bytes.subarray(0, 8).equals(PNG_SIGNATURE)) {
    return { type: 'png', bytes, turned: false, ...decodePng(name, bytes) };
  }
  throw new PhotoError(name, 'not a JPEG or PNG image');
}

function checkSize(name, width, height) {
  if (width > MAX_SIDE || height > MAX_SIDE) {
    throw new PhotoError(name, `${width}x${height} pixels; photos may be at most ${MAX_SIDE} pixels wide and high ` +
      '(scale it down: the detector looks at 512x512 pixels)');
  }
}

function decodeJpeg(name, bytes) {
  let image;
  try {
    image = jpeg.decode(bytes, {
      useTArray: true,
      formatAsRGBA: false,
      // Its own cap, checked before it allocates; the sides are checked after.
      maxResolutionInMP: (MAX_SIDE * MAX_SIDE) / 1e6,
    });
  } catch (err) {
    throw new PhotoError(name, `damaged or unsupported JPEG (${err.message || err})`);
  }
  if (!image.width || !image.height) throw new PhotoError(name, 'JPEG with no pixels');
  checkSize(name, image.width, image.height);
  const orientation = orientationOf(bytes);
  return { ...upright(image, orientation), turned: orientation !== 1 };
}

function decodePng(name, bytes) {
  // IHDR comes first: width and height at bytes 16 and 20.
  if (bytes.length >= 24) checkSize(name, bytes.readUInt32BE(16), bytes.readUInt32BE(20));
  let png;
  try {
    png = PNG.sync.read(bytes);
  } catch (err) {
    throw new PhotoError(name, `damaged or unsupported PNG (${err.message || err})`);
  }
  const { width, height, data: rgba } = png;
  const data = new Uint8Array(width * height * 3);
  for (let from = 0, to = 0; from < rgba.length; from += 4, to += 3) {
    const alpha = rgba[from + 3];
    for (let c = 0; c < 3; c++) {
      data[to + c] = Math.round((rgba[from + c] * alpha + 255 * (255 - alpha)) / 255);
    }
  }
  return { width, height, data };
}

module.exports = { decodePhoto, readPhoto };
