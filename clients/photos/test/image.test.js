'use strict';

// What a photo may inflate to: exactly what its declared size needs, in every
// colour type, depth and interlace mode; every kind of photo decoded upright,
// large ones shrunk, cut ones as far as they go; sides refused from the header;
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
const { decodePhoto, photoBox, readPhotoFile } = require('../src/image');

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

test('PNGs whose data is exactly their size decode; one byte more is refused', { skip: !zlib.crc32 }, async () => {
  for (const [width, height] of [[1, 1], [3, 2], [9, 7], [33, 17]]) {
    for (const [colourType, depth] of [[0, 1], [0, 2], [0, 8], [0, 16], [2, 8], [2, 16], [4, 8], [6, 8], [6, 16]]) {
      for (const interlace of [0, 1]) {
        const what = `${width}x${height} type ${colourType} depth ${depth} interlace ${interlace}`;
        const size = rowsSize(width, height, CHANNELS[colourType] * depth, interlace === 1);
        const image = await decodePhoto(what, png(width, height, colourType, depth, interlace, size));
        assert.deepStrictEqual([image.width, image.height, image.pixels.data.length], [width, height, width * height * 3], what);
        await assert.rejects(decodePhoto(what, png(width, height, colourType, depth, interlace, size + 1)),
          new RegExp(`inflates to more than the ${size} bytes that ${width}x${height} pixels need`), what);
      }
    }
  }
});

// Debian's tools make the photos: ImageMagick every kind it writes, libheif's
// encoder HEIC, exiftool the EXIF orientation.
const TOOLS = ['convert', 'heif-enc', 'exiftool'];
const missing = TOOLS.filter((tool) => {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return false;
  } catch {
    return true;
  }
});
const noTools = missing.length > 0 && `${missing.join(', ')} not installed (scripts/install-deps.sh test)`;

// The RGB of pixel (x, y) of a decoded photo.
function pixelAt({ pixels }, x, y) {
  const at = (y * pixels.width + x) * 3;
  return Array.from(pixels.data.subarray(at, at + 3));
}

// Whether rgb is near red (which: 0) or near blue (which: 2), as lossy codecs keep them.
function near(rgb, which) {
  return rgb[which] > 180 && rgb.every((value, i) => i === which || value < 90);
}

test('every kind of photo decodes upright, large ones shrunk, cut ones as far as they go', { skip: noTools }, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'decode-'));
  const made = (name) => path.join(folder, name);
  try {
    // 60x40: red on the left, blue on the right.
    execFileSync('convert', ['-size', '30x40', 'xc:red', '-size', '30x40', 'xc:blue', '+append', made('base.png')]);
    for (const kind of ['jpg', 'webp', 'gif', 'tiff', 'avif']) execFileSync('convert', [made('base.png'), made(`base.${kind}`)]);
    // (from the JPEG: this heif-enc turns a palette PNG's colours)
    execFileSync('heif-enc', ['-q', '90', made('base.jpg'), '-o', made('base.heic')]);
    const types = { png: 'png', jpg: 'jpeg', webp: 'webp', gif: 'gif', tiff: 'tiff', avif: 'avif', heic: 'heic' };
    for (const [extension, type] of Object.entries(types)) {
      const image = await decodePhoto(extension, fs.readFileSync(made(`base.${extension}`)));
      assert.deepStrictEqual([image.type, image.width, image.height, image.pixels.width, image.pixels.height],
        [type, 60, 40, 60, 40], extension);
      assert.ok(near(pixelAt(image, 5, 20), 0) && near(pixelAt(image, 55, 20), 2), `${extension}: ${pixelAt(image, 5, 20)}`);
    }
    // Turned a quarter clockwise for the viewer: red on top, 40x60.
    fs.copyFileSync(made('base.jpg'), made('turned.jpg'));
    execFileSync('exiftool', ['-q', '-overwrite_original', '-Orientation#=6', made('turned.jpg')]);
    const turned = await decodePhoto('turned', fs.readFileSync(made('turned.jpg')));
    assert.deepStrictEqual([turned.width, turned.height, turned.turned], [40, 60, true]);
    assert.ok(near(pixelAt(turned, 20, 5), 0) && near(pixelAt(turned, 20, 55), 2));
    // A camera's 8000x6000 is decoded at half its sides; its boxes are given back at full size.
    execFileSync('convert', ['-size', '4000x6000', 'xc:red', '-size', '4000x6000', 'xc:blue', '+append', made('large.jpg')]);
    const large = await decodePhoto('large', fs.readFileSync(made('large.jpg')));
    assert.deepStrictEqual([large.width, large.height, large.pixels.width, large.pixels.height], [8000, 6000, 4000, 3000]);
    assert.ok(near(pixelAt(large, 100, 1500), 0) && near(pixelAt(large, 3900, 1500), 2));
    assert.deepStrictEqual(photoBox({ x: 10, y: 20, width: 30, height: 40 }, large), { x: 20, y: 40, width: 60, height: 80 });
    // A JPEG cut in the middle of its data: its top rows are there, the rest grey.
    execFileSync('convert', ['-size', '600x400', 'xc:red', '-quality', '95', made('whole.jpg')]);
    const whole = fs.readFileSync(made('whole.jpg'));
    const cut = await decodePhoto('cut', whole.subarray(0, Math.round(whole.length / 2)));
    assert.deepStrictEqual([cut.width, cut.height], [600, 400]);
    assert.ok(near(pixelAt(cut, 300, 10), 0), `${pixelAt(cut, 300, 10)}`);
    assert.ok(!near(pixelAt(cut, 300, 390), 0), `${pixelAt(cut, 300, 390)}`);
  } finally {
    fs.rmSync(folder, { recursive: true });
  }
});

test('a photo is refused by the sides its header declares, before it is decoded; other files are not decoded', async () => {
  const { data } = jpeg.encode({ width: 16, height: 8, data: Buffer.alloc(16 * 8 * 4, 200) }, 50);
  const small = await decodePhoto('small', data);
  assert.deepStrictEqual([small.width, small.height], [16, 8]);
  const sof = data.indexOf(Buffer.from([0xff, 0xc0]));
  const declared = Buffer.from(data);
  declared.writeUInt16BE(30000, sof + 5);
  declared.writeUInt16BE(20000, sof + 7);
  await assert.rejects(decodePhoto('declared', declared), /declared: 20000x30000 pixels; photos may have at most 200 megapixels/);
  await assert.rejects(decodePhoto('no frame', data.subarray(0, sof)), /no frame: damaged or unsupported JPEG/);
  // libvips reads SVG, which is no photo: refused before any decoder sees it.
  const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>');
  await assert.rejects(decodePhoto('drawing', svg),
    /drawing: not a photo of a kind this program reads \(JPEG, PNG, WebP, GIF, TIFF, HEIC or AVIF\)/);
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
