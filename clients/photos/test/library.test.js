'use strict';

// The library's decisions on a real cache file with a stub service: what a face
// taken out of a group does at the next grouping, and when a group is named.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {
  faceNames, ignoreGroup, markNotFaces, moveFaces, nameGroup, regroup, splitGroup, takeOut,
} = require('../src/library');
const { FaceCache } = require('../src/scan');

// A descriptor at `centre` along axis, moved by `offset` along axis 127.
function at(axis, centre, offset = 0) {
  const v = new Array(128).fill(0);
  v[axis] = centre;
  v[127] += offset;
  return v;
}

// A cache file holding one photo per descriptor, one large, sharp, frontal face each
// (but those whose index is in small: 30 pixels a side).
function cacheOf(descriptors, small = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vistrel-library-'));
  const data = { version: 1, photos: {}, faces: {}, groups: null, apart: [] };
  descriptors.forEach((descriptor, i) => {
    const hash = String(i).padStart(4, '0');
    data.photos[`/photos/${hash}.jpg`] = { size: 1, mtimeMs: 1, hash };
    data.faces[hash] = [{
      box: { x: 10, y: 10, width: small.includes(i) ? 30 : 120, height: 120 }, score: 0.99, quality: { frontal: 1, sharpness: 1 },
      descriptor, thumb: 'data:,',
    }];
  });
  const file = path.join(dir, 'faces.json');
  fs.writeFileSync(file, JSON.stringify(data));
  test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return file;
}

// A service whose store is `people`: {name: [descriptors]}; nearest and search answer
// the nearest stored descriptors (squared distance), as the real one does.
function stubService(people = {}) {
  const entries = [{ name: '', descriptor: at(5, 100) }];
  for (const [name, descriptors] of Object.entries(people)) {
    for (const descriptor of descriptors) entries.push({ name, descriptor });
  }
  const squared = (a, b) => a.reduce((sum, x, i) => sum + (x - b[i]) ** 2, 0);
  return {
    entries,
    async count() {
      return { entries: entries.length, searchable: entries.length, limit: 50 };
    },
    async nearest(descriptor) {
      return (await this.search([descriptor], 1))[0][0];
    },
    async search(descriptors, k) {
      return descriptors.map((descriptor) => entries
        .map((e, index) => ({ index, name: e.name, distance: squared(e.descriptor, descriptor) }))
        .sort((a, b) => a.distance - b.distance || a.index - b.index).slice(0, k));
    },
    async save(descriptor, name) {
      entries.push({ name, descriptor });
      return entries.length - 1;
    },
    async reindex() {},
    async facesOf(name) {
      return entries.filter((e) => e.name === name).length;
    },
    async rename(from, to) {
      const renamed = entries.filter((e) => e.name === from);
      for (const e of renamed) e.name = to;
      return renamed.length;
    },
  };
}

test('a face taken out of its group stays out at the next grouping', async () => {
  const file = cacheOf([0, 0.05, 0.1, 0.15].map((offset) => at(0, 1, offset)));
  const service = stubService();
  const first = await regroup(FaceCache.open(file), service, { minFaces: 2 });
  assert.deepStrictEqual(first.map((g) => g.faces.length), [4]);
  const key = first[0].faces[1];
  const apart = takeOut(FaceCache.open(file), 1, key);
  assert.strictEqual(apart, 2);
  const again = await regroup(FaceCache.open(file), service, { minFaces: 2 });
  assert.deepStrictEqual(again.map((g) => g.faces), [first[0].faces.filter((k) => k !== key), [key]]);
});

test('a group is named only when most of its representatives, not half, are near the person', async () => {
  // Two faces 0.4 apart (squared 0.16): one group of two representatives. In the first
  // store the second face's nearest entry is bob's: one vote of two for alice.
  const near = at(0, 1, 0);
  const other = at(0, 1, 0.4);
  const alice = at(0, 1, -0.1); // squared 0.01 from near, 0.25 from other
  const bob = at(0, 1, 0.45); // squared 0.0025 from other
  const cases = [
    ['one of two near alice, one near bob', { alice: [alice], bob: [bob] }, null],
    ['both near alice', { alice: [alice, at(0, 1, 0.35)] }, 'alice'],
  ];
  for (const [what, people, name] of cases) {
    const file = cacheOf([near, other]);
    const [group] = await regroup(FaceCache.open(file), stubService(people), { minFaces: 2 });
    assert.deepStrictEqual([group.faces.length, group.name], [2, name], what);
  }
});

test('naming a group enrols it; naming it again renames its person; a name in use needs merge', async () => {
  // Two people far apart, and dave stored elsewhere.
  const file = cacheOf([...[0, 0.05, 0.1, 0.15].map((o) => at(0, 1, o)), ...[0, 0.05, 0.1].map((o) => at(1, 1, o))]);
  const service = stubService({ dave: [at(2, 1)] });
  const names = () => service.entries.slice(1).map((e) => e.name);
  await regroup(FaceCache.open(file), service, { minFaces: 2 });
  assert.deepStrictEqual(await nameGroup(FaceCache.open(file), service, 1, 'carol'),
    { faces: 4, enrolled: 3, renamed: 0 });
  assert.deepStrictEqual(names(), ['dave', 'carol', 'carol', 'carol']);

  // Regrouped, the group is carol's own: another name renames carol, in the service and the cache.
  const [first] = await regroup(FaceCache.open(file), service, { minFaces: 2 });
  assert.deepStrictEqual([first.name, first.own], ['carol', true]);
  assert.deepStrictEqual(await nameGroup(FaceCache.open(file), service, 1, 'Caroline'),
    { faces: 4, enrolled: 0, renamed: 3 });
  assert.deepStrictEqual(names(), ['dave', 'Caroline', 'Caroline', 'Caroline']);
  assert.deepStrictEqual(FaceCache.open(file).data.groups[0].name, 'Caroline');

  // A name that is someone else's changes nothing without merge, for a rename and for a new group.
  for (const number of [1, 2]) {
    await assert.rejects(nameGroup(FaceCache.open(file), service, number, 'dave'),
      (err) => err.name === 'MergeNeeded' && err.person === 'dave' && err.faces === 1);
  }
  assert.deepStrictEqual(names(), ['dave', 'Caroline', 'Caroline', 'Caroline']);
  assert.deepStrictEqual(await nameGroup(FaceCache.open(file), service, 2, 'dave', { merge: true }),
    { faces: 3, enrolled: 3, renamed: 0 });
  assert.deepStrictEqual(names(), ['dave', 'Caroline', 'Caroline', 'Caroline', 'dave', 'dave', 'dave']);
});

test('a face too small to name is neither grouped nor enrolled by naming its group', async () => {
  const file = cacheOf([0, 0.05, 0.1].map((o) => at(0, 1, o)), [2]);
  const service = stubService();
  const kept = await regroup(FaceCache.open(file), service, { minFaces: 2 });
  assert.deepStrictEqual(kept.map((g) => g.faces.length), [2, 1]);
  await assert.rejects(nameGroup(FaceCache.open(file), service, 2, 'erin'),
    (err) => err.name === 'UsageError' && /too small\/blurred to name/.test(err.message));
  assert.strictEqual(service.entries.length, 1);
});

test('the cleaning decisions hold at every grouping: split, move, not a face, ignore', async () => {
  // Two people of four faces each.
  const file = cacheOf([...[0, 0.05, 0.1, 0.15].map((o) => at(0, 1, o)), ...[0, 0.05, 0.1, 0.15].map((o) => at(1, 1, o))]);
  const service = stubService();
  const sizes = (groups) => groups.map((g) => [g.faces.length, g.ignored]);
  const first = await regroup(FaceCache.open(file), service, { minFaces: 2 });
  assert.deepStrictEqual(sizes(first), [[4, false], [4, false]]);
  const [a, b] = first.map((g) => g.faces);
  // Two of the first split off, one of the second moved to the first, one not a face.
  splitGroup(FaceCache.open(file), 1, [a[0], a[1]]);
  moveFaces(FaceCache.open(file), [b[0]], { group: 1 });
  markNotFaces(FaceCache.open(file), [b[1]]);
  for (let round = 0; round < 2; round++) {
    const groups = await regroup(FaceCache.open(file), service, { minFaces: 2 });
    const holding = (key) => groups.find((g) => g.faces.includes(key));
    assert.deepStrictEqual(new Set(holding(a[0]).faces), new Set([a[0], a[1]]));
    assert.deepStrictEqual(new Set(holding(a[2]).faces), new Set([a[2], a[3], b[0]]));
    assert.deepStrictEqual(new Set(holding(b[2]).faces), new Set([b[2], b[3]]));
    assert.strictEqual(holding(b[1]), undefined);
    assert.deepStrictEqual(sizes(groups), [[3, false], [2, false], [2, false]]);
  }
  // Ignored: listed last, marked, until undone.
  const before = await regroup(FaceCache.open(file), service, { minFaces: 2 });
  const number = before.findIndex((g) => g.faces.includes(a[2])) + 1;
  ignoreGroup(FaceCache.open(file), number, true);
  const ignored = await regroup(FaceCache.open(file), service, { minFaces: 2 });
  assert.deepStrictEqual(sizes(ignored), [[2, false], [2, false], [3, true]]);
  ignoreGroup(FaceCache.open(file), 3, false);
  assert.deepStrictEqual(sizes(await regroup(FaceCache.open(file), service, { minFaces: 2 })), [[3, false], [2, false], [2, false]]);
  // Refusals.
  assert.throws(() => splitGroup(FaceCache.open(file), 2, ['nope/0']), /no such face in the groups: nope\/0/);
  assert.throws(() => moveFaces(FaceCache.open(file), [a[0]], { name: 'Ann' }), /Ann has no group of their own/);
});

test('photos and export name a face by identify\'s rule: a margin over the next person, and the gates', async () => {
  // Ann and Bea stored 0.16 apart along axis 127; the faces of the cache:
  // 0 near Ann only, 1 halfway (0.04 from each), 2 near Ann but too small, 3 near Bea only.
  const service = stubService({ Ann: [at(0, 1, 0)], Bea: [at(0, 1, 0.4)] });
  const file = cacheOf([at(0, 1, -0.1), at(0, 1, 0.2), at(0, 1, -0.1), at(0, 1, 0.5)], [2]);
  const cache = FaceCache.open(file);
  const keys = cache.allFaces().map((face) => face.key).sort();
  const names = await faceNames(cache, service);
  assert.deepStrictEqual(keys.map((key) => names.get(key) ?? null), ['Ann', null, null, 'Bea']);
});
