'use strict';

// Reads photo files into upright RGB pixels. Only JPEG and PNG are decoded;
// every other file, and any file the decoders reject, becomes a PhotoError
// that names the file.

const fs = require('fs');
const jpeg = require('jpeg-js');
const { PNG } = require('pngjs');
const { PhotoError } = require('./errors');
const { orientationOf, upright } = require('./orientation');

// jpeg-js refuses larger images by itself; PNG gets the same cap before its
// pixels are allocated.
const MAX_MEGAPIXELS = 100;

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

/**
 * readPhoto(path)
 *   ensures: returns {type: 'jpeg'|'png', bytes: the file, width, height,
 *            data: Uint8Array of RGB, 3 bytes per pixel, row by row, turned}: the pixels
 *            are upright, and turned is true when a JPEG's EXIF orientation turned them;
 *            transparent PNG pixels are laid on white
 *   throws:  PhotoError: the file cannot be read, is neither JPEG nor PNG, or is damaged
 */
function readPhoto(path) {
  let bytes;
  try {
    bytes = fs.readFileSync(path);
  } catch (err) {
    throw new PhotoError(path, `cannot read the file (${err.code || err.message})`);
  }
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) {
    return { type: 'jpeg', bytes, ...decodeJpeg(path, bytes) };
  }
  if (bytes.subarray(0, 8).equals(PNG_SIGNATURE)) {
    return { type: 'png', bytes, turned: false, ...decodePng(path, bytes) };
  }
  throw new PhotoError(path, 'not a JPEG or PNG image');
}

function decodeJpeg(path, bytes) {
  let image;
  try {
    image = jpeg.decode(bytes, {
      useTArray: true,
      formatAsRGBA: false,
      maxResolutionInMP: MAX_MEGAPIXELS,
    });
  } catch (err) {
    throw new PhotoError(path, `damaged or unsupported JPEG (${err.message || err})`);
  }
  if (!image.width || !image.height) throw new PhotoError(path, 'JPEG with no pixels');
  const orientation = orientationOf(bytes);
  return { ...upright(image, orientation), turned: orientation !== 1 };
}

function decodePng(path, bytes) {
  // IHDR comes first: width and height at bytes 16 and 20.
  if (bytes.length >= 24 && (bytes.readUInt32BE(16) * bytes.readUInt32BE(20)) / 1e6 > MAX_MEGAPIXELS) {
    throw new PhotoError(path, `PNG larger than ${MAX_MEGAPIXELS} megapixels`);
  }
  let png;
  try {
    png = PNG.sync.read(bytes);
  } catch (err) {
    throw new PhotoError(path, `damaged or unsupported PNG (${err.message || err})`);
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

module.exports = { readPhoto };
