'use strict';

// What a photo may inflate to: exactly what its declared size needs, in every
// colour type, depth and interlace mode; JPEG sides read from the frame header;
// and which files are read at all, judged on the open descriptor.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const jpeg = require('jpeg-js');
const { PhotoError } = require('../src/errors');
const { decodePhoto, readPhotoFile } = require('../src/image');

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32 ? zlib.crc32(Buffer.concat([head.subarray(4), data])) : 0);
  return Buffer.concat([head, data, crc]);
}

// Bytes per row for each pass, counted by hand for Adam7.
function rowsSize(width, height, bitsPerPixel, interlaced) {
  const passes = interlaced
    ? [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]]
    : [[0, 0, 1, 1]];
  let size = 0;
  for (const [x0, y0, dx, dy] of passes) {
    let w = 0;
    for (let x = x0; x < width; x += dx) w++;
    let h = 0;
    for (let y = y0; y < height; y += dy) h++;
    if (w > 0 && h > 0) size += h * (1 + Math.ceil((w * bitsPerPixel) / 8));
  }
  return size;
}

function png(width, height, colourType, depth, interlace, dataSize) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([depth, colourType, 0, 0, interlace], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.alloc(dataSize))), // filter 0 and black pixels
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const CHANNELS = { 0: 1, 2: 3, 4: 2, 6: 4 };

test('PNGs whose data is exactly their size decode; one byte more is refused', { skip: !zlib.crc32 }, () => {
  for (const [width, height] of [[1, 1], [3, 2], [9, 7], [33, 17]]) {
    for (const [colourType, depth] of [[0, 1], [0, 2], [0, 8], [0, 16], [2, 8], [2, 16], [4, 8], [6, 8], [6, 16]]) {
      for (const interlace of [0, 1]) {
        const what = `${width}x${height} type ${colourType} depth ${depth} interlace ${interlace}`;
        const size = rowsSize(width, height, CHANNELS[colourType] * depth, interlace === 1);
        const image = decodePhoto(what, png(width, height, colourType, depth, interlace, size));
        assert.deepStrictEqual([image.width, image.height, image.data.length], [width, height, width * height * 3], what);
        assert.throws(() => decodePhoto(what, png(width, height, colourType, depth, interlace, size + 1)),
          new RegExp(`inflates to more than the ${size} bytes that ${width}x${height} pixels need`), what);
      }
    }
  }
});

test('a JPEG is refused by the sides its frame header declares, before it is decoded', () => {
  const { data } = jpeg.encode({ width: 16, height: 8, data: Buffer.alloc(16 * 8 * 4, 200) }, 50);
  assert.deepStrictEqual([decodePhoto('small', data).width, decodePhoto('small', data).height], [16, 8]);
  const sof = data.indexOf(Buffer.from([0xff, 0xc0]));
  const declared = Buffer.from(data);
  declared.writeUInt16BE(30000, sof + 5);
  declared.writeUInt16BE(5000, sof + 7);
  assert.throws(() => decodePhoto('declared', declared), /5000x30000 pixels; photos may be at most 4096/);
  assert.throws(() => decodePhoto('no frame', data.subarray(0, sof)), /no frame header/);
});

test('only regular files of at most 64 MiB are read, whatever their size claims', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'read-photo-'));
  try {
    const fifo = path.join(folder, 'fifo.jpg');
    execFileSync('mkfifo', [fifo]);
    const sparse = path.join(folder, 'sparse.jpg');
    fs.writeFileSync(sparse, '');
    fs.truncateSync(sparse, 64 * 1024 * 1024 + 1);
    const refused = [
      [fifo, 'not a regular file (a FIFO)'], // opening it for reading would wait for a writer
      ['/dev/zero', 'not a regular file (a device)'],
      [folder, 'not a regular file (a folder)'],
      [sparse, '67108865 bytes; photos may be at most 64 MiB'],
      [path.join(folder, 'none.jpg'), 'cannot read the file (ENOENT)'],
    ];
    for (const [file, reason] of refused) {
      await assert.rejects(readPhotoFile(file), (err) => err instanceof PhotoError && err.reason === reason, file);
    }
    // A file whose size says 0 is read to its end all the same.
    const { bytes } = await readPhotoFile('/proc/self/cmdline');
    assert.deepStrictEqual(bytes, fs.readFileSync('/proc/self/cmdline'));
    // Nothing is read of a file not wanted.
    const { stat, bytes: none } = await readPhotoFile(sparse, { wanted: () => false });
    assert.deepStrictEqual([stat.size, none], [64 * 1024 * 1024 + 1, null]);
  } finally {
    fs.rmSync(folder, { recursive: true });
  }
});
