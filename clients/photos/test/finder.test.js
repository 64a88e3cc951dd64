'use strict';

// Worker processes find the same faces as this thread, and a photo they refuse
// comes back as the PhotoError this thread would throw. A finder started after
// another has closed works as the first did; a closed finder's workers end by
// themselves, whatever the channel is carrying, and a worker that ends early
// fails its photos rather than leaving them waiting.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { PhotoError } = require('../src/errors');
const { FaceFinder } = require('../src/finder');

const FACES = '/usr/share/doc/libdlib19.1/examples/faces';
const PHOTO = `${FACES}/2008_001009.jpg`;
const COLLAGE = `${FACES}/bald_guys.jpg`;
const skip = ![PHOTO, COLLAGE].every((photo) => fs.existsSync(photo)) && 'no test photos';

// ensures: every worker process of finder has ended with status 0, not by a signal
function assertEndedCleanly(finder) {
  assert.ok(finder.workers.length > 0);
  for (const { child } of finder.workers) assert.deepStrictEqual([child.exitCode, child.signalCode], [0, null]);
}

// The workers' rounds come first: once this thread has loaded the runtime, its
// binding stays loaded in this process, and a second round could pass on that alone.
test('workers and this thread find the same faces, in one finder after another', { skip }, async () => {
  const bytes = fs.readFileSync(PHOTO);
  const rounds = [];
  for (let round = 0; round < 2; round++) {
    const workers = new FaceFinder(3, { workers: 2 });
    try {
      rounds.push(await Promise.allSettled([
        workers.find(PHOTO, bytes), workers.find('notes.jpg', Buffer.from('not a photo')), workers.find(PHOTO, bytes)]));
      assert.strictEqual(workers.workers.length, 2);
    } finally {
      await workers.close();
    }
    assertEndedCleanly(workers);
  }
  const here = new FaceFinder(1);
  const mine = await here.find(PHOTO, bytes);
  await here.close();
  assert.strictEqual(mine.faces.length, 2);
  for (const [first, refused, second] of rounds) {
    for (const { status, value, reason } of [first, second]) {
      assert.strictEqual(status, 'fulfilled', reason?.stack);
      assert.deepStrictEqual(value.faces, mine.faces);
      assert.deepStrictEqual([value.image.width, value.image.height, value.image.type], [mine.image.width, mine.image.height, 'jpeg']);
      assert.deepStrictEqual(Buffer.from(value.image.pixels.data), Buffer.from(mine.image.pixels.data));
    }
    assert.ok(refused.reason instanceof PhotoError);
    assert.strictEqual(refused.reason.message, 'notes.jpg: not a photo of a kind this program reads (JPEG, PNG, WebP, GIF, TIFF, HEIC or AVIF)');
  }
});

test('closing with photos handed out ends the workers; each photo is found or fails, none waits', { skip }, async () => {
  const bytes = fs.readFileSync(PHOTO);
  const finder = new FaceFinder(6, { workers: 2 });
  const settled = Promise.allSettled(Array.from({ length: 6 }, () => finder.find(PHOTO, bytes)));
  await finder.close();
  for (const { status, value, reason } of await settled) {
    if (status === 'fulfilled') assert.strictEqual(value.faces.length, 2);
    else assert.match(reason.message, /^a face-finding process stopped \(status 0\)$/);
  }
  assertEndedCleanly(finder);
});

test('closing while a reply is half read ends the workers', { skip }, async () => {
  const bytes = fs.readFileSync(COLLAGE);
  const finder = new FaceFinder(2, { workers: 2 });
  const settled = Promise.allSettled([finder.find(COLLAGE, bytes), finder.find(COLLAGE, bytes)]);
  // Node.js's own handle of the channel says when a message is half read; the
  // collage's pixels (9 MB) take many reads.
  const { child } = finder.workers[0];
  const channel = child[Object.getOwnPropertySymbols(child).find((symbol) => symbol.description === 'kChannelHandle')];
  while (!channel.buffering) await new Promise(setImmediate);
  await finder.close();
  await settled;
  assertEndedCleanly(finder);
});

test('a worker killed mid-run fails the photos it held; later ones go to the workers left', { skip }, async () => {
  const bytes = fs.readFileSync(PHOTO);
  const finder = new FaceFinder(3, { workers: 2 });
  try {
    const held = [finder.find(PHOTO, bytes), finder.find(PHOTO, bytes)];
    const [killed] = finder.workers;
    killed.child.kill('SIGKILL');
    await assert.rejects(held[0], /a face-finding process stopped \(SIGKILL\)/);
    assert.strictEqual((await held[1]).faces.length, 2);
    // The dead worker holds nothing, which would make it the idlest.
    assert.strictEqual((await finder.find(PHOTO, bytes)).faces.length, 2);
    finder.workers[1].child.kill('SIGKILL');
    await finder.workers[1].ended;
    await assert.rejects(finder.find(PHOTO, bytes), /a face-finding process stopped \(SIGKILL\)/);
  } finally {
    await finder.close();
  }
});
