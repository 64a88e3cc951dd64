'use strict';

// The EXIF orientation of JPEG files: cameras and phones store pixels as the
// sensor read them and record in this tag how a viewer must turn them.
// Browsers apply it when they show a photo, so faces are found and boxes are
// given in the turned (upright) picture.

const ORIENTATION_TAG = 0x0112;

/**
 * orientationOf(jpeg)
 *   requires: jpeg is a Buffer holding a JPEG file (possibly damaged)
 *   ensures:  returns the EXIF orientation 1..8 of its first Exif segment, 1 when
 *             there is none or it cannot be read (a damaged tag is ignored, not fatal)
 */
function orientationOf(jpeg) {
  let at = 2;
  while (at + 4 <= jpeg.length && jpeg[at] === 0xff) {
    const marker = jpeg[at + 1];
    const length = jpeg.readUInt16BE(at + 2);
    if (marker === 0xda || length < 2) break; // image data starts: no more metadata
    const segment = jpeg.subarray(at + 4, Math.min(jpeg.length, at + 2 + length));
    if (marker === 0xe1 && segment.subarray(0, 6).toString('latin1') === 'Exif\0\0') {
      return orientationInTiff(segment.subarray(6));
    }
    at += 2 + length;
  }
  return 1;
}

function orientationInTiff(tiff) {
  if (tiff.length < 8) return 1;
  const order = tiff.subarray(0, 2).toString('latin1');
  if (order !== 'II' && order !== 'MM') return 1;
  const little = order === 'II';
  const u16 = (at) => (little ? tiff.readUInt16LE(at) : tiff.readUInt16BE(at));
  const u32 = (at) => (little ? tiff.readUInt32LE(at) : tiff.readUInt32BE(at));
  const ifd = u32(4);
  if (ifd + 2 > tiff.length) return 1;
  const count = u16(ifd);
  for (let i = 0; i < count; i++) {
    const entry = ifd + 2 + 12 * i;
    if (entry + 12 > tiff.length) return 1;
    if (u16(entry) === ORIENTATION_TAG) {
      const value = u16(entry + 8);
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  return 1;
}

/**
 * upright(image, orientation)
 *   requires: image is {width, height, data} with 3 bytes (RGB) per pixel, row by row;
 *             orientation is 1..8
 *   ensures:  returns the image as a viewer shows it under that orientation (the same
 *             object for 1; width and height swap for 5..8)
 */
function upright(image, orientation) {
  if (orientation === 1) return image;
  const { width: w, height: h, data } = image;
  const swapped = orientation >= 5;
  const outWidth = swapped ? h : w;
  const outHeight = swapped ? w : h;
  // Source pixel of output pixel (x, y), one mapping per orientation value.
  const source = {
    2: (x, y) => [w - 1 - x, y],
    3: (x, y) => [w - 1 - x, h - 1 - y],
    4: (x, y) => [x, h - 1 - y],
    5: (x, y) => [y, x],
    6: (x, y) => [y, h - 1 - x],
    7: (x, y) => [w - 1 - y, h - 1 - x],
    8: (x, y) => [w - 1 - y, x],
  }[orientation];
  const out = new Uint8Array(outWidth * outHeight * 3);
  for (let y = 0; y < outHeight; y++) {
    for (let x = 0; x < outWidth; x++) {
      const [sx, sy] = source(x, y);
      const from = (sy * w + sx) * 3;
      const to = (y * outWidth + x) * 3;
      out[to] = data[from];
      out[to + 1] = data[from + 1];
      out[to + 2] = data[from + 2];
    }
  }
  return { width: outWidth, height: outHeight, data: out };
}

module.exports = { orientationOf, upright };
