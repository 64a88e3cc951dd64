'use strict';

// A scan's cache saves keep what the page changed in the same file meanwhile.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { FaceCache } = require('../src/scan');

test("a scan's save keeps the groups and decisions written since it read the cache", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vistrel-cache-'));
  try {
    const file = path.join(dir, 'faces.json');
    const scanning = FaceCache.open(file);
    scanning.save();
    // The page groups the faces and marks one as no face while the scan runs.
    const page = FaceCache.open(file);
    page.data.groups = [{ faces: ['a/0'], representatives: ['a/0'], name: null, own: false }];
    page.data.notFaces = ['b/0'];
    page.save();
    scanning.record('/photos/new.jpg', { size: 3, mtimeMs: 4 }, 'c', [{ box: {}, descriptor: [] }]);
    scanning.saveScanned();
    const kept = FaceCache.open(file).data;
    assert.deepStrictEqual(Object.keys(kept.photos), ['/photos/new.jpg']);
    assert.deepStrictEqual(kept.faces.c.length, 1);
    assert.deepStrictEqual([kept.groups.length, kept.notFaces], [1, ['b/0']]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
