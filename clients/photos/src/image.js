'use strict';

// Reads photo files into upright RGB pixels: JPEG, PNG, WebP, GIF, TIFF and
// AVIF through libvips (sharp), HEIC through libheif's WebAssembly build (the
// libvips that sharp ships has no HEVC decoder). Every other file, and any file
// the decoders reject, becomes a PhotoError that names the file.

const fs = require('fs');
const zlib = require('zlib');
const sharp = require('sharp');
const { PhotoError } = require('./errors');

// Decoded pixels are not kept between photos (each is decoded once), and the
// process that decodes is one of a worker per core unless told otherwise.
sharp.cache(false);

// The detector sees a photo padded to a square of its longer side and scaled
// to 512x512, and a face's descriptor is cut from a 150x150 crop, so a larger
// photo gains nothing past this side: its pixels are shrunk while they are
// decoded (by whole factors, which JPEG and WebP decode directly at 1/2, 1/4
// or 1/8), never held at full size. Boxes are given in the photo's own pixels.
const WORKING_SIDE = 4096;
// A photo of more pixels is refused from its header, before any is decoded:
// libvips decodes by strips, so its memory does not grow with the photo, but
// its time does.
const MAX_MEGAPIXELS = 200;
// HEIC is decoded whole, as RGBA, before it is shrunk: its bound is lower.
const MAX_HEIC_MEGAPIXELS = 64;
// A photo's file is read whole, after this bound is checked on its open
// descriptor.
const MAX_FILE_BYTES = 64 * 1024 * 1024;
// The time a decode may take unless the caller says otherwise (libvips stops at it).
const DEFAULT_DECODE_SECONDS = 60;

const KINDS = 'JPEG, PNG, WebP, GIF, TIFF, HEIC or AVIF';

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

// The kind of photo the bytes start as, or null. Only these reach a decoder:
// libvips reads more (SVG among them), which a photo library has no use for.
function photoType(bytes) {
  const at = (offset, text) => bytes.toString('latin1', offset, offset + text.length) === text;
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'jpeg';
  if (at(0, '\x89PNG\r\n\x1a\n')) return 'png';
  if (at(0, 'RIFF') && at(8, 'WEBP')) return 'webp';
  if (at(0, 'GIF87a') || at(0, 'GIF89a')) return 'gif';
  if (at(0, 'II*\0') || at(0, 'MM\0*')) return 'tiff';
  if (at(4, 'ftyp')) return 'heif'; // HEIC and AVIF alike: the codec is told by the header
  return null;
}

const TYPE_NAMES = { jpeg: 'JPEG', png: 'PNG', webp: 'WebP', gif: 'GIF', tiff: 'TIFF', heif: 'HEIF' };

/**
 * decodePhoto(name, bytes, {seconds})
 *   requires: bytes is a Buffer; name says where they came from, for messages
 *   ensures:  resolves to {type: 'jpeg'|'png'|'webp'|'gif'|'tiff'|'heic'|'avif', bytes,
 *             width, height, turned, pixels: {width, height, data}}: width and height
 *             are the upright photo's, as a viewer shows it; pixels is the photo shrunk
 *             by a whole factor to at most WORKING_SIDE a side (the photo itself when it
 *             is no larger), RGB, 3 bytes per pixel, row by row; turned is true when EXIF
 *             orientation turned it; transparent pixels are laid on white; an animation
 *             or a file of several pages gives its first; a truncated file gives what it
 *             holds, the rest grey
 *   throws:   PhotoError: of no kind above, damaged, over MAX_MEGAPIXELS (from its header,
 *             before any pixel is decoded), compressed PNG data that would inflate beyond
 *             what its declared size needs, or a decode of more than seconds
 */
async function decodePhoto(name, bytes, { seconds = DEFAULT_DECODE_SECONDS } = {}) {
  const { type, header, width, height, orientation } = await photoHeader(name, bytes);
  checkPixels(name, header.width, header.pageHeight ?? header.height, MAX_MEGAPIXELS);
  if (type === 'heif' && header.compression === 'hevc') return decodeHeic(name, bytes, seconds);
  const source = sharp(bytes, { failOn: 'none', limitInputPixels: MAX_MEGAPIXELS * 1e6, sequentialRead: true });
  const photo = { type: type === 'heif' ? 'avif' : type, bytes, width, height, turned: orientation !== 1 };
  try {
    return { ...photo, pixels: await workingPixels(source.rotate(), { width, height }, seconds) };
  } catch (err) {
    throw damagedPhoto(name, type, err);
  }
}

function damagedPhoto(name, type, err) {
  return new PhotoError(name, `damaged or unsupported ${TYPE_NAMES[type]} (${String(err.message || err).split('\n')[0]})`);
}

/**
 * photoHeader(name, bytes)
 *   requires: as decodePhoto
 *   ensures:  resolves to {type (as photoType), header (sharp's metadata), width, height,
 *             orientation}: the sides as the photo is shown upright (of a GIF's or TIFF's
 *             first page), read from its header alone; a PNG's image data is checked
 *             against its sides (see checkPngData)
 *   throws:   PhotoError: of no kind decodePhoto reads, or a header that cannot be read
 */
async function photoHeader(name, bytes) {
  const type = photoType(bytes);
  if (type === null) throw new PhotoError(name, `not a photo of a kind this program reads (${KINDS})`);
  if (type === 'png') await checkPngData(name, bytes);
  let header;
  try {
    header = await sharp(bytes, { limitInputPixels: false }).metadata();
  } catch (err) {
    throw damagedPhoto(name, type, err);
  }
  // A GIF's or a TIFF's pages are stacked in its height; the first is decoded.
  const height = header.pageHeight ?? header.height;
  const orientation = header.orientation ?? 1;
  const upright = orientation >= 5 ? { width: height, height: header.width } : { width: header.width, height };
  return { type, header, ...upright, orientation };
}

function checkPixels(name, width, height, megapixels) {
  if (!(width > 0 && height > 0)) throw new PhotoError(name, 'a photo with no pixels');
  if (width * height > megapixels * 1e6) {
    throw new PhotoError(name, `${width}x${height} pixels; photos may have at most ${megapixels} megapixels`);
  }
}

// The pixels of pipeline (an upright image of the given sides) shrunk by the
// least whole factor that brings both sides within WORKING_SIDE, as 8-bit RGB.
async function workingPixels(pipeline, { width, height }, seconds) {
  const factor = Math.ceil(Math.max(width, height) / WORKING_SIDE);
  if (factor > 1) {
    pipeline = pipeline.resize(Math.max(1, Math.round(width / factor)), Math.max(1, Math.round(height / factor)),
      { fit: 'fill' });
  }
  const { data, info } = await pipeline
    .flatten({ background: '#ffffff' })
    .toColourspace('srgb')
    .raw({ depth: 'uchar' })
    .timeout({ seconds })
    .toBuffer({ resolveWithObject: true });
  if (info.channels !== 3) throw new Error(`${info.channels} channels decoded`);
  return { width: info.width, height: info.height, data: new Uint8Array(data.buffer, data.byteOffset, data.length) };
}

// libheif's build is loaded by the first HEIC photo: most libraries have none.
let libheif = null;

async function decodeHeic(name, bytes, seconds) {
  libheif ??= require('libheif-js/wasm-bundle');
  let images;
  try {
    images = new libheif.HeifDecoder().decode(bytes);
  } catch (err) {
    throw new PhotoError(name, `damaged or unsupported HEIC (${err.message || err})`);
  }
  try {
    if (images.length === 0) throw new PhotoError(name, 'damaged or unsupported HEIC (no image in it)');
    // The first top-level image (this build cannot tell the primary: its binding
    // of that call is missing); its rotation and mirroring are applied by libheif.
    const image = images[0];
    const width = image.get_width();
    const height = image.get_height();
    checkPixels(name, width, height, MAX_HEIC_MEGAPIXELS);
    const rgba = { data: new Uint8ClampedArray(width * height * 4), width, height };
    const shown = await new Promise((resolve) => image.display(rgba, resolve));
    if (!shown) throw new PhotoError(name, 'damaged or unsupported HEIC (it does not decode)');
    const source = sharp(Buffer.from(rgba.data.buffer), { raw: { width, height, channels: 4 } });
    return { type: 'heic', bytes, width, height, turned: false, pixels: await workingPixels(source, { width, height }, seconds) };
  } finally {
    for (const image of images) image.free();
  }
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

// Resolves to whether the zlib stream in chunks inflates to at most limit
// bytes; what it inflates to is counted, never kept.
function inflatesWithin(chunks, limit) {
  return new Promise((resolve, reject) => {
    const inflate = zlib.createInflate({ chunkSize: 256 * 1024 });
    let total = 0;
    inflate.on('data', (out) => {
      total += out.length;
      if (total > limit) {
        inflate.destroy();
        resolve(false);
      }
    });
    inflate.on('end', () => resolve(true));
    inflate.on('error', reject);
    for (const chunk of chunks) inflate.write(chunk);
    inflate.end();
  });
}

// Checks the header's sides, then inflates the image data once, counting, so a
// small file that inflates to gigabytes (in any mode) is refused before a
// decoder allocates for it.
async function checkPngData(name, bytes) {
  const damaged = (why) => new PhotoError(name, `damaged or unsupported PNG (${why})`);
  if (bytes.length < 33 || bytes.toString('latin1', 12, 16) !== 'IHDR') throw damaged('no IHDR chunk first');
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  checkPixels(name, width, height, MAX_MEGAPIXELS);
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
  let within;
  try {
    within = await inflatesWithin(data, Math.max(limit, 1));
  } catch (err) {
    throw damaged(err.message);
  }
  if (!within) {
    throw new PhotoError(name, `its image data inflates to more than the ${limit} bytes ` +
      `that ${width}x${height} pixels need; refused`);
  }
}

// What browsers show of the kinds decodePhoto reads.
const BROWSER_TYPES = new Set(['jpeg', 'png', 'webp', 'gif', 'avif']);
// The longer side of a preview of a photo browsers cannot show.
const PREVIEW_SIDE = 2048;

/**
 * browserPreview(photo)
 *   requires: photo from decodePhoto
 *   ensures:  resolves to null when browsers show the photo's own file (they turn it by
 *             its EXIF orientation themselves), else to a JPEG of it upright (a data: URL)
 *             at most PREVIEW_SIDE pixels a side: HEIC and TIFF
 */
async function browserPreview(photo) {
  if (BROWSER_TYPES.has(photo.type)) return null;
  const { width, height, data } = photo.pixels;
  const jpeg = await sharp(Buffer.from(data.buffer, data.byteOffset, data.length), { raw: { width, height, channels: 3 } })
    .resize(PREVIEW_SIDE, PREVIEW_SIDE, { fit: 'inside', withoutEnlargement: true })
    .jpeg({ quality: 85 })
    .toBuffer();
  return `data:image/jpeg;base64,${jpeg.toString('base64')}`;
}

/**
 * photoBox(box, image)
 *   requires: box {x, y, width, height} in image.pixels' coordinates
 *   ensures:  returns the box in the photo's own pixels, whole, inside the photo
 */
function photoBox(box, image) {
  const scale = image.width / image.pixels.width;
  const x = Math.max(0, Math.round(box.x * scale));
  const y = Math.max(0, Math.round(box.y * scale));
  return {
    x,
    y,
    width: Math.min(image.width, Math.round((box.x + box.width) * scale)) - x,
    height: Math.min(image.height, Math.round((box.y + box.height) * scale)) - y,
  };
}

/**
 * pixelsBox(box, image)
 *   ensures: the inverse of photoBox: box, in the photo's pixels, in image.pixels'
 */
function pixelsBox(box, image) {
  const scale = image.pixels.width / image.width;
  return { x: box.x * scale, y: box.y * scale, width: box.width * scale, height: box.height * scale };
}

module.exports = { browserPreview, decodePhoto, photoBox, photoHeader, pixelsBox, readPhotoFile };
