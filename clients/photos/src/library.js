'use strict';

// The scanned library's groups of faces, for the command line and the page
// alike: grouping the cache's faces, naming a group (a few of its faces enrolled
// in the service) and taking a face out of its group. The grouping is kept in
// the cache, so group numbers mean the same until the next grouping.
//
// A group is a person's own when faces of it were enrolled (by naming it): its
// name is then the person's, and naming it again renames that person. A group
// only near someone's entries is shown with their name, but naming it enrols
// its own faces and never changes theirs.

const { MergeNeeded, UsageError } = require('./errors');
const { groupFaces, representatives } = require('./groups');
const { decideName } = require('./naming');
const { printable } = require('./names');
const { judgeable } = require('./quality');
const { candidatesOf } = require('./recognise');

// A stored entry this near a face (squared distance) is that face itself: the
// service keeps the descriptor as the client sent it.
const SAME_FACE = 1e-6;

/**
 * checkMerge(service, name, merge, except)
 *   ensures: resolves when merge is true, when name is except, or when no entry is
 *            tagged name
 *   throws:  MergeNeeded: name is someone's already; ServiceError
 */
async function checkMerge(service, name, merge, except = null) {
  if (merge || name === except) return;
  const faces = await service.facesOf(name);
  if (faces > 0) {
    throw new MergeNeeded(name, faces, `${printable(name)} is someone already (${faces} face${faces === 1 ? '' : 's'}): ` +
      'give --merge to add these faces to theirs');
  }
}

// The name of the person whose own enrolled faces are among keys (most of them
// when they disagree), or null when none of them is stored any more.
async function ownName(service, cache, keys) {
  const enrolled = new Set(cache.data.enrolled ?? []);
  const byKey = new Map(cache.allFaces().map((face) => [face.key, face]));
  const votes = new Map();
  for (const key of keys) {
    if (!enrolled.has(key) || !byKey.has(key)) continue;
    const nearest = await service.nearest(byKey.get(key).descriptor);
    if (nearest.name !== '' && nearest.distance <= SAME_FACE) votes.set(nearest.name, (votes.get(nearest.name) ?? 0) + 1);
  }
  const [best] = [...votes].sort((a, b) => b[1] - a[1]);
  return best ? best[0] : null;
}

// The name identify's rule gives most of the faces (naming.js), all of them asked in
// one request.
async function nameInService(service, descriptors) {
  const votes = new Map();
  for (const candidates of await candidatesOf(service, descriptors)) {
    const { name } = decideName(candidates);
    if (name !== null) votes.set(name, (votes.get(name) ?? 0) + 1);
  }
  const [best] = [...votes].sort((a, b) => b[1] - a[1]);
  return best && best[1] * 2 > descriptors.length ? best[0] : null;
}

/**
 * regroup(cache, service, {names, minFaces, maxDistance})
 *   requires: cache a FaceCache, service a VistrelService; minFaces and maxDistance as
 *             groupFaces takes them (its defaults when missing)
 *   ensures:  groups every face of the cache (a face once taken out of a group, and a
 *             face that fails the quality gates, in a group of its own, after the
 *             others), keeps the groups in it and saves it;
 *             resolves to the groups, largest first: [{faces: [keys], representatives:
 *             [keys], name, own}]; name is the person whose enrolled faces the group
 *             holds (own true), else what the service calls the representatives (null
 *             when nobody, or when names is a number and the group is not among the
 *             first `names`)
 *   throws:   UsageError: the cache holds no face; ServiceError
 */
async function regroup(cache, service, { names = Infinity, minFaces, maxDistance } = {}) {
  const all = cache.allFaces();
  if (all.length === 0) throw new UsageError('the cache holds no face: scan a folder of photos first');
  const { searchable } = await service.count();
  // A face taken out of a group, or one the network cannot be trusted on, stays a group of its own.
  const apart = new Set(cache.data.apart ?? []);
  for (const face of all) {
    if (judgeable(face) !== null) apart.add(face.key);
  }
  const together = all.filter((face) => !apart.has(face.key));
  const faces = [...together, ...all.filter((face) => apart.has(face.key))];
  const descriptors = faces.map((face) => face.descriptor);
  const grouped = together.length;
  const found = [
    ...groupFaces(descriptors.slice(0, grouped), { minFaces, maxDistance }),
    ...faces.slice(grouped).map((_, i) => [grouped + i]),
  ];
  const kept = [];
  for (const [g, group] of found.entries()) {
    const chosen = representatives(descriptors, group);
    const keys = group.map((i) => faces[i].key);
    let name = null;
    let own = false;
    if (searchable > 0 && g < names) {
      name = await ownName(service, cache, keys);
      own = name !== null;
      if (!own) name = await nameInService(service, chosen.map((i) => descriptors[i]));
    }
    kept.push({ faces: keys, representatives: chosen.map((i) => faces[i].key), name, own });
  }
  cache.data.groups = kept;
  cache.save();
  return kept;
}

function keptGroup(cache, number) {
  const kept = cache.data.groups;
  if (!kept) throw new UsageError('no groups yet: group the faces first (vistrel-photos groups)');
  if (!Number.isSafeInteger(number) || number < 1 || number > kept.length) {
    throw new UsageError(`a group is a number from 1 to ${kept.length} (as the last grouping numbered them), not "${number}"`);
  }
  return kept[number - 1];
}

/**
 * nameGroup(cache, service, number, name, {merge})
 *   requires: name passed checkName
 *   ensures:  a group that is a person's own (see regroup) and named otherwise renames
 *             that person: every entry of the old name, in the service and in the cache's
 *             groups; any other group has its representatives that pass the quality gates
 *             saved in the service under
 *             name and the index rebuilt (also when a later save failed), and becomes
 *             name's own; resolves to {faces: the group's size, enrolled: faces saved,
 *             renamed: entries renamed}
 *   throws:   UsageError: no such group, or none of its faces passes the gates; MergeNeeded: name is another person's and merge
 *             is not true (nothing changed); ServiceError
 */
async function nameGroup(cache, service, number, name, { merge = false } = {}) {
  const group = keptGroup(cache, number);
  const faces = group.faces.length;
  if (group.own && group.name === name) return { faces, enrolled: 0, renamed: 0 };
  if (group.own && (await service.facesOf(group.name)) > 0) {
    await checkMerge(service, name, merge);
    const from = group.name;
    const renamed = await service.rename(from, name);
    for (const other of cache.data.groups) {
      if (other.own && other.name === from) other.name = name;
    }
    cache.save();
    return { faces, enrolled: 0, renamed };
  }
  // Confirming the name the group is shown with is no merge; any other person's is.
  await checkMerge(service, name, merge, group.name);
  const byKey = new Map(cache.allFaces().map((face) => [face.key, face]));
  const kept = group.representatives.filter((key) => byKey.has(key));
  if (kept.length === 0) throw new UsageError(`group ${number} is no longer in the cache: group the faces again`);
  // A face the network sees poorly would name other people's faces: it is never enrolled.
  const chosen = kept.filter((key) => judgeable(byKey.get(key)) === null);
  if (chosen.length === 0) throw new UsageError(`group ${number}'s faces are too small/blurred to name: none is enrolled`);
  const enrolled = [];
  try {
    for (const key of chosen) {
      await service.save(byKey.get(key).descriptor, name);
      enrolled.push(key);
    }
  } finally {
    if (enrolled.length > 0) {
      await service.reindex();
      cache.data.enrolled = [...new Set([...(cache.data.enrolled ?? []), ...enrolled])];
      group.name = name;
      group.own = true;
      cache.save();
    }
  }
  return { faces, enrolled: enrolled.length, renamed: 0 };
}

/**
 * takeOut(cache, number, key)
 *   ensures: the face key leaves group number for a group of its own, numbered after
 *            the others (also in later groupings); the group's representatives are
 *            chosen again without it; returns the new group's number
 *   throws:  UsageError: no such group, or the face is not in it
 */
function takeOut(cache, number, key) {
  const group = keptGroup(cache, number);
  if (!group.faces.includes(key)) throw new UsageError(`that face is not in group ${number}`);
  group.faces = group.faces.filter((k) => k !== key);
  const byKey = new Map(cache.allFaces().map((face) => [face.key, face]));
  const members = group.faces.filter((k) => byKey.has(k));
  group.representatives = representatives(members.map((k) => byKey.get(k).descriptor), members.map((_, i) => i))
    .map((i) => members[i]);
  cache.data.groups.push({ faces: [key], representatives: [key], name: null, own: false });
  cache.data.apart = [...new Set([...(cache.data.apart ?? []), key])];
  cache.save();
  return cache.data.groups.length;
}

/**
 * groupView(cache, number, maxFaces)
 *   ensures: returns {number, size, name, own, faces: [{key, photo, thumb}] (the first
 *            maxFaces, representatives first)} of a kept group
 */
function groupView(cache, number, maxFaces) {
  const group = keptGroup(cache, number);
  const byKey = new Map(cache.allFaces().map((face) => [face.key, face]));
  const order = [...group.representatives, ...group.faces.filter((k) => !group.representatives.includes(k))];
  return {
    number,
    size: group.faces.length,
    name: group.name,
    own: Boolean(group.own),
    faces: order.filter((k) => byKey.has(k)).slice(0, maxFaces)
      .map((key) => ({ key, photo: byKey.get(key).photos[0], thumb: byKey.get(key).thumb })),
  };
}

module.exports = { SAME_FACE, checkMerge, groupView, nameGroup, regroup, takeOut };
