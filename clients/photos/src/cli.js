'use strict';

// The vistrel-photos command line: enrol, identify and describe, and serve, which
// gives the same to a browser (server.js). Results go to standard output, one
// line per face; problems go to standard error and make the exit status
// non-zero, but a bad photo does not stop the others.

const fs = require('fs');
const { parseArgs } = require('util');
const { PhotoError, ServiceError, UsageError } = require('./errors');
const { FaceFinder, loadFaceModel } = require('./finder');
const { GROUPING_DISTANCE, MIN_FACES } = require('./groups');
const {
  groupView, ignoreGroup, markNotFaces, moveFaces, nameGroup, photosOf, regroup, splitGroup,
} = require('./library');
const { readPhotoFile } = require('./image');
const { NAMING } = require('./naming');
const { judgeable } = require('./quality');
const { UNJUDGED, nameFaces } = require('./recognise');
const { NameError, checkName, printable } = require('./names');
const { Progress } = require('./progress');
const { VistrelService, readTokenFile, serviceToken } = require('./service');
const { FaceCache, defaultCachePath, findPhotos, scanPhotos } = require('./scan');
const { FolderWatch } = require('./watch');
const { exportSidecars } = require('./export');
const { identifiedPhotosSvg } = require('./svg');
const { PhotoServer } = require('./server');

const DEFAULT_URL = 'http://localhost:5100';
const DEFAULT_PORT = 8080;
const DEFAULT_HOST = '127.0.0.1';
// Names asked of the service at a time by `people`.
const PEOPLE_PAGE = 1000;

// After a change, the quiet time before a scan: a photo being copied is whole by then.
const WATCH_QUIET_MS = 1500;
const DEFAULT_RESCAN_SECONDS = 600;

const USAGE = `Usage:
  vistrel-photos enrol --name NAME [--face-at X,Y] PHOTO...
  vistrel-photos identify [--max-distance D] [--margin M] [--out FILE.svg] PHOTO...
  vistrel-photos describe PHOTO...
  vistrel-photos serve [--port ${DEFAULT_PORT}] [--host ${DEFAULT_HOST}] [--url URL] [--cache FILE]
                       [--api-token-file FILE]
  vistrel-photos people
  vistrel-photos rename OLD NEW
  vistrel-photos forget NAME
  vistrel-photos scan [--cache FILE] [--watch [--rescan-every SECONDS]] FOLDER...
  vistrel-photos groups [--cache FILE] [--min-faces N] [--max-distance D] [--ignored]
  vistrel-photos group [--cache FILE] GROUP
  vistrel-photos move [--cache FILE] (--to GROUP | --to-person NAME) FACE...
  vistrel-photos not-a-face [--cache FILE] FACE...
  vistrel-photos split [--cache FILE] GROUP FACE...
  vistrel-photos ignore|unignore [--cache FILE] GROUP
  vistrel-photos name [--cache FILE] [--merge] GROUP NAME
  vistrel-photos photos [--cache FILE] NAME
  vistrel-photos export [--cache FILE]

  enrol     saves the face in each photo under NAME; a photo with several faces
            needs --face-at X,Y (pixels), the point of the face to enrol
  identify  prints, for each face found: photo, box x,y,width,height, the name of
            the nearest enrolled person, its squared distance, how sure ("sure" or
            "likely"), and the runner-up (the next person and their distance); a face
            is named only when its person lies within D (default ${NAMING.threshold}) and the
            next person at least M farther (default ${NAMING.margin}), else "unknown"
            ("unclear" when two people are as near); a face too small, blurred or turned
            away is "${UNJUDGED}"; --out writes an SVG of the photos with a
            labelled box on each face
  describe  prints each face's box, detection score, quality (how frontal and how sharp,
            0 to 1 and 0 up) and 128-number descriptor as JSON
  serve     serves a page at http://HOST:PORT/ to drop photos on, see a name on each
            face and enrol a face by clicking it; it answers only requests for that
            address, from its own page; --host 0.0.0.0 opens it to the network; its
            Groups panel groups and names the faces scan kept in the cache; programs
            POST a photo to /api/identify or /api/describe with "Authorization: Bearer
            TOKEN": the service's token, or the first line of --api-token-file FILE
  people    prints each name enrolled and how many faces it has
  rename    gives every face of OLD the name NEW (when NEW has faces already, the
            two become one person)
  forget    removes every face of NAME from the service
  scan      finds the faces in every photo under the folders and keeps them in a
            cache (default ${defaultCachePath()}); a second scan reads only
            new or changed photos, and identical photos are detected once; --watch
            goes on, scanning again when photos are added or changed under the
            folders (and every SECONDS, default ${DEFAULT_RESCAN_SECONDS}, for what is not seen)
  groups    groups the faces of the cache by person, largest group first, and prints
            each: its number, how many faces, the name it has in the service (or
            "unknown") and a few of its photos; a face joins a group when at least
            N - 1 others (default ${MIN_FACES}) lie within squared distance D (default
            ${GROUPING_DISTANCE}) of it; the others stay alone
  group     prints every face of GROUP: its key (the FACE of the commands below),
            photo and box
  move      puts the faces in GROUP, or in NAME's own group
  not-a-face  leaves the faces out of every group and every name (not faces at all)
  split     makes the faces of GROUP given a group of their own
  ignore    lists GROUP as ignored (a stranger: not shown by groups unless --ignored)
            until unignore; each of these keeps its decision at every grouping,
            groups the faces again and prints the groups
  name      enrols a few faces of GROUP (as numbered by the last groups) under NAME;
            a group named before is renamed: every face of its person gets NAME;
            a NAME that is someone else's is refused unless --merge is given
  photos    prints every scanned photo where NAME appears, one line per face:
            photo, box x,y,width,height (faces of NAME's groups, and faces that
            identify names NAME)
  export    writes each scanned photo's named faces, as face regions other photo
            applications read (XMP, mwg-rs:Regions), in PHOTO.xmp beside it; the
            photos are not changed, nor a sidecar another application wrote

  --url URL          the Vistrel service (default ${DEFAULT_URL}); not for describe
  --token-file FILE  the service's token is the first line of FILE (else the token in
                     VISTREL_TOKEN, else the file VISTREL_TOKEN_FILE names)
Photos are JPEG, PNG, WebP, GIF, TIFF, HEIC or AVIF files. A name may not hold
control, invisible or line-breaking characters.`;

const OPTIONS = {
  name: { type: 'string' },
  'face-at': { type: 'string' },
  'max-distance': { type: 'string' },
  margin: { type: 'string' },
  'min-faces': { type: 'string' },
  out: { type: 'string' },
  url: { type: 'string' },
  port: { type: 'string' },
  host: { type: 'string' },
  cache: { type: 'string' },
  'token-file': { type: 'string' },
  'api-token-file': { type: 'string' },
  merge: { type: 'boolean' },
  watch: { type: 'boolean' },
  ignored: { type: 'boolean' },
  to: { type: 'string' },
  'to-person': { type: 'string' },
  'rescan-every': { type: 'string' },
  help: { type: 'boolean', short: 'h' },
};

const SERVICE = ['url', 'token-file'];
const GROUPING = ['min-faces', 'max-distance', 'ignored'];
// args: what follows the command: photos (one or more), or exactly these names.
const COMMANDS = {
  enrol: { run: enrol, options: ['name', 'face-at', ...SERVICE] },
  identify: { run: identify, options: ['max-distance', 'margin', 'out', ...SERVICE] },
  describe: { run: describe, options: [] },
  serve: { run: serve, options: ['port', 'host', 'cache', 'api-token-file', ...SERVICE], args: [] },
  people: { run: people, options: SERVICE, args: [] },
  rename: { run: rename, options: SERVICE, args: ['OLD', 'NEW'] },
  forget: { run: forget, options: SERVICE, args: ['NAME'] },
  scan: { run: scan, options: ['cache', 'watch', 'rescan-every'] },
  groups: { run: groups, options: ['cache', ...GROUPING, ...SERVICE], args: [] },
  group: { run: groupCommand, options: ['cache'], args: ['GROUP'] },
  move: { run: moveCommand, options: ['cache', 'to', 'to-person', ...GROUPING, ...SERVICE], args: [], more: 'FACE' },
  'not-a-face': { run: notAFaceCommand, options: ['cache', ...GROUPING, ...SERVICE], args: [], more: 'FACE' },
  split: { run: splitCommand, options: ['cache', ...GROUPING, ...SERVICE], args: ['GROUP'], more: 'FACE' },
  ignore: { run: (values, args) => ignoreCommand(values, args, true), options: ['cache', ...GROUPING, ...SERVICE], args: ['GROUP'] },
  unignore: { run: (values, args) => ignoreCommand(values, args, false), options: ['cache', ...GROUPING, ...SERVICE], args: ['GROUP'] },
  name: { run: nameGroupCommand, options: ['cache', 'merge', ...SERVICE], args: ['GROUP', 'NAME'] },
  photos: { run: photosCommand, options: ['cache', ...SERVICE], args: ['NAME'] },
  export: { run: exportCommand, options: ['cache', ...SERVICE], args: [] },
};

function serviceOf(values) {
  return new VistrelService(values.url ?? DEFAULT_URL, serviceToken(values['token-file']));
}

function nameOf(value, what) {
  try {
    return checkName(value);
  } catch (err) {
    if (err instanceof NameError) throw new UsageError(`${what}: ${err.message}`);
    throw err;
  }
}

function boxText({ x, y, width, height }) {
  return `${x},${y},${width},${height}`;
}

function parsePoint(text) {
  const match = /^\s*(\d+(?:\.\d+)?)\s*,\s*(\d+(?:\.\d+)?)\s*$/.exec(text);
  if (!match) throw new UsageError(`--face-at wants X,Y in pixels, not "${text}"`);
  return { x: Number(match[1]), y: Number(match[2]) };
}

function parseDistance(text, option = '--max-distance') {
  const value = Number(text);
  if (text.trim() === '' || !Number.isFinite(value) || value < 0) {
    throw new UsageError(`${option} wants a number of 0 or more, not "${text}"`);
  }
  return value;
}

function parseMinFaces(text) {
  if (!/^\d{1,4}$/.test(text) || Number(text) < 2) throw new UsageError(`--min-faces wants a whole number of 2 or more, not "${text}"`);
  return Number(text);
}

function contains({ x, y, width, height }, point) {
  return point.x >= x && point.x <= x + width && point.y >= y && point.y <= y + height;
}

function centreDistance({ x, y, width, height }, point) {
  return Math.hypot(x + width / 2 - point.x, y + height / 2 - point.y);
}

/**
 * Reads each photo and finds its faces (several at once on several cores). Calls
 * onPhoto(path, image, faces) for each photo that could be read, in the order given;
 * a PhotoError is reported and counted. Resolves to the number of photos that failed.
 */
async function forEachPhoto(photos, progress, onPhoto) {
  const finder = new FaceFinder(photos.length);
  try {
    // Photos are handed out ahead of the one awaited and taken back in order.
    const found = [];
    const handOut = (path) => {
      const result = readPhotoFile(path).then(({ bytes }) => finder.find(path, bytes));
      result.catch(() => {}); // a failure is reported when its turn comes, below
      found.push(result);
    };
    let failures = 0;
    for (const [i, path] of photos.entries()) {
      while (found.length < Math.min(photos.length, i + finder.ahead)) handOut(photos[found.length]);
      progress.step(i + 1, path);
      let result;
      try {
        result = await found[i];
      } catch (err) {
        if (!(err instanceof PhotoError)) throw err;
        progress.message(err.message);
        failures += 1;
        continue;
      } finally {
        found[i] = null;
      }
      if (await onPhoto(path, result.image, result.faces)) failures += 1;
    }
    progress.clear();
    return failures;
  } finally {
    await finder.close();
  }
}

// The face of a photo that enrol may save, or a reason to skip the photo.
function faceToEnrol(faces, point) {
  const boxes = faces.map((f) => boxText(f.box)).join(' ');
  if (faces.length === 0) return { reason: 'no face found; skipped' };
  if (point) {
    const hits = faces.filter((f) => contains(f.box, point));
    if (hits.length === 0) {
      return { reason: `no face at ${point.x},${point.y}; skipped (faces at x,y,width,height: ${boxes})` };
    }
    // Boxes can overlap: the face whose centre is nearest the point is meant.
    hits.sort((a, b) => centreDistance(a.box, point) - centreDistance(b.box, point));
    return judged(hits[0]);
  }
  if (faces.length > 1) {
    return {
      reason: `${faces.length} faces found; skipped: choose one with --face-at X,Y ` +
        `(faces at x,y,width,height: ${boxes})`,
    };
  }
  return judged(faces[0]);
}

// A face the network sees poorly would name other people's faces: it is not enrolled.
function judged(face) {
  const unjudged = judgeable(face);
  if (unjudged === null) return { face };
  return { reason: `the face at ${boxText(face.box)} is ${UNJUDGED} (${unjudged}); skipped` };
}

async function enrol(values, photos) {
  if (values.name === undefined) throw new UsageError('enrol needs --name NAME');
  const name = nameOf(values.name, '--name');
  const point = values['face-at'] === undefined ? null : parsePoint(values['face-at']);
  const service = serviceOf(values);
  await service.check(); // before the slow part
  const progress = new Progress(photos.length);
  const chosen = [];
  const failures = await forEachPhoto(photos, progress, (path, _image, faces) => {
    const { face, reason } = faceToEnrol(faces, point);
    if (face) chosen.push({ path, face });
    else progress.message(`${printable(path)}: ${reason}`);
    return !face;
  });

  let saved = 0;
  let saveFailure = null;
  for (const { path, face } of chosen) {
    try {
      const index = await service.save(face.descriptor, name);
      console.log(`${printable(path)}\t${boxText(face.box)}\t${printable(name)}\tentry ${index}`);
      saved += 1;
    } catch (err) {
      if (!(err instanceof ServiceError)) throw err;
      saveFailure = err;
      break;
    }
  }
  // Whatever was saved is made searchable, also when a later save failed.
  if (saved > 0) await service.reindex();
  if (saveFailure) {
    throw new ServiceError(`${saveFailure.message} (${saved} of ${chosen.length} faces enrolled as ${printable(name)})`);
  }
  console.error(`enrolled ${saved} face${saved === 1 ? '' : 's'} as ${printable(name)}`);
  return failures > 0 ? 1 : 0;
}

// A decision's fields as identify prints them: name, distance, verdict, runner-up.
function decisionFields({ decision, verdict, unjudged }) {
  const shownName = unjudged ? UNJUDGED : decision.name === null ? 'unknown' : printable(decision.name);
  const distance = decision.distance === null ? '-' : decision.distance.toFixed(4);
  const { runnerUp } = decision;
  const second = runnerUp === null ? '-' : `${printable(runnerUp.name)} ${runnerUp.distance.toFixed(4)}`;
  return [shownName, distance, verdict, second];
}

async function identify(values, photos) {
  const threshold = values['max-distance'] === undefined ? NAMING.threshold : parseDistance(values['max-distance']);
  const margin = values.margin === undefined ? NAMING.margin : parseDistance(values.margin, '--margin');
  const service = serviceOf(values);
  await service.count(); // before the slow part
  const progress = new Progress(photos.length);
  const shown = [];
  const failures = await forEachPhoto(photos, progress, async (path, image, faces) => {
    if (faces.length === 0) progress.message(`${printable(path)}: no face found`);
    const named = await nameFaces(service, faces, { threshold, margin });
    progress.clear();
    for (const result of named) {
      console.log([printable(path), boxText(result.face.box), ...decisionFields(result)].join('\t'));
    }
    shown.push({ path, image, faces: named });
    return false;
  });
  if (values.out !== undefined && shown.length > 0) {
    try {
      fs.writeFileSync(values.out, identifiedPhotosSvg(shown));
    } catch (err) {
      throw new PhotoError(values.out, `cannot write the SVG (${err.code || err.message})`);
    }
  }
  return failures > 0 ? 1 : 0;
}

async function describe(_values, photos) {
  const progress = new Progress(photos.length);
  const items = [];
  const failures = await forEachPhoto(photos, progress, (path, _image, faces) => {
    for (const { box, score, quality, descriptor } of faces) items.push({ photo: path, box, score, quality, descriptor });
    return false;
  });
  // One face per line keeps the output readable and still one JSON document.
  const lines = items.map((item) => JSON.stringify(item));
  console.log(lines.length === 0 ? '[]' : `[\n${lines.join(',\n')}\n]`);
  return failures > 0 ? 1 : 0;
}

function parsePort(text) {
  if (!/^\d{1,5}$/.test(text) || Number(text) > 65535) {
    throw new UsageError(`--port wants a port number 0..65535, not "${text}"`);
  }
  return Number(text);
}

async function serve(values) {
  const port = values.port === undefined ? DEFAULT_PORT : parsePort(values.port);
  const host = values.host ?? DEFAULT_HOST;
  const service = serviceOf(values);
  const apiTokenFile = values['api-token-file'];
  const apiToken = apiTokenFile === undefined ? null : readTokenFile(apiTokenFile, '--api-token-file');
  const model = await loadFaceModel();
  const server = await PhotoServer.start({
    host,
    port,
    service,
    model,
    apiToken,
    cachePath: values.cache ?? defaultCachePath(),
    log: (line) => console.error(`vistrel-photos: ${line}`),
  });
  console.log(`Serving the page at ${server.url} for the Vistrel service at ${service.url}; Ctrl-C stops it`);
  await new Promise((resolve) => server.http.once('close', resolve));
  return 0;
}

async function people(values) {
  const service = serviceOf(values);
  let shown = 0;
  for (let offset = 0, total = 1; offset < total; offset += PEOPLE_PAGE) {
    const page = await service.people(offset, PEOPLE_PAGE);
    total = page.total;
    if (page.people.length === 0) break;
    for (const { name, faces } of page.people) {
      // Entries without a tag (the service's placeholder among them) are nobody.
      if (name === '') continue;
      console.log(`${printable(name)}\t${faces}`);
      shown += 1;
    }
  }
  console.error(`${shown} ${shown === 1 ? 'person' : 'people'}`);
  return 0;
}

// A stored name is taken as typed: one that breaks the rule for new names
// (saved by another client) must still be renamed or forgotten.
function storedName(value, what) {
  if (value === '') throw new UsageError(`${what} must not be empty`);
  return value;
}

async function rename(values, [from, to]) {
  const oldName = storedName(from, 'OLD');
  const newName = nameOf(to, 'NEW');
  const renamed = await serviceOf(values).rename(oldName, newName);
  console.error(`renamed ${renamed} face${renamed === 1 ? '' : 's'} of ${printable(oldName)} to ${printable(newName)}`);
  return 0;
}

async function forget(values, [name]) {
  const { deleted } = await serviceOf(values).forget({ meta: storedName(name, 'NAME') });
  console.error(`forgot ${deleted} face${deleted === 1 ? '' : 's'} of ${printable(name)}`);
  return 0;
}

// The photos named, a folder standing for the photos under it.
function expandFolders(paths) {
  return paths.flatMap((given) => {
    let folder = false;
    try {
      folder = fs.statSync(given).isDirectory();
    } catch {
      // reported when the photo is read
    }
    return folder ? findPhotos([given], (message) => console.error(message)) : [given];
  });
}

// One scan of the folders into the cache at cachePath (read afresh: the page may
// have changed its groups since); resolves to the exit status, 130 when signal
// stopped it.
async function scanOnce(cachePath, folders, signal) {
  const cache = FaceCache.open(cachePath);
  let problems = 0;
  const photos = findPhotos(folders, (message) => {
    problems += 1;
    console.error(message);
  });
  console.error(`scanning ${plural(photos.length, 'photo')} into ${printable(cachePath)}; Ctrl-C stops the scan and keeps what was scanned`);
  let counts;
  // Every photo goes to a worker process, whose time over it is bounded.
  const finder = new FaceFinder(photos.length, { bounded: true, pixels: false });
  try {
    counts = await scanPhotos(photos, cache, finder, { progress: new Progress(photos.length), signal });
  } finally {
    await finder.close({ now: signal.aborted });
  }
  const done = counts.stoppedAt ?? photos.length;
  console.log(`${done} of ${plural(photos.length, 'photo')}: ${counts.read} read, ${counts.detected} detected ` +
    `(the rest unchanged or identical to another), ${plural(counts.faces, 'face')}, ${counts.failed} failed; ` +
    `cache ${printable(cachePath)}`);
  if (counts.stoppedAt !== null) {
    console.error('interrupted: what was scanned is kept in the cache; scan again to go on');
    return 130;
  }
  return problems + counts.failed > 0 ? 1 : 0;
}

async function scan(values, folders) {
  const cachePath = values.cache ?? defaultCachePath();
  const everySeconds = values['rescan-every'] === undefined ? DEFAULT_RESCAN_SECONDS : parseSeconds(values['rescan-every']);
  if (values['rescan-every'] !== undefined && !values.watch) throw new UsageError('--rescan-every goes with --watch');
  // Ctrl-C ends a scan at once, with the cache saved, and a watch between scans; a
  // second one ends the process (the cache file is replaced whole, never written in place).
  const interrupt = new AbortController();
  const stop = () => interrupt.abort();
  process.once('SIGINT', stop);
  const watch = values.watch ? new FolderWatch(folders, (message) => console.error(message)) : null;
  try {
    for (;;) {
      watch?.arm(); // before the listing: what is made during the scan wakes the next one
      const status = await scanOnce(cachePath, folders, interrupt.signal);
      if (watch === null || status === 130) return status;
      console.error('watching the folders for new and changed photos; Ctrl-C stops');
      const why = await watch.waitForChange({ quietMs: WATCH_QUIET_MS, everyMs: everySeconds * 1000, signal: interrupt.signal });
      if (why === 'stopped') return 0;
    }
  } finally {
    watch?.close();
    process.removeListener('SIGINT', stop);
  }
}

async function photosCommand(values, [given]) {
  const name = nameOf(given, 'NAME');
  const cache = FaceCache.open(values.cache ?? defaultCachePath());
  const found = await photosOf(cache, serviceOf(values), name);
  for (const { photo, box } of found) console.log(`${printable(photo)}\t${boxText(box)}`);
  const photos = new Set(found.map((face) => face.photo)).size;
  console.error(`${printable(name)}: ${plural(found.length, 'face')} in ${plural(photos, 'photo')}`);
  return found.length > 0 ? 0 : 1;
}

async function exportCommand(values) {
  const cache = FaceCache.open(values.cache ?? defaultCachePath());
  const { written, removed, refused } = await exportSidecars(cache, serviceOf(values), (message) => console.error(message));
  console.log(`${plural(written, 'sidecar')} written, ${removed} removed, ${refused} not written`);
  return refused > 0 ? 1 : 0;
}

function parseSeconds(text) {
  if (!/^\d{1,7}$/.test(text) || Number(text) < 1) throw new UsageError(`--rescan-every wants whole seconds, 1 or more, not "${text}"`);
  return Number(text);
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// Groups the cache's faces and prints the groups (the ignored ones too when
// asked), one line each: number, faces, name ("unknown", "ignored") and photos.
async function printGroups(values, cache) {
  const minFaces = values['min-faces'] === undefined ? MIN_FACES : parseMinFaces(values['min-faces']);
  const maxDistance = values['max-distance'] === undefined ? GROUPING_DISTANCE : parseDistance(values['max-distance']);
  const kept = await regroup(cache, serviceOf(values), { minFaces, maxDistance });
  for (const [g, group] of kept.entries()) {
    if (group.ignored && !values.ignored) continue;
    const photos = [...new Set(groupView(cache, g + 1, Infinity).faces.map((face) => face.photo))];
    const shown = photos.slice(0, 3).map(printable).join(' ') + (photos.length > 3 ? ` (+${photos.length - 3})` : '');
    const who = group.ignored ? 'ignored' : group.name === null ? 'unknown' : printable(group.name);
    console.log(`${g + 1}\t${group.faces.length}\t${who}\t${shown}`);
  }
  const faces = kept.reduce((sum, group) => sum + group.faces.length, 0);
  const ignored = kept.filter((group) => group.ignored).length;
  const hidden = ignored > 0 && !values.ignored ? `; ${ignored} ignored not shown (--ignored shows them)` : '';
  console.error(`${plural(kept.length, 'group')} of ${plural(faces, 'face')}${hidden}`);
  return 0;
}

async function groups(values) {
  return printGroups(values, FaceCache.open(values.cache ?? defaultCachePath()));
}

function groupNumber(text) {
  if (!/^\d+$/.test(text)) throw new UsageError(`GROUP is a number (as groups printed it), not "${text}"`);
  return Number(text);
}

// The cleaning commands: each records its decision in the cache (kept by every
// grouping from then on), then groups the faces again and prints the groups.
async function groupCommand(values, [groupText]) {
  const cache = FaceCache.open(values.cache ?? defaultCachePath());
  const number = groupNumber(groupText);
  const { faces } = groupView(cache, number, Infinity);
  for (const { key, photo, box } of faces) console.log(`${key}\t${printable(photo)}\t${boxText(box)}`);
  return 0;
}

async function moveCommand(values, keys) {
  if ((values.to === undefined) === (values['to-person'] === undefined)) {
    throw new UsageError('move wants --to GROUP or --to-person NAME');
  }
  const cache = FaceCache.open(values.cache ?? defaultCachePath());
  const target = values.to !== undefined ? { group: groupNumber(values.to) } : { name: nameOf(values['to-person'], '--to-person') };
  moveFaces(cache, keys, target);
  return printGroups(values, cache);
}

async function notAFaceCommand(values, keys) {
  const cache = FaceCache.open(values.cache ?? defaultCachePath());
  markNotFaces(cache, keys);
  return printGroups(values, cache);
}

async function splitCommand(values, [groupText, ...keys]) {
  const cache = FaceCache.open(values.cache ?? defaultCachePath());
  splitGroup(cache, groupNumber(groupText), keys);
  return printGroups(values, cache);
}

async function ignoreCommand(values, [groupText], ignore) {
  const cache = FaceCache.open(values.cache ?? defaultCachePath());
  ignoreGroup(cache, groupNumber(groupText), ignore);
  return printGroups(values, cache);
}

async function nameGroupCommand(values, [groupText, nameText]) {
  const name = nameOf(nameText, 'NAME');
  const number = groupNumber(groupText);
  const cache = FaceCache.open(values.cache ?? defaultCachePath());
  const { faces, enrolled, renamed } = await nameGroup(cache, serviceOf(values), number, name,
    { merge: values.merge === true });
  const done = renamed > 0 ? `${plural(renamed, 'face')} renamed` : `${plural(enrolled, 'face')} of it enrolled`;
  console.error(`group ${number} (${plural(faces, 'face')}) is ${printable(name)}: ${done}`);
  return 0;
}

/**
 * main(args)
 *   requires: args are the command-line arguments after the program name
 *   ensures:  runs the command (serve until its server closes); resolves to the exit
 *             status: 0 when every photo was handled, 1 when some photo could not be
 *             (each one is reported on standard error), 2 for a wrong command line
 *   throws:   PhotoError, ServerError, ServiceError, UsageError: a failure that ends the run (its
 *             exitCode is the status); anything else is a fault of this program
 */
async function main(args) {
  let parsed;
  try {
    parsed = parseArgs({ args, options: OPTIONS, allowPositionals: true });
  } catch (err) {
    throw new UsageError(`${err.message}\n${USAGE}`);
  }
  const { values, positionals } = parsed;
  if (values.help) {
    console.log(USAGE);
    return 0;
  }
  const [command, ...rest] = positionals;
  const spec = COMMANDS[command];
  if (!spec) throw new UsageError(command ? `unknown command "${command}"\n${USAGE}` : USAGE);
  const misplaced = Object.keys(values).filter((option) => !spec.options.includes(option));
  if (misplaced.length > 0) throw new UsageError(`${command} does not take --${misplaced.join(', --')}`);
  if (spec.args === undefined) {
    if (rest.length === 0) throw new UsageError(`${command} needs at least one ${command === 'scan' ? 'folder' : 'photo'}`);
  } else if (spec.more !== undefined) {
    if (rest.length <= spec.args.length) {
      throw new UsageError(`usage: vistrel-photos ${command} ${[...spec.args, `${spec.more}...`].join(' ')}`);
    }
  } else if (rest.length !== spec.args.length) {
    throw new UsageError(spec.args.length === 0
      ? `${command} takes no photos${command === 'serve' ? ': they are dropped on its page' : ''}`
      : `usage: vistrel-photos ${command} ${spec.args.join(' ')}`);
  }
  return spec.run(values, spec.args === undefined && command !== 'scan' ? expandFolders(rest) : rest);
}

module.exports = { main };
