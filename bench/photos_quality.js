'use strict';

// How far the photos client's names can be trusted, on a folder of labelled real
// photos (one folder per person, the photos of that person in it) and on the
// project's public-domain photos (Debian's dlib examples). Run by hand:
//
//   node bench/photos_quality.js --labelled DIR [--client CLIENT_DIR] [--faces FILE]
//                                [--shrink K] [--pad K] [--sweep]
//
// CLIENT_DIR is the clients/photos to measure (default this checkout's): an older
// checkout (with node_modules linked) gives that client's figures on the same
// photos. Its detector finds the faces; --faces keeps what it found in FILE, and a
// second run with the same FILE reads it instead. --shrink K makes every photo K
// times smaller first (faces of a 250-pixel photo then span about 110/K pixels; a K
// below 1 makes it larger);
// --pad K puts each photo in the middle of a grey canvas K times its size (the
// detector misses a face that fills the frame, as the labelled crops' faces do).
// --sweep prints the figures over a grid of the grouping's and naming's settings.
//
// The labelled face of a photo is the face found nearest its centre (the labelled
// sets of faces in the wild centre theirs); a photo without a face there is a miss.
// People are chosen from the folder in a fixed pseudo-random order: ENROLLED people
// with two photos or more have one photo enrolled and the rest searched; STRANGERS
// more such people and SINGLES one-photo people are searched and never enrolled.
// At most PER_PERSON photos of anyone are taken.

const fs = require('fs');
const os = require('os');
const path = require('path');

const ENROLLED = 346;
const STRANGERS = 87;
const SINGLES = 407;
const PER_PERSON = 30;
const ALBUM_PEOPLE = 85;
const ALBUM_PER_PERSON = 6;
const IMPOSTOR_PAIRS = 400000;
const DLIB_PHOTOS = '/usr/share/doc/libdlib19.1/examples/faces';

function options(argv) {
  const given = { client: path.join(__dirname, '..', 'clients', 'photos'), shrink: 1, pad: 1, sweep: false };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === '--sweep') given.sweep = true;
    else if (['--labelled', '--client', '--faces', '--shrink', '--pad'].includes(flag)) given[flag.slice(2)] = argv[++i];
    else throw new Error(`unknown argument ${flag}`);
  }
  if (!given.labelled) throw new Error('usage: node bench/photos_quality.js --labelled DIR [--client DIR] [--faces FILE] [--shrink K] [--sweep]');
  given.shrink = Number(given.shrink);
  given.pad = Number(given.pad);
  return given;
}

// A fixed pseudo-random order (mulberry32 over a seed).
function shuffled(items, seed) {
  let state = seed >>> 0;
  const random = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return { out, random };
}

function choosePhotos(root) {
  const people = fs.readdirSync(root).filter((p) => fs.statSync(path.join(root, p)).isDirectory()).sort();
  const photosOf = (person) => fs.readdirSync(path.join(root, person)).filter((f) => /\.(jpe?g|png)$/i.test(f)).sort()
    .slice(0, PER_PERSON).map((f) => path.join(root, person, f));
  const many = shuffled(people.filter((p) => photosOf(p).length >= 2), 38).out;
  const single = shuffled(people.filter((p) => photosOf(p).length === 1), 40).out;
  const roles = {};
  many.slice(0, ENROLLED).forEach((p) => { roles[p] = 'enrolled'; });
  many.slice(ENROLLED, ENROLLED + STRANGERS).forEach((p) => { roles[p] = 'stranger'; });
  single.slice(0, SINGLES).forEach((p) => { roles[p] = 'stranger'; });
  const album = new Set(many.slice(0, ALBUM_PEOPLE));
  const photos = [];
  for (const person of Object.keys(roles).sort()) {
    photosOf(person).forEach((file, i) => photos.push({ file, person, role: roles[person], album: album.has(person) && i < ALBUM_PER_PERSON }));
  }
  return photos;
}

// The photo's RGB pixels as the client decodes them: a client whose decodePhoto
// resolves to {pixels} (or, before, returned the pixels) is read either way.
async function decodedPixels(client, file, bytes) {
  const { decodePhoto } = require(path.join(client, 'src', 'image'));
  const decoded = await decodePhoto(file, bytes);
  return decoded.pixels ?? decoded;
}

// The photo made shrink times smaller (each pixel the mean of those it covers), then
// put in the middle of a grey canvas pad times its size, as a JPEG.
async function transformed(client, file, bytes, k, pad) {
  const jpeg = require(require.resolve('jpeg-js', { paths: [client] }));
  const image = await decodedPixels(client, file, bytes);
  const width = Math.max(1, Math.floor(image.width / k));
  const height = Math.max(1, Math.floor(image.height / k));
  const rgba = Buffer.alloc(width * height * 4, 255);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const sum = [0, 0, 0];
      let n = 0;
      // Each pixel of the photo it covers (at least one: a photo made larger repeats them).
      const [ya, xa] = [Math.floor(y * k), Math.floor(x * k)];
      for (let sy = ya; sy < Math.min(image.height, Math.max(ya + 1, Math.floor((y + 1) * k))); sy++) {
        for (let sx = xa; sx < Math.min(image.width, Math.max(xa + 1, Math.floor((x + 1) * k))); sx++) {
          const at = (sy * image.width + sx) * 3;
          for (let c = 0; c < 3; c++) sum[c] += image.data[at + c];
          n += 1;
        }
      }
      for (let c = 0; c < 3; c++) rgba[(y * width + x) * 4 + c] = Math.round(sum[c] / n);
    }
  }
  const canvas = { width: Math.round(width * pad), height: Math.round(height * pad) };
  const out = Buffer.alloc(canvas.width * canvas.height * 4, 128);
  const left = Math.floor((canvas.width - width) / 2);
  const top = Math.floor((canvas.height - height) / 2);
  for (let y = 0; y < height; y++) rgba.copy(out, ((top + y) * canvas.width + left) * 4, y * width * 4, (y + 1) * width * 4);
  return jpeg.encode({ width: canvas.width, height: canvas.height, data: out }, 95).data;
}

// Every photo's faces as the client finds them: [{file, width, height, faces}].
async function detect(client, photos, shrink, pad) {
  const { FaceFinder } = require(path.join(client, 'src', 'finder'));
  const finder = new FaceFinder(photos.length);
  const found = [];
  const started = Date.now();
  try {
    const pending = [];
    let next = 0;
    const handOut = () => {
      const { file } = photos[next++];
      const bytes = fs.readFileSync(file);
      const result = shrink === 1 && pad === 1
        ? finder.find(file, bytes)
        : transformed(client, file, bytes, shrink, pad).then((photo) => finder.find(file, photo));
      result.catch(() => {});
      pending.push(result);
    };
    for (let i = 0; i < photos.length; i++) {
      while (next < Math.min(photos.length, i + finder.ahead)) handOut();
      let result;
      try {
        result = await pending[i];
      } catch (err) {
        result = { image: { width: 0, height: 0 }, faces: [] };
      }
      pending[i] = null;
      found.push({ file: photos[i].file, width: result.image.width, height: result.image.height,
        faces: result.faces.map(({ box, score, quality, descriptor }) => ({ box, score, quality, descriptor })) });
      if ((i + 1) % 500 === 0) process.stderr.write(`${i + 1} of ${photos.length} photos, ${Math.round((Date.now() - started) / 1000)} s\n`);
    }
  } finally {
    await finder.close();
  }
  return found;
}

function squared(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += (a[i] - b[i]) ** 2;
  return sum;
}

// The labelled face: the face whose box holds the photo's centre, nearest to it.
function labelledFace({ width, height, faces }) {
  const cx = width / 2;
  const cy = height / 2;
  const holding = faces.filter(({ box }) => box.x <= cx && cx <= box.x + box.width && box.y <= cy && cy <= box.y + box.height);
  holding.sort((a, b) => Math.hypot(a.box.x + a.box.width / 2 - cx, a.box.y + a.box.height / 2 - cy) -
    Math.hypot(b.box.x + b.box.width / 2 - cx, b.box.y + b.box.height / 2 - cy));
  return holding[0] ?? null;
}

// What the client decides, through its own modules where it has them.
function decisions(client) {
  const has = (name) => fs.existsSync(path.join(client, 'src', `${name}.js`));
  const quality = has('quality') ? require(path.join(client, 'src', 'quality')) : null;
  const naming = has('naming') ? require(path.join(client, 'src', 'naming')) : null;
  // A client without naming.js names a face by its nearest entry within its one distance.
  const MAX_DISTANCE = naming ? naming.NAMING.threshold : require(path.join(client, 'src', 'limits')).MAX_DISTANCE;
  return {
    threshold: MAX_DISTANCE,
    judgeable: quality ? (face) => quality.judgeable(face) === null : () => true,
    // candidates: the nearest entries, nearest first, [{name, distance}]
    // {name (null when declined), sure}
    name: naming ? (candidates, settings) => naming.decideName(candidates, settings)
      : (candidates, { threshold = MAX_DISTANCE } = {}) => ({ name: candidates[0].distance <= threshold ? candidates[0].name : null, sure: false }),
    naming,
  };
}

function percent(part, whole) {
  return whole === 0 ? '-' : `${((100 * part) / whole).toFixed(1)}%`;
}

// Pairwise precision and recall of groups (lists of face indices) against the labels.
function pairwise(groups, labels) {
  let together = 0;
  let right = 0;
  const perPerson = new Map();
  for (const label of labels) perPerson.set(label, (perPerson.get(label) ?? 0) + 1);
  let same = 0;
  for (const n of perPerson.values()) same += (n * (n - 1)) / 2;
  let mixed = 0;
  let largest = null;
  for (const group of groups) {
    if (group.length < 2) continue;
    together += (group.length * (group.length - 1)) / 2;
    const counts = new Map();
    for (const i of group) counts.set(labels[i], (counts.get(labels[i]) ?? 0) + 1);
    for (const n of counts.values()) right += (n * (n - 1)) / 2;
    if (counts.size > 1) mixed += 1;
    if (largest === null || group.length > largest.size) {
      largest = { size: group.length, people: counts.size, purity: Math.max(...counts.values()) / group.length };
    }
  }
  return { precision: together === 0 ? 1 : right / together, recall: same === 0 ? 1 : right / same, mixed, largest,
    grouped: groups.filter((g) => g.length >= 2).reduce((s, g) => s + g.length, 0) };
}

// Groups of the faces as the client's library makes them, from a cache file of its own.
async function libraryGroups(client, faces, settings) {
  if (faces.length === 0) return [];
  const { FaceCache } = require(path.join(client, 'src', 'scan'));
  const { regroup } = require(path.join(client, 'src', 'library'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vistrel-quality-'));
  try {
    const data = { version: 1, photos: {}, faces: {}, groups: null, apart: [] };
    faces.forEach((face, i) => {
      const hash = String(i).padStart(6, '0');
      data.photos[`/${hash}.jpg`] = { size: 1, mtimeMs: 1, hash };
      data.faces[hash] = [{ ...face, thumb: '' }];
    });
    const cache = new FaceCache(path.join(dir, 'faces.json'), data);
    const nobody = { count: async () => ({ entries: 1, searchable: 0, limit: 1 }) };
    const kept = await regroup(cache, nobody, settings);
    return kept.map((group) => group.faces.map((key) => Number(key.split('/')[0])));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function groupingLine(what, result) {
  const { precision, recall, mixed, largest, grouped } = result;
  return `${what}: pairwise precision ${precision.toFixed(3)}, recall ${recall.toFixed(3)}; ` +
    `${mixed} groups mix people; largest group ${largest ? `${largest.size} faces of ${largest.people} people ` +
    `(${(100 * largest.purity).toFixed(0)}% one person)` : 'none'}; ${grouped} faces grouped`;
}

// Verification over pairs of labelled faces: every pair of one person's photos, and
// IMPOSTOR_PAIRS pairs of different people's drawn at random.
function verification(faces, labels) {
  const byPerson = new Map();
  faces.forEach((_, i) => {
    if (!byPerson.has(labels[i])) byPerson.set(labels[i], []);
    byPerson.get(labels[i]).push(i);
  });
  const genuine = [];
  for (const members of byPerson.values()) {
    for (let a = 0; a < members.length; a++) {
      for (let b = a + 1; b < members.length; b++) genuine.push(squared(faces[members[a]].descriptor, faces[members[b]].descriptor));
    }
  }
  const { random } = shuffled([], 99);
  const impostor = [];
  while (impostor.length < IMPOSTOR_PAIRS) {
    const a = Math.floor(random() * faces.length);
    const b = Math.floor(random() * faces.length);
    if (labels[a] !== labels[b]) impostor.push(squared(faces[a].descriptor, faces[b].descriptor));
  }
  genuine.sort((x, y) => x - y);
  impostor.sort((x, y) => x - y);
  // Accuracy on as many impostor pairs as genuine ones, at the best threshold.
  const balanced = impostor.filter((_, i) => i % Math.max(1, Math.floor(impostor.length / genuine.length)) === 0)
    .slice(0, genuine.length);
  const all = [...genuine.map((d) => [d, 1]), ...balanced.map((d) => [d, 0])].sort((x, y) => x[0] - y[0]);
  let best = { accuracy: 0, threshold: 0 };
  let accepted = 0;
  let rejectedImpostors = balanced.length;
  for (let i = 0; i < all.length; i++) {
    if (all[i][1] === 1) accepted += 1;
    else rejectedImpostors -= 1;
    const accuracy = (accepted + rejectedImpostors) / all.length;
    if (accuracy > best.accuracy) best = { accuracy, threshold: all[i][0] };
  }
  const acceptsAt = (far) => {
    const limit = impostor[Math.floor(far * impostor.length)];
    return genuine.filter((d) => d < limit).length / genuine.length;
  };
  const within = (t) => impostor.filter((d) => d <= t).length / impostor.length;
  return { pairs: genuine.length, best, tar1: acceptsAt(0.01), tar01: acceptsAt(0.001), within };
}

// Identification with one photo of each enrolled person stored: the probes' nearest
// entries, and what the client names them.
function identification(labelled, decide, settings) {
  const gallery = [];
  const probes = [];
  const enrolledPeople = new Set();
  for (const item of labelled) {
    if (item.role === 'enrolled' && !enrolledPeople.has(item.person) && item.judgeable) {
      enrolledPeople.add(item.person);
      gallery.push(item);
    } else {
      probes.push(item);
    }
  }
  const counts = { rank1: 0, searched: 0, right: 0, wrong: 0, declined: 0, strangers: 0, strangersNamed: 0, strangersDeclined: 0,
    sureRight: 0, sureWrong: 0 };
  for (const probe of probes) {
    const candidates = gallery.map((g) => ({ name: g.person, distance: squared(g.face.descriptor, probe.face.descriptor) }))
      .sort((a, b) => a.distance - b.distance).slice(0, 2);
    const decision = probe.judgeable ? decide(candidates, settings) : { name: null, sure: false };
    const { name } = decision;
    if (decision.sure) {
      if (name === probe.person) counts.sureRight += 1;
      else counts.sureWrong += 1;
    }
    if (enrolledPeople.has(probe.person)) {
      counts.searched += 1;
      if (candidates[0].name === probe.person) counts.rank1 += 1;
      if (name === null) counts.declined += 1;
      else if (name === probe.person) counts.right += 1;
      else counts.wrong += 1;
    } else {
      counts.strangers += 1;
      if (name !== null) counts.strangersNamed += 1;
      if (!probe.judgeable) counts.strangersDeclined += 1;
    }
  }
  return { gallery: gallery.length, ...counts };
}

function identificationLine(counts) {
  return `${counts.gallery} people enrolled: rank-1 ${percent(counts.rank1, counts.searched)} of ${counts.searched}; ` +
    `named right ${percent(counts.right, counts.searched)}, wrong ${percent(counts.wrong, counts.searched)}, ` +
    `declined ${percent(counts.declined, counts.searched)}; strangers named ${percent(counts.strangersNamed, counts.strangers)} ` +
    `of ${counts.strangers}; "sure" ${counts.sureRight + counts.sureWrong} names, ` +
    `${percent(counts.sureRight, counts.sureRight + counts.sureWrong)} right`;
}

// The collage of dlib's examples, as it is and turned by 90 degrees.
async function projectPhotos(client) {
  const { loadFaceModel } = require(path.join(client, 'src', 'finder'));
  const collage = path.join(DLIB_PHOTOS, 'bald_guys.jpg');
  if (!fs.existsSync(collage)) return 'project photos: not found (install libdlib-dev)';
  const model = await loadFaceModel();
  const image = await decodedPixels(client, collage, fs.readFileSync(collage));
  const turned = { width: image.height, height: image.width, data: Buffer.alloc(image.data.length) };
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      const to = (x * turned.width + (image.height - 1 - y)) * 3;
      turned.data.set(image.data.subarray((y * image.width + x) * 3, (y * image.width + x) * 3 + 3), to);
    }
  }
  const straight = (await model.find(image)).length;
  const sideways = (await model.find(turned)).length;
  return `project photos: the collage ${straight} of 24 faces found; turned by 90 degrees ${sideways} of 24`;
}

async function main() {
  const given = options(process.argv.slice(2));
  const client = path.resolve(given.client);
  const photos = choosePhotos(given.labelled);
  let found;
  if (given.faces && fs.existsSync(given.faces)) found = JSON.parse(fs.readFileSync(given.faces, 'utf8'));
  else {
    found = await detect(client, photos, given.shrink, given.pad);
    if (given.faces) fs.writeFileSync(given.faces, JSON.stringify(found));
  }
  const decide = decisions(client);
  const labelled = [];
  photos.forEach((photo, i) => {
    const face = labelledFace(found[i]);
    if (face) labelled.push({ ...photo, face, judgeable: decide.judgeable(face) });
  });
  const people = new Set(photos.map((p) => p.person)).size;
  const lines = [];
  lines.push(`client ${client}; ${photos.length} photos of ${people} people from ${given.labelled}` +
    (given.shrink !== 1 ? `, each ${given.shrink} times smaller` : '') +
    (given.pad !== 1 ? `, each in a canvas ${given.pad} times its size` : ''));
  lines.push(`detection: ${percent(labelled.length, photos.length)} of the photos have their face found ` +
    `(${photos.length - labelled.length} missed); ${percent(labelled.filter((l) => l.judgeable).length, labelled.length)} ` +
    'of those pass the quality gates');
  lines.push(identificationLine(identification(labelled, decide.name, {})));
  const everyFace = labelled.map((l) => l.face);
  const labels = labelled.map((l) => l.person);
  const v = verification(everyFace, labels);
  lines.push(`verification (all faces found): ${v.pairs} same-person pairs; accuracy ${(100 * v.best.accuracy).toFixed(2)}% ` +
    `at ${v.best.threshold.toFixed(3)}; true accepts ${v.tar1.toFixed(3)} at 1% false accepts, ${v.tar01.toFixed(3)} at 0.1%; ` +
    `different people within ${decide.threshold}: ${(100 * v.within(decide.threshold)).toFixed(2)}%`);
  const good = labelled.filter((l) => l.judgeable);
  if (good.length < labelled.length) {
    const g = verification(good.map((l) => l.face), good.map((l) => l.person));
    lines.push(`verification (faces passing the gates): accuracy ${(100 * g.best.accuracy).toFixed(2)}% at ` +
      `${g.best.threshold.toFixed(3)}; true accepts ${g.tar1.toFixed(3)} at 1%, ${g.tar01.toFixed(3)} at 0.1%`);
  }
  lines.push(groupingLine(`grouping the folder (${everyFace.length} faces, ${people} people)`,
    pairwise(await libraryGroups(client, everyFace, {}), labels)));
  const album = labelled.filter((l) => l.album);
  lines.push(groupingLine(`grouping an album (${album.length} faces, ${new Set(album.map((l) => l.person)).size} people)`,
    pairwise(await libraryGroups(client, album.map((l) => l.face), {}), album.map((l) => l.person))));
  if (given.sweep) {
    for (const minFaces of [2, 3, 4]) {
      for (const maxDistance of [0.16, 0.18, 0.2, 0.22, 0.25]) {
        const settings = { minFaces, maxDistance };
        lines.push(groupingLine(`  sweep ${JSON.stringify(settings)} folder`, pairwise(await libraryGroups(client, everyFace, settings), labels)));
        lines.push(groupingLine(`  sweep ${JSON.stringify(settings)} album`,
          pairwise(await libraryGroups(client, album.map((l) => l.face), settings), album.map((l) => l.person))));
      }
    }
    // A client that decides names with a margin over the runner-up (src/naming.js).
    for (const threshold of decide.naming ? [0.24, 0.26, 0.28, 0.3, 0.32, 0.34, 0.36] : []) {
      for (const margin of [0, 0.04, 0.06, 0.08, 0.1, 0.12]) {
        lines.push(`  sweep naming threshold ${threshold} margin ${margin}: ` +
          identificationLine(identification(labelled, decide.name, { threshold, margin })));
      }
    }
  }
  lines.push(await projectPhotos(client));
  console.log(lines.join('\n'));
}

main().catch((err) => {
  console.error(err.stack);
  process.exitCode = 1;
});
