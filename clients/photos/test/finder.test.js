'use strict';

// Worker threads find the same faces as this thread, and a photo they refuse
// comes back as the PhotoError this thread would throw.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { PhotoError } = require('../src/errors');
const { FaceFinder } = require('../src/finder');

const PHOTO = '/usr/share/doc/libdlib19.1/examples/faces/2008_001009.jpg';

test('worker threads and this thread find the same faces', { skip: !fs.existsSync(PHOTO) && 'no test photo' }, async () => {
  const bytes = fs.readFileSync(PHOTO);
  const here = new FaceFinder(1);
  const threads = new FaceFinder(3, { threads: 2 });
  try {
    const mine = await here.find(PHOTO, bytes);
    const [first, refused, second] = await Promise.allSettled([
      threads.find(PHOTO, bytes), threads.find('notes.jpg', Buffer.from('not a photo')), threads.find(PHOTO, bytes)]);
    assert.strictEqual(threads.threads.length, 2);
    assert.strictEqual(mine.faces.length, 2);
    for (const { status, value } of [first, second]) {
      assert.strictEqual(status, 'fulfilled');
      assert.deepStrictEqual(value.faces, mine.faces);
      assert.deepStrictEqual([value.image.width, value.image.height, value.image.type], [mine.image.width, mine.image.height, 'jpeg']);
      assert.deepStrictEqual(Buffer.from(value.image.data), Buffer.from(mine.image.data));
    }
    assert.ok(refused.reason instanceof PhotoError);
    assert.strictEqual(refused.reason.message, 'notes.jpg: not a JPEG or PNG image');
  } finally {
    await Promise.all([here.close(), threads.close()]);
  }
});
