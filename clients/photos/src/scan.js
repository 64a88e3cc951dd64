'use strict';

// Folders of photos and what was found in them: the photos under some folders,
// and a cache (one JSON file) of every photo's faces, so that a second scan
// reads only new or changed photos and identical photos are detected once.

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { PhotoError } = require('./errors');
const { readPhotoFile } = require('./image');
const { printable } = require('./names');

const PHOTO_NAME = /\.(jpe?g|png|webp|gif|tiff?|hei[cf]|avif)$/i;
const CACHE_VERSION = 1;

/**
 * defaultCachePath(env)
 *   ensures: returns the cache file under XDG_CACHE_HOME (else ~/.cache)
 */
function defaultCachePath(env = process.env) {
  const base = env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  return path.join(base, 'vistrel-photos', 'faces.json');
}

/**
 * findPhotos(roots, report)
 *   requires: roots are folder (or photo) paths; report(message) is told of each one
 *             that cannot be read
 *   ensures:  returns the real paths of the photo files (by name, any case: JPEG, PNG,
 *             WebP, GIF, TIFF, HEIC/HEIF and AVIF) under
 *             roots, each once, sorted; a symbolic link is followed only to a file inside
 *             one of the roots, never to a folder (so no loop and nothing outside)
 */
function findPhotos(roots, report) {
  const found = new Set();
  const realRoots = [];
  for (const root of roots) {
    try {
      realRoots.push(fs.realpathSync(root));
    } catch (err) {
      report(`${printable(root)}: cannot read it (${err.code || err.message})`);
    }
  }
  const inside = (file) => realRoots.some((root) => file === root || file.startsWith(root + path.sep));
  const walk = (folder) => {
    let entries;
    try {
      entries = fs.readdirSync(folder, { withFileTypes: true });
    } catch (err) {
      report(`${printable(folder)}: cannot read the folder (${err.code || err.message})`);
      return;
    }
    for (const entry of entries) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (PHOTO_NAME.test(entry.name) && (entry.isFile() || entry.isSymbolicLink())) {
        let real;
        try {
          real = fs.realpathSync(full);
          if (!fs.statSync(real).isFile()) continue;
        } catch (err) {
          report(`${printable(full)}: cannot read the file (${err.code || err.message})`);
          continue;
        }
        if (inside(real)) found.add(real);
        else report(`${printable(full)}: a link out of the folders scanned; skipped`);
      }
    }
  };
  for (const root of realRoots) {
    if (fs.statSync(root).isDirectory()) walk(root);
    else found.add(root);
  }
  return [...found].sort();
}

/** The faces found so far: photos by path, faces by the hash of the photo's bytes. */
class FaceCache {
  /**
   * FaceCache.open(file)
   *   ensures: returns the cache kept in file, or an empty one when there is none yet
   *   throws:  PhotoError: the file exists but is not such a cache
   */
  static open(file) {
    let data = { version: CACHE_VERSION, photos: {}, faces: {}, groups: null, apart: [] };
    if (fs.existsSync(file)) {
      try {
        data = JSON.parse(fs.readFileSync(file, 'utf8'));
      } catch (err) {
        throw new PhotoError(file, `not a cache of this program (${err.message}); remove it or give another --cache`);
      }
      if (data.version !== CACHE_VERSION) throw new PhotoError(file, 'a cache of another version; remove it');
    }
    return new FaceCache(file, data);
  }

  constructor(file, data) {
    this.file = file;
    this.data = data;
  }

  /** ensures: the photo's entry when the file's size and time are what the cache saw, else null */
  known(photo, stat) {
    const entry = this.data.photos[photo];
    return entry && entry.size === stat.size && entry.mtimeMs === stat.mtimeMs ? entry : null;
  }

  /** ensures: the faces of the photo whose bytes hash to hash, or null when none was detected */
  facesOf(hash) {
    return this.data.faces[hash] ?? null;
  }

  /** ensures: photo is recorded with its size, time and hash; faces are kept under hash */
  record(photo, stat, hash, faces) {
    this.data.photos[photo] = { size: stat.size, mtimeMs: stat.mtimeMs, hash };
    if (faces !== null) this.data.faces[hash] = faces;
  }

  /**
   * ensures: photo is recorded as refused for reason at its size and time, so that it
   *          is not decoded again until it changes (known() returns {failed: reason})
   */
  recordFailure(photo, stat, reason) {
    this.data.photos[photo] = { size: stat.size, mtimeMs: stat.mtimeMs, hash: null, failed: reason };
  }

  /**
   * allFaces()
   *   ensures: returns every face once per distinct photo: {key: "hash/i", photos: [paths
   *            with those bytes], box, descriptor, thumb}, in a stable order
   */
  allFaces() {
    const photosOf = {};
    for (const [photo, { hash }] of Object.entries(this.data.photos)) {
      if (hash !== null) (photosOf[hash] ??= []).push(photo);
    }
    const faces = [];
    for (const hash of Object.keys(photosOf).sort()) {
      for (const [i, face] of (this.data.faces[hash] ?? []).entries()) {
        faces.push({ key: `${hash}/${i}`, photos: photosOf[hash].sort(), ...face });
      }
    }
    return faces;
  }

  /**
   * saveScanned()
   *   ensures: as save(), with what a scan changes (the photos and their faces) from this
   *            cache and everything else (the groups and the decisions on them) from the
   *            file as it is now: the page may have changed the groups since the scan
   *            read it, and a long scan must not undo that
   */
  saveScanned() {
    let current = null;
    try {
      current = JSON.parse(fs.readFileSync(this.file, 'utf8'));
    } catch {
      // no file yet, or one save() replaces whole
    }
    if (current?.version === CACHE_VERSION) this.data = { ...current, photos: this.data.photos, faces: this.data.faces };
    this.save();
  }

  /**
   * ensures: the cache is in its file, whole: written aside and synced, then renamed
   *          over it, so that neither a kill nor a crash of the machine leaves a part
   */
  save() {
    fs.mkdirSync(path.dirname(this.file), { recursive: true });
    const aside = `${this.file}.${process.pid}.tmp`;
    const fd = fs.openSync(aside, 'w');
    try {
      fs.writeFileSync(fd, JSON.stringify(this.data));
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(aside, this.file);
  }
}

// What a photo holds, read ahead of its turn: resolves to {failed: message},
// {known: cache entry}, or {stat, hash, faces: a promise (shared by identical
// photos), detects: whether this photo's bytes are the ones detected}.
async function readAhead(photo, cache, finder, underWay) {
  let read;
  let known = null;
  try {
    read = await readPhotoFile(photo, { wanted: (stat) => !(known = cache.known(photo, stat)) });
  } catch (err) {
    if (!(err instanceof PhotoError)) throw err;
    return { failed: err.message };
  }
  if (known) return { known };
  const { stat, bytes } = read;
  const hash = crypto.createHash('sha256').update(bytes).digest('hex');
  const cached = cache.facesOf(hash);
  if (cached !== null) return { stat, hash, faces: Promise.resolve(cached), detects: false };
  let faces = underWay.get(hash);
  const detects = faces === undefined;
  if (detects) {
    faces = finder.find(photo, bytes).then(({ faces: found }) =>
      found.map(({ box, score, quality, descriptor, thumb }) => ({ box, score, quality, descriptor, thumb })));
    faces.catch(() => {}); // a failure is reported when its photo's turn comes
    underWay.set(hash, faces);
  }
  return { stat, hash, faces, detects };
}

/**
 * scanPhotos(photos, cache, finder, {progress, signal})
 *   requires: photos from findPhotos; finder a FaceFinder; progress a Progress;
 *             signal an AbortSignal that ends the scan early
 *   ensures:  every photo not in the cache as it is now is read (one the decoders refused
 *             before, unchanged, is reported again, unread); one whose bytes were
 *             seen before takes their faces, the others are detected (several at once,
 *             as the finder allows, and taken in order); the cache is saved every few
 *             photos and at the end, also when signal aborts, which ends the wait for a
 *             photo at once (the photos not yet taken are left out); resolves to
 *             {photos, read, detected, faces, failed, stoppedAt (null, or the photos done
 *             when stopped)}
 */
async function scanPhotos(photos, cache, finder, { progress, signal }) {
  const counts = { photos: photos.length, read: 0, detected: 0, faces: 0, failed: 0, stoppedAt: null };
  const stopped = Symbol('stopped');
  const abort = new Promise((resolve) => {
    if (signal.aborted) resolve(stopped);
    else signal.addEventListener('abort', () => resolve(stopped), { once: true });
  });
  const unlessStopped = (promise) => Promise.race([promise, abort]);
  const started = Date.now();
  let lastSave = Date.now();
  const ahead = [];
  const underWay = new Map();
  for (const [i, photo] of photos.entries()) {
    while (ahead.length < Math.min(photos.length, i + finder.ahead)) {
      const read = readAhead(photos[ahead.length], cache, finder, underWay);
      read.catch(() => {}); // a fault is thrown when its photo's turn comes
      ahead.push(read);
    }
    const left = counts.detected > 0
      ? `, about ${Math.round(((Date.now() - started) / counts.detected) * (photos.length - i) / 1000)} s left`
      : '';
    progress.step(i + 1, `${photo}${left}`);
    // Photos read ahead may be there already, and the first of a race that are wins.
    const read = signal.aborted ? stopped : await unlessStopped(ahead[i]);
    ahead[i] = null;
    if (read === stopped) {
      counts.stoppedAt = i;
      break;
    }
    if (read.failed) {
      progress.message(read.failed);
      counts.failed += 1;
      continue;
    }
    if (read.known?.failed) {
      progress.message(`${printable(photo)}: ${read.known.failed}`);
      counts.failed += 1;
      continue;
    }
    if (read.known) {
      counts.faces += (cache.facesOf(read.known.hash) ?? []).length;
      continue;
    }
    let faces;
    try {
      faces = await unlessStopped(read.faces);
    } catch (err) {
      if (!(err instanceof PhotoError)) throw err;
      counts.read += 1;
      progress.message(err.message);
      counts.failed += 1;
      // What the decoders refuse is refused again: unless it changes, it is not sent
      // to a face-finding process (nor one started for it) at the next scan.
      if (!err.transient) cache.recordFailure(photo, read.stat, err.reason);
      continue;
    } finally {
      if (read.detects) underWay.delete(read.hash);
    }
    if (faces === stopped) {
      counts.stoppedAt = i;
      break;
    }
    counts.read += 1;
    if (read.detects) counts.detected += 1;
    cache.record(photo, read.stat, read.hash, faces);
    counts.faces += faces.length;
    if (Date.now() - lastSave > 5000) {
      cache.saveScanned();
      lastSave = Date.now();
    }
  }
  progress.clear();
  cache.saveScanned();
  return counts;
}

/** ensures: whether a file of that name is one findPhotos takes for a photo */
function isPhotoName(name) {
  return PHOTO_NAME.test(name);
}

module.exports = { FaceCache, defaultCachePath, findPhotos, isPhotoName, scanPhotos };
