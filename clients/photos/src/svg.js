'use strict';

// An SVG of identified photos: each photo embedded as it is shown upright,
// a box round each face and a label in words and colour: a sure name (green),
// a likely one (yellow), unknown or unclear (orange), or a face too poor to
// judge (grey). Several photos are laid one below the other.

const jpeg = require('jpeg-js');
const { labelText } = require('./naming');
const { printable } = require('./names');

const COLOURS = { sure: '#1db954', likely: '#f2c12e', unclear: '#ff8c1a', unknown: '#ff8c1a', unjudged: '#9e9e9e' };

// What XML 1.0 does not allow in a document, not even as a character reference.
// After printable() only the noncharacters U+FFFE and U+FFFF are left of them.
const NOT_XML = /[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\u{10000}-\u{10ffff}]/gu;

// A name or a path as identify prints it (see printable), with what XML forbids
// written the same way.
function shown(text) {
  return printable(text).replace(NOT_XML, (c) => `\\u${c.codePointAt(0).toString(16).padStart(4, '0')}`);
}

function escapeMarkup(text) {
  return text.replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// What browsers show as it is, in an <image>.
const SHOWN_AS_IS = new Set(['jpeg', 'png', 'webp', 'gif']);

// The bytes to embed: the file itself, unless its pixels were turned upright
// (viewers differ on whether they apply EXIF orientation inside an SVG), it is
// of a kind browsers do not show, or it is larger than the pixels it was read at.
function embeddedImage(image) {
  const { pixels } = image;
  if (!image.turned && SHOWN_AS_IS.has(image.type) && pixels.width === image.width) {
    return { mime: `image/${image.type}`, bytes: image.bytes };
  }
  const rgba = Buffer.alloc(pixels.width * pixels.height * 4, 255);
  for (let from = 0, to = 0; from < pixels.data.length; from += 3, to += 4) {
    rgba[to] = pixels.data[from];
    rgba[to + 1] = pixels.data[from + 1];
    rgba[to + 2] = pixels.data[from + 2];
  }
  const encoded = jpeg.encode({ width: pixels.width, height: pixels.height, data: rgba }, 90);
  return { mime: 'image/jpeg', bytes: encoded.data };
}

function faceMarks({ face, decision, verdict }, imageWidth) {
  const { x, y, width, height } = face.box;
  const colour = COLOURS[verdict];
  const shownDecision = { ...decision, name: decision.name === null ? null : shown(decision.name),
    nearest: decision.nearest && { name: shown(decision.nearest.name) },
    runnerUp: decision.runnerUp && { name: shown(decision.runnerUp.name) } };
  const label = labelText(shownDecision, verdict);
  const fontSize = Math.min(48, Math.max(12, Math.round(width / 5)));
  const stroke = Math.max(2, Math.round(width / 60));
  // A rough width for a sans-serif label; the backdrop only has to hold it.
  const labelWidth = Math.ceil(label.length * fontSize * 0.62) + fontSize / 2;
  const labelHeight = Math.round(fontSize * 1.35);
  const labelX = Math.max(0, Math.min(x, imageWidth - labelWidth));
  // Above the box, or over its top edge when the photo ends there.
  const labelY = y >= labelHeight ? y - labelHeight : y;
  return [
    `<rect x="${x}" y="${y}" width="${width}" height="${height}" fill="none" stroke="${colour}" stroke-width="${stroke}"/>`,
    `<rect x="${labelX}" y="${labelY}" width="${labelWidth}" height="${labelHeight}" fill="${colour}" class="${verdict}"/>`,
    `<text x="${labelX + fontSize / 4}" y="${labelY + Math.round(fontSize * 1.05)}" font-size="${fontSize}">${escapeMarkup(label)}</text>`,
  ].join('\n');
}

/**
 * identifiedPhotosSvg(photos)
 *   requires: photos is a non-empty list of {path, image (see image.js), faces: what
 *             nameFaces (recognise.js) answers}
 *   ensures:  returns the SVG document as a string; the photos keep their pixel size, so a
 *             face's box is at the coordinates that identify prints (plus the height of the
 *             photos above it)
 */
function identifiedPhotosSvg(photos) {
  const width = Math.max(...photos.map((p) => p.image.width));
  let height = 0;
  const parts = [];
  for (const { path, image, faces } of photos) {
    const { mime, bytes } = embeddedImage(image);
    parts.push(
      `<g transform="translate(0 ${height})">`,
      `<title>${escapeMarkup(shown(path))}</title>`,
      `<image width="${image.width}" height="${image.height}" href="data:${mime};base64,${bytes.toString('base64')}"/>`,
      ...faces.map((face) => faceMarks(face, image.width)),
      '</g>',
    );
    height += image.height;
  }
  return [
    '<?xml version="1.0" encoding="UTF-8"?>',
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}"` +
      ' font-family="DejaVu Sans, Arial, sans-serif" fill="#111111">',
    ...parts,
    '</svg>',
    '',
  ].join('\n');
}

module.exports = { identifiedPhotosSvg };
