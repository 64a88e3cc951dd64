'use strict';

// The small square pictures of faces that lists of faces show (the groups, a
// person's photos), made where the photo's pixels are, so that the pixels need
// not travel further.

const jpeg = require('jpeg-js');
const { pixelsBox } = require('./image');

// The side of a face's thumbnail, in pixels.
const THUMB_SIDE = 64;

// A small square JPEG of the face, as a data: URL.
function thumbnail(image, box) {
  const side = Math.max(box.width, box.height) * 1.2;
  const x0 = box.x + box.width / 2 - side / 2;
  const y0 = box.y + box.height / 2 - side / 2;
  const rgba = Buffer.alloc(THUMB_SIDE * THUMB_SIDE * 4, 255);
  for (let ty = 0; ty < THUMB_SIDE; ty++) {
    const y = Math.floor(y0 + ((ty + 0.5) * side) / THUMB_SIDE);
    if (y < 0 || y >= image.height) continue;
    for (let tx = 0; tx < THUMB_SIDE; tx++) {
      const x = Math.floor(x0 + ((tx + 0.5) * side) / THUMB_SIDE);
      if (x < 0 || x >= image.width) continue;
      const from = (y * image.width + x) * 3;
      rgba.set(image.data.subarray(from, from + 3), (ty * THUMB_SIDE + tx) * 4);
    }
  }
  const encoded = jpeg.encode({ width: THUMB_SIDE, height: THUMB_SIDE, data: rgba }, 80);
  return `data:image/jpeg;base64,${encoded.data.toString('base64')}`;
}

/**
 * withThumbnails(photo, faces)
 *   requires: photo from decodePhoto; faces as FaceModel.findInPhoto gives them
 *   ensures:  returns the faces, each with thumb: a 64x64 JPEG of it (a data: URL)
 */
function withThumbnails(photo, faces) {
  return faces.map((face) => ({ ...face, thumb: thumbnail(photo.pixels, pixelsBox(face.box, photo)) }));
}

module.exports = { withThumbnails };
