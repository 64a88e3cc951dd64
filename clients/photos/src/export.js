'use strict';

// Writes the names of the scanned photos' faces where other photo applications
// read them: an XMP sidecar beside each photo (PHOTO.xmp, the photo's whole
// name with .xmp added, so that IMG_1.jpg and IMG_1.heic keep theirs apart).
// The photos themselves are never written.

const fs = require('fs');
const { PhotoError } = require('./errors');
const { photoHeader, readPhotoFile } = require('./image');
const { faceNames } = require('./library');
const { printable } = require('./names');
const { isOurSidecar, regionsXmp } = require('./xmp');

/** ensures: the sidecar's path of photo */
function sidecarOf(photo) {
  return `${photo}.xmp`;
}

// The sidecar's content, or null when there is none.
function readSidecar(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

// Replaces file with text whole: written aside, synced, renamed over it.
function writeWhole(file, text) {
  const aside = `${file}.${process.pid}.tmp`;
  const fd = fs.openSync(aside, 'wx', 0o644);
  try {
    fs.writeFileSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(aside, file);
}

/**
 * exportSidecars(cache, service, report)
 *   requires: report(message) is told of each photo whose sidecar is not written
 *   ensures:  every photo of the cache with a named face (see faceNames) has a sidecar of
 *             its named faces; a sidecar this program wrote for a photo that no longer
 *             has one is removed; a sidecar another application wrote is left as it is
 *             (reported); a photo that cannot be read or whose sidecar cannot be written
 *             is reported; resolves to {written, removed, refused}
 *   throws:   ServiceError
 */
async function exportSidecars(cache, service, report) {
  const names = await faceNames(cache, service);
  const byPhoto = new Map();
  for (const face of cache.allFaces()) {
    const name = names.get(face.key);
    for (const photo of face.photos) {
      if (!byPhoto.has(photo)) byPhoto.set(photo, []);
      if (name !== undefined) byPhoto.get(photo).push({ name, box: face.box });
    }
  }
  const counts = { written: 0, removed: 0, refused: 0 };
  for (const [photo, faces] of [...byPhoto].sort(([a], [b]) => (a < b ? -1 : 1))) {
    const sidecar = sidecarOf(photo);
    try {
      const existing = readSidecar(sidecar);
      if (existing !== null && !isOurSidecar(existing)) {
        if (faces.length > 0) {
          report(`${printable(sidecar)}: another application's sidecar; left as it is`);
          counts.refused += 1;
        }
        continue;
      }
      if (faces.length === 0) {
        if (existing !== null) {
          fs.unlinkSync(sidecar);
          counts.removed += 1;
        }
        continue;
      }
      const { bytes } = await readPhotoFile(photo);
      const { width, height } = await photoHeader(photo, bytes);
      writeWhole(sidecar, regionsXmp({ width, height }, faces));
      counts.written += 1;
    } catch (err) {
      if (err instanceof PhotoError) report(err.message);
      else if (err.code) report(`${printable(sidecar)}: cannot write the sidecar (${err.code})`);
      else throw err;
      counts.refused += 1;
    }
  }
  return counts;
}

module.exports = { exportSidecars, sidecarOf };
