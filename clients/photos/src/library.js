'use strict';

// The scanned library's groups of faces, for the command line and the page
// alike: grouping the cache's faces, naming a group (a few of its faces enrolled
// in the service) and taking a face out of its group. The grouping is kept in
// the cache, so group numbers mean the same until the next grouping.

const { UsageError } = require('./errors');
const { groupFaces, representatives } = require('./groups');
const { MAX_DISTANCE } = require('./limits');

// Faces smaller than this (pixels, the box's shorter side) are not grouped: the
// network sees them enlarged and blurred, and such faces of different people lie
// within the threshold of each other (in the group photos beside dlib's collage,
// twelve faces of 27 to 42 pixels from five photos fell into one group).
const MIN_GROUPED_SIDE = 50;

// The name the service gives most of the faces, when they are near enough to it.
async function nameInService(service, descriptors) {
  const votes = new Map();
  for (const descriptor of descriptors) {
    const nearest = await service.nearest(descriptor);
    if (nearest.name !== '' && nearest.distance <= MAX_DISTANCE) {
      votes.set(nearest.name, (votes.get(nearest.name) ?? 0) + 1);
    }
  }
  const [best] = [...votes].sort((a, b) => b[1] - a[1]);
  return best && best[1] * 2 > descriptors.length ? best[0] : null;
}

/**
 * regroup(cache, service, {names})
 *   requires: cache a FaceCache, service a VistrelService
 *   ensures:  groups every face of the cache (a face once taken out of a group, and a
 *             face under MIN_GROUPED_SIDE pixels, in a group of its own, after the
 *             others), keeps the groups in it and saves it;
 *             resolves to the groups, largest first: [{faces: [keys], representatives:
 *             [keys], name}]; name is what the service calls the representatives (null
 *             when nobody, or when names is a number and the group is not among the
 *             first `names`)
 *   throws:   UsageError: the cache holds no face; ServiceError
 */
async function regroup(cache, service, { names = Infinity } = {}) {
  const all = cache.allFaces();
  if (all.length === 0) throw new UsageError('the cache holds no face: scan a folder of photos first');
  const { searchable } = await service.count();
  // A face taken out of a group, or too small to compare, stays a group of its own.
  const apart = new Set(cache.data.apart ?? []);
  for (const face of all) {
    if (Math.min(face.box.width, face.box.height) < MIN_GROUPED_SIDE) apart.add(face.key);
  }
  const together = all.filter((face) => !apart.has(face.key));
  const faces = [...together, ...all.filter((face) => apart.has(face.key))];
  const descriptors = faces.map((face) => face.descriptor);
  const grouped = together.length;
  const found = [
    ...groupFaces(descriptors.slice(0, grouped)),
    ...faces.slice(grouped).map((_, i) => [grouped + i]),
  ];
  const kept = [];
  for (const [g, group] of found.entries()) {
    const chosen = representatives(descriptors, group);
    const name = searchable > 0 && g < names ? await nameInService(service, chosen.map((i) => descriptors[i])) : null;
    kept.push({ faces: group.map((i) => faces[i].key), representatives: chosen.map((i) => faces[i].key), name });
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
 * nameGroup(cache, service, number, name)
 *   requires: name passed checkName
 *   ensures:  the group's representatives are saved in the service under name and the
 *             index rebuilt (also when a later save failed); the group is kept as name;
 *             resolves to {faces: the group's size, enrolled: faces saved}
 *   throws:   UsageError: no such group; ServiceError
 */
async function nameGroup(cache, service, number, name) {
  const group = keptGroup(cache, number);
  const byKey = new Map(cache.allFaces().map((face) => [face.key, face]));
  const chosen = group.representatives.map((key) => byKey.get(key)).filter(Boolean);
  if (chosen.length === 0) throw new UsageError(`group ${number} is no longer in the cache: group the faces again`);
  let enrolled = 0;
  try {
    for (const face of chosen) {
      await service.save(face.descriptor, name);
      enrolled += 1;
    }
  } finally {
    if (enrolled > 0) await service.reindex();
  }
  group.name = name;
  cache.save();
  return { faces: group.faces.length, enrolled };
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
  cache.data.groups.push({ faces: [key], representatives: [key], name: null });
  cache.data.apart = [...new Set([...(cache.data.apart ?? []), key])];
  cache.save();
  return cache.data.groups.length;
}

/**
 * groupView(cache, number, maxFaces)
 *   ensures: returns {number, size, name, faces: [{key, photo, thumb}] (the first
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
    faces: order.filter((k) => byKey.has(k)).slice(0, maxFaces)
      .map((key) => ({ key, photo: byKey.get(key).photos[0], thumb: byKey.get(key).thumb })),
  };
}

module.exports = { groupView, nameGroup, regroup, takeOut };
