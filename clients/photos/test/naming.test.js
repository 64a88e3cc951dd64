'use strict';

// Naming decisions: the margin over the next person, "sure" and "likely", and the
// faces the quality gates keep unnamed; one search request for a photo's faces.

const test = require('node:test');
const assert = require('node:assert');
const { CANDIDATES, MORE_CANDIDATES, decideName, labelText, verdict } = require('../src/naming');
const { nameFaces } = require('../src/recognise');

const entry = (name, distance, index = 1) => ({ index, name, distance });

test('a name needs its person within the threshold and the next person a margin farther', () => {
  const settings = { threshold: 0.3, margin: 0.06 };
  const cases = [
    // [candidates, name, sure, runner-up]
    [[entry('ann', 0.1), entry('bob', 0.3)], 'ann', true, 'bob'],
    [[entry('ann', 0.25), entry('bob', 0.32)], 'ann', false, 'bob'],
    // the runner-up is the next person, not ann's next entry
    [[entry('ann', 0.1), entry('ann', 0.11), entry('bob', 0.14)], null, false, 'bob'],
    [[entry('ann', 0.1), entry('ann', 0.12), entry('bob', 0.4)], 'ann', true, 'bob'],
    // an untagged entry (the service's placeholder) is nobody
    [[entry('', 0.05), entry('ann', 0.1), entry('bob', 0.3)], 'ann', true, 'bob'],
    [[entry('ann', 0.31), entry('bob', 0.9)], null, false, 'bob'],
    [[entry('ann', 0.25)], 'ann', false, null],
    [[entry('', 0.05)], null, false, null],
    [[], null, false, null],
  ];
  for (const [candidates, name, sure, runnerUp] of cases) {
    const decision = decideName(candidates, settings);
    assert.deepStrictEqual([decision.name, decision.sure, decision.runnerUp && decision.runnerUp.name],
      [name, sure, runnerUp], JSON.stringify(candidates));
  }
});

test('labels say in words how sure a name is', () => {
  const cases = [
    [[entry('ann', 0.1), entry('bob', 0.5)], null, 'sure', 'ann, sure 0.10'],
    [[entry('ann', 0.27), entry('bob', 0.5)], null, 'likely', 'ann? likely 0.27'],
    [[entry('ann', 0.2), entry('bob', 0.22)], null, 'unclear', 'unclear: ann or bob'],
    [[entry('ann', 0.5)], null, 'unknown', 'unknown'],
    [[entry('ann', 0.1)], 'too small to name', 'unjudged', 'too small/blurred to name'],
  ];
  for (const [candidates, unjudged, word, text] of cases) {
    const decision = decideName(candidates);
    assert.strictEqual(verdict(decision, unjudged), word);
    assert.strictEqual(labelText(decision, word), text);
  }
});

// A service that answers from a fixed list of entries, and counts its requests.
function fakeService(entries) {
  return {
    requests: [],
    async count() {
      return { entries: entries.length, searchable: entries.length, limit: 100 };
    },
    async search(descriptors, k) {
      this.requests.push({ queries: descriptors.length, k });
      return descriptors.map((d) => entries.map((e, index) => ({ index, name: e.name, distance: (e.at - d[0]) ** 2 }))
        .sort((a, b) => a.distance - b.distance || a.index - b.index).slice(0, k));
    },
  };
}

const face = (at, side = 100) => ({ box: { x: 0, y: 0, width: side, height: side }, score: 0.9,
  quality: { frontal: 0.9, sharpness: 0.5 }, descriptor: [at] });

test('a photo is searched in one request; a face among one person\'s many entries is asked again', async () => {
  // ann has more entries near 0 than CANDIDATES; bob lies beyond them, too near for the
  // margin: a face at 0 named ann from its first CANDIDATES alone would be named wrongly sure.
  const entries = [...Array.from({ length: CANDIDATES + 2 }, (_, i) => ({ name: 'ann', at: i * 0.001 })),
    { name: 'bob', at: 0.2 }, { name: 'cy', at: 5 }];
  const service = fakeService(entries);
  const named = await nameFaces(service, [face(0), face(5), face(0.47), face(5, 30)]);
  assert.deepStrictEqual(service.requests, [{ queries: 4, k: CANDIDATES }, { queries: 1, k: MORE_CANDIDATES }]);
  assert.deepStrictEqual(named.map((n) => n.decision.name), [null, 'cy', 'bob', null]);
  assert.strictEqual(named[0].decision.runnerUp.name, 'bob');
  assert.deepStrictEqual(named.map((n) => n.verdict), ['unclear', 'sure', 'sure', 'unjudged']);
  assert.strictEqual(named[3].unjudged, 'too small to name');
});

test('an empty index names nobody and is not searched', async () => {
  const service = { ...fakeService([]), async count() { return { entries: 1, searchable: 0, limit: 50 }; } };
  const named = await nameFaces(service, [face(0)]);
  assert.deepStrictEqual(service.requests, []);
  assert.deepStrictEqual([named[0].decision.name, named[0].verdict], [null, 'unknown']);
});
