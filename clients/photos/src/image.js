'use strict';

// Reads photo files into upright RGB pixels. Only JPEG and PNG are decoded;
// every other file, and any file the decoders reject, becomes a PhotoError
// that names the file.

const fs = require('fs');
const zlib = require('zlib');
const jpeg = require('jpeg-js');
const { PNG } = require('pngjs');
const { PhotoError } = require('./errors');
const { orientationOf, upright } = require('./orientation');

// The detector sees a photo padded to a square of its longer side and scaled
// to 512x512, so a face in a larger photo must be ever larger to be found; and
// the decoded photo is held whole (at 4096 pixels a side, 50 MB of RGB, and
// more in the JPEG decoder's own buffers). Both sides are checked before
// pixels are allocated.
const MAX_SIDE = 4096;
// A photo's file is read whole, after this bound is checked on its open
// descriptor; the largest photo the sides allow is a PNG of about 50 MB of RGB
// when barely compressed.
const MAX_FILE_BYTES = 64 * 1024 * 1024;
// jpeg-js's own account of what a decode allocates (its default is 512 MB); a
// JPEG within MAX_SIDE needs under 200 MB of it.
const MAX_JPEG_MEMORY_MB = 256;

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// How a file that is not a regular one is named in messages.
function fileKind(stat) {
  if (stat.isDirectory()) return 'a folder';
  if (stat.isFIFO()) return 'a FIFO';
  if (stat.isSocket()) return 'a socket';
  if (stat.isCharacterDevice() || stat.isBlockDevice()) return 'a device';
  return 'not a file';
}

/**
 * readPhotoFile(path, {wanted})
 *   requires: wanted(stat), when given, says whether a file of that fs.Stats is to be
 *             read at all
 *   ensures:  resolves to {stat, bytes}: the fs.Stats of the file opened and its bytes (a
 *             Buffer), or null bytes when wanted(stat) is false. Nothing blocks this
 *             thread: the file is opened without waiting (a FIFO or a device opens at
 *             once), its type and size are taken from the open descriptor, so a file
 *             swapped after it was listed is judged as it is, and at most
 *             MAX_FILE_BYTES + 1 bytes are ever read, also from a file that grows
 *   throws:   PhotoError: the file cannot be opened or read, is not a regular file, or
 *             is larger than any photo decodePhoto takes
 */
async function readPhotoFile(path, { wanted = () => true } = {}) {
  const tooLarge = (size) =>
    new PhotoError(path, `${size} bytes; photos may be at most ${MAX_FILE_BYTES / (1024 * 1024)} MiB`);
  let file;
  try {
    file = await fs.promises.open(path, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOCTTY);
    const stat = await file.stat();
    if (!stat.isFile()) throw new PhotoError(path, `not a regular file (${fileKind(stat)})`);
    if (!wanted(stat)) return { stat, bytes: null };
    if (stat.size > MAX_FILE_BYTES) throw tooLarge(stat.size);
    // One byte more than the size, to see the end without a second buffer.
    let bytes = Buffer.allocUnsafe(stat.size + 1);
    let length = 0;
    for (;;) {
      if (length === bytes.length) {
        if (length > MAX_FILE_BYTES) throw tooLarge(`more than ${MAX_FILE_BYTES}`);
        const larger = Buffer.allocUnsafe(Math.min(2 * length, MAX_FILE_BYTES + 1));
        bytes.copy(larger, 0, 0, length);
        bytes = larger;
      }
      const { bytesRead } = await file.read(bytes, length, bytes.length - length, length);
      if (bytesRead === 0) break;
      length += bytesRead;
    }
    return { stat, bytes: bytes.subarray(0, length) };
  } catch (err) {
    if (err instanceof PhotoError) throw err;
    throw new PhotoError(path, `cannot read the file (${err.code || err.message})`);
  } finally {
    await file?.close();
  }
}

/**
 * decodePhoto(name, bytes)
 *   requires: bytes is a Buffer; name says where they came from, for messages
 *   ensures:  returns {type: 'jpeg'|'png', bytes, width, height, data: Uint8Array of
 *             RGB, 3 bytes per pixel, row by row, turned}: the pixels are upright, and
 *             turned is true when a JPEG's EXIF orientation turned them; transparent PNG
 *             pixels are laid on white; width and height are at most MAX_SIDE
 *   throws:   PhotoError: neither JPEG nor PNG, damaged, wider or higher than MAX_SIDE, or
 *             compressed data that would inflate beyond what its declared size needs; the
 *             sides are checked before any pixel is allocated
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

// The frame header (any SOFn marker) declares the JPEG's height and width; the
// markers before it are skipped by their lengths.
function jpegSize(name, bytes) {
  let at = 2;
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xff) break;
    const marker = bytes[at + 1];
    if (marker === 0xff) {
      at += 1; // fill byte
      continue;
    }
    const length = bytes.readUInt16BE(at + 2);
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame) {
      if (at + 9 > bytes.length) break;
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    }
    if (marker === 0xda || marker === 0xd9) break; // scan data or the end, with no frame before it
    at += 2 + length;
  }
  throw new PhotoError(name, 'damaged or unsupported JPEG (no frame header)');
}

function decodeJpeg(name, bytes) {
  const declared = jpegSize(name, bytes);
  checkSize(name, declared.width, declared.height);
  let image;
  try {
    image = jpeg.decode(bytes, {
      useTArray: true,
      formatAsRGBA: false,
      // Its own caps, checked before it allocates, in case it reads another frame header.
      maxResolutionInMP: (MAX_SIDE * MAX_SIDE) / 1e6,
      maxMemoryUsageInMB: MAX_JPEG_MEMORY_MB,
    });
  } catch (err) {
    throw new PhotoError(name, `damaged or unsupported JPEG (${err.message || err})`);
  }
  if (!image.width || !image.height) throw new PhotoError(name, 'JPEG with no pixels');
  checkSize(name, image.width, image.height);
  const orientation = orientationOf(bytes);
  return { ...upright(image, orientation), turned: orientation !== 1 };
}

// Samples per pixel of each PNG colour type.
const PNG_CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
// The seven passes of an interlaced PNG: first column and row, column and row step.
const ADAM7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];

// The bytes a PNG's image data inflates to: per row of each pass, a filter byte
// and the row's samples.
function pngInflatedSize(width, height, bitsPerPixel, interlaced) {
  const rows = (w, h) => (w > 0 && h > 0 ? h * (1 + Math.ceil((w * bitsPerPixel) / 8)) : 0);
  if (!interlaced) return rows(width, height);
  return ADAM7.reduce((sum, [x0, y0, dx, dy]) =>
    sum + rows(Math.ceil((width - x0) / dx), Math.ceil((height - y0) / dy)), 0);
}

// Checks the header's sides, then inflates the image data once with the output
// capped at what those sides need, so a small file that inflates to gigabytes
// (in any mode: the decoder caps only non-interlaced images itself) is refused
// having allocated no more than a genuine photo of its size would.
function checkPngData(name, bytes) {
  const damaged = (why) => new PhotoError(name, `damaged or unsupported PNG (${why})`);
  if (bytes.length < 33 || bytes.toString('latin1', 12, 16) !== 'IHDR') throw damaged('no IHDR chunk first');
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  checkSize(name, width, height);
  const [depth, colourType, , , interlace] = bytes.subarray(24, 29);
  const channels = PNG_CHANNELS[colourType];
  if (channels === undefined || ![1, 2, 4, 8, 16].includes(depth)) throw damaged('unknown colour type or depth');
  const data = [];
  for (let at = 8; at + 8 <= bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    if (at + 12 + length > bytes.length) throw damaged(`${type} chunk cut short`);
    if (type === 'IDAT') data.push(bytes.subarray(at + 8, at + 8 + length));
    if (type === 'IEND') break;
    at += 12 + length;
  }
  const limit = pngInflatedSize(width, height, channels * depth, interlace === 1);
  try {
    zlib.inflateSync(Buffer.concat(data), { maxOutputLength: Math.max(limit, 1) });
  } catch (err) {
    if (err.code === 'ERR_BUFFER_TOO_LARGE') {
      throw new PhotoError(name, `its image data inflates to more than the ${limit} bytes ` +
        `that ${width}x${height} pixels need; refused`);
    }
    throw damaged(err.message);
  }
}

function decodePng(name, bytes) {
  checkPngData(name, bytes);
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

module.exports = { decodePhoto, readPhotoFile };
