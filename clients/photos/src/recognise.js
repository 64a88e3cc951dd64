'use strict';

// The faces of a photo named against the service: the nearest entries of every
// face in one request, a decision with a margin over the next person
// (naming.js), and no name for a face that fails the quality gates (quality.js).

const { CANDIDATES, MORE_CANDIDATES, NAMING, UNJUDGED, decideName, verdict } = require('./naming');
const { judgeable } = require('./quality');
const { MAX_QUERIES } = require('./service');

// Whether every tagged candidate is one person's: the next person lies beyond them.
function onePerson(candidates) {
  const names = new Set(candidates.filter((c) => c.name !== '').map((c) => c.name));
  return names.size === 1;
}

async function searchAll(service, descriptors, k) {
  const lists = [];
  for (let at = 0; at < descriptors.length; at += MAX_QUERIES) {
    lists.push(...(await service.search(descriptors.slice(at, at + MAX_QUERIES), k)));
  }
  return lists;
}

/**
 * candidatesOf(service, descriptors)
 *   requires: service a VistrelService whose index holds at least one entry
 *   ensures:  resolves to one list per descriptor of its nearest entries, nearest first
 *             ([{index, name, distance}]): CANDIDATES of them, or MORE_CANDIDATES for a
 *             face whose first CANDIDATES are all one person's, so that the next person
 *             is among them unless one person's entries fill that many too; one request
 *             for every face (per 1,000), and one more only for such faces
 *   throws:   ServiceError
 */
async function candidatesOf(service, descriptors) {
  const lists = await searchAll(service, descriptors, CANDIDATES);
  const again = lists.map((list, i) => (list.length === CANDIDATES && onePerson(list) ? i : -1)).filter((i) => i >= 0);
  if (again.length > 0) {
    const more = await searchAll(service, again.map((i) => descriptors[i]), MORE_CANDIDATES);
    again.forEach((i, j) => {
      lists[i] = more[j];
    });
  }
  return lists;
}

/**
 * nameFaces(service, faces, {threshold, margin})
 *   requires: faces as FaceModel.find gives them; threshold and margin as decideName
 *             takes them (NAMING's by default)
 *   ensures:  resolves to one {face, candidates, decision, verdict, unjudged} per face:
 *             candidates from candidatesOf ([] when the index is empty); decision from
 *             decideName, with name null for a face that fails the gates (unjudged is the
 *             gates' reason, else null); verdict the word its label shows (naming.js)
 *   throws:   ServiceError
 */
async function nameFaces(service, faces, { threshold = NAMING.threshold, margin = NAMING.margin } = {}) {
  if (faces.length === 0) return [];
  const { searchable } = await service.count();
  const lists = searchable > 0 ? await candidatesOf(service, faces.map((face) => face.descriptor)) : faces.map(() => []);
  return faces.map((face, i) => {
    const unjudged = judgeable(face);
    const decided = decideName(lists[i], { threshold, margin });
    const decision = unjudged === null ? decided : { ...decided, name: null, sure: false };
    return { face, candidates: lists[i], decision, verdict: verdict(decision, unjudged, { threshold }), unjudged };
  });
}

module.exports = { UNJUDGED, candidatesOf, nameFaces };
