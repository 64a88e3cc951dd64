'use strict';

// The scanned library's groups of faces, for the command line and the page
// alike: grouping the cache's faces, naming a group (a few of its faces enrolled
// in the service), and cleaning the groups: faces taken out, moved, split off or
// marked as no face, groups ignored. The grouping is kept in the cache, so group
// numbers mean the same until the next grouping, and so are those decisions, so
// every grouping keeps them.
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
const { candidatesOf, nameFaces } = require('./recognise');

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

// The people's decisions on the groups, kept in the cache so that every
// grouping keeps them: faces taken out (apart), not faces at all (notFaces),
// faces placed with another (placed: key -> the face whose group it joins; a
// face placed with itself heads a group of its own, as a split makes), and the
// faces of groups hidden as people to ignore (ignored).
function decisions(cache) {
  const data = cache.data;
  return {
    apart: new Set(data.apart ?? []),
    notFaces: new Set(data.notFaces ?? []),
    placed: new Map(Object.entries(data.placed ?? {})),
    ignored: new Set(data.ignored ?? []),
  };
}

// The face a placed face ends with: its anchor's anchor, and so on, until a face
// that is not placed or is placed with itself (or a cycle, which ends at its start).
function anchorOf(placed, key) {
  const seen = new Set();
  let at = key;
  while (placed.has(at) && placed.get(at) !== at && !seen.has(at)) {
    seen.add(at);
    at = placed.get(at);
  }
  return at;
}

/**
 * regroup(cache, service, {names, minFaces, maxDistance})
 *   requires: cache a FaceCache, service a VistrelService; minFaces and maxDistance as
 *             groupFaces takes them (its defaults when missing)
 *   ensures:  groups every face of the cache but those marked not faces, and keeps the
 *             people's decisions: a face taken out of a group, and a face that fails the
 *             quality gates, is a group of its own; a placed face joins the group of the
 *             face it was placed with (split-off faces make a group of their own); the
 *             groups are largest first, those mostly of faces ignored last, marked
 *             ignored; keeps the groups in the cache and saves it;
 *             resolves to the groups: [{faces: [keys], representatives: [keys], name,
 *             own, ignored}]; name is the person whose enrolled faces the group holds (own
 *             true), else what the service calls the representatives (null when nobody,
 *             or when names is a number and the group is not among the first `names`)
 *   throws:   UsageError: the cache holds no face; ServiceError
 */
async function regroup(cache, service, { names = Infinity, minFaces, maxDistance } = {}) {
  const { apart, notFaces, placed, ignored } = decisions(cache);
  const all = cache.allFaces().filter((face) => !notFaces.has(face.key));
  if (all.length === 0) throw new UsageError('the cache holds no face: scan a folder of photos first');
  const { searchable } = await service.count();
  const byKey = new Map(all.map((face) => [face.key, face]));
  // A face the network cannot be trusted on stays a group of its own, as a face taken out does.
  for (const face of all) {
    if (judgeable(face) !== null) apart.add(face.key);
  }
  const free = all.filter((face) => !apart.has(face.key) && !placed.has(face.key));
  const found = groupFaces(free.map((face) => face.descriptor), { minFaces, maxDistance })
    .map((group) => group.map((i) => free[i].key));
  const groupOf = new Map();
  found.forEach((group, g) => group.forEach((key) => groupOf.set(key, g)));
  const heads = new Map();
  const alone = [];
  for (const face of all) {
    if (!placed.has(face.key)) {
      if (apart.has(face.key)) alone.push([face.key]);
      continue;
    }
    const anchor = anchorOf(placed, face.key);
    if (groupOf.has(anchor)) found[groupOf.get(anchor)].push(face.key);
    else if (byKey.has(anchor) && !apart.has(anchor)) {
      if (!heads.has(anchor)) heads.set(anchor, []);
      heads.get(anchor).push(face.key);
    } else alone.push([face.key]); // its anchor is gone, alone or not a face
  }
  const mostlyIgnored = (group) => group.filter((key) => ignored.has(key)).length * 2 > group.length;
  const groups = [...found, ...heads.values(), ...alone]
    .map((faces) => ({ faces, ignored: mostlyIgnored(faces) }))
    .sort((a, b) => a.ignored - b.ignored || b.faces.length - a.faces.length);
  const kept = [];
  for (const [g, { faces: keys, ignored: hidden }] of groups.entries()) {
    const descriptors = keys.map((key) => byKey.get(key).descriptor);
    const chosen = representatives(descriptors, keys.map((_, i) => i)).map((i) => keys[i]);
    let name = null;
    let own = false;
    if (searchable > 0 && g < names) {
      name = await ownName(service, cache, keys);
      own = name !== null;
      if (!own) name = await nameInService(service, chosen.map((key) => byKey.get(key).descriptor));
    }
    kept.push({ faces: keys, representatives: chosen, name, own, ignored: hidden });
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

// The faces keys, each in one of the kept groups, once each.
function groupedFaces(cache, keys) {
  const grouped = new Set((cache.data.groups ?? []).flatMap((group) => group.faces));
  if (!cache.data.groups) throw new UsageError('no groups yet: group the faces first (vistrel-photos groups)');
  const unique = [...new Set(keys)];
  if (unique.length === 0) throw new UsageError('no face given');
  const missing = unique.filter((key) => typeof key !== 'string' || !grouped.has(key));
  if (missing.length > 0) throw new UsageError(`no such face in the groups: ${missing.map(String).map(printable).join(' ')}`);
  return unique;
}

// Records that keys go with anchor's group at every grouping (with anchor itself:
// a group of their own), in place of being taken out.
function place(cache, keys, anchor) {
  const placed = { ...(cache.data.placed ?? {}) };
  for (const key of keys) placed[key] = anchor;
  cache.data.placed = placed;
  const moved = new Set(keys);
  cache.data.apart = (cache.data.apart ?? []).filter((key) => !moved.has(key));
  cache.save();
}

/**
 * moveFaces(cache, keys, {group, name})
 *   requires: group a kept group's number, or name a person with a group of their own
 *   ensures:  the faces keys join that group (name's own) at the next grouping and every
 *             one after it; saved in the cache
 *   throws:   UsageError: no groups, a key in none of them, no such group, a group made
 *             only of the faces moved, or name with no group of their own
 */
function moveFaces(cache, keys, { group, name }) {
  const moved = groupedFaces(cache, keys);
  const target = group !== undefined
    ? keptGroup(cache, group)
    : cache.data.groups.find((kept) => kept.own && kept.name === name);
  if (!target) {
    throw new UsageError(`${printable(name)} has no group of their own: name one of their groups first`);
  }
  // The face they join: one that stays with the group as it is shown (not one
  // placed elsewhere since it was grouped) when there is one.
  const placed = cache.data.placed ?? {};
  const candidates = [...target.representatives, ...target.faces].filter((key) => !moved.includes(key));
  const staying = candidates.find((key) => !(key in placed)) ?? candidates[0];
  if (staying === undefined) throw new UsageError('those faces are the whole group already');
  place(cache, moved, staying);
}

/**
 * splitGroup(cache, number, keys)
 *   ensures: the faces keys of group number make a group of their own at the next
 *            grouping and every one after it; saved in the cache
 *   throws:  UsageError: no such group, a key not in it, none of its faces or all of them
 */
function splitGroup(cache, number, keys) {
  const group = keptGroup(cache, number);
  const split = groupedFaces(cache, keys);
  const outside = split.filter((key) => !group.faces.includes(key));
  if (outside.length > 0) throw new UsageError(`not in group ${number}: ${outside.map(printable).join(' ')}`);
  if (split.length === group.faces.length) throw new UsageError(`that is all of group ${number}: choose some of its faces`);
  place(cache, split, split[0]);
}

/**
 * markNotFaces(cache, keys)
 *   ensures: the faces keys are left out of every grouping and every name from now on
 *            (the detector took something else for a face); saved in the cache
 *   throws:  UsageError: a key in none of the groups
 */
function markNotFaces(cache, keys) {
  const marked = groupedFaces(cache, keys);
  cache.data.notFaces = [...new Set([...(cache.data.notFaces ?? []), ...marked])];
  cache.save();
}

/**
 * ignoreGroup(cache, number, ignore)
 *   ensures: ignore: group number (a person not to name: a stranger in the background)
 *            is listed as ignored, after the others, at every grouping, until undone;
 *            not ignore: it is listed again; saved in the cache
 *   throws:  UsageError: no such group
 */
function ignoreGroup(cache, number, ignore) {
  const group = keptGroup(cache, number);
  const ignored = new Set(cache.data.ignored ?? []);
  for (const key of group.faces) {
    if (ignore) ignored.add(key);
    else ignored.delete(key);
  }
  cache.data.ignored = [...ignored];
  cache.save();
}

/**
 * groupView(cache, number, maxFaces, offset)
 *   ensures: returns {number, size, name, own, ignored, faces: [{key, photo, box, thumb}]
 *            (maxFaces of them from offset, representatives first), next: the offset of
 *            the faces after those, or null} of a kept group
 */
function groupView(cache, number, maxFaces, offset = 0) {
  const group = keptGroup(cache, number);
  const byKey = new Map(cache.allFaces().map((face) => [face.key, face]));
  const order = [...group.representatives, ...group.faces.filter((k) => !group.representatives.includes(k))]
    .filter((k) => byKey.has(k));
  const shown = order.slice(offset, offset + maxFaces);
  return {
    number,
    size: group.faces.length,
    name: group.name,
    own: Boolean(group.own),
    ignored: Boolean(group.ignored),
    faces: shown.map((key) => ({ key, photo: byKey.get(key).photos[0], box: byKey.get(key).box, thumb: byKey.get(key).thumb })),
    next: offset + shown.length < order.length ? offset + shown.length : null,
  };
}

/**
 * personFaces(cache, name)
 *   ensures: returns the keys of the faces in the kept groups that are name's own
 */
function personFaces(cache, name) {
  return (cache.data.groups ?? []).filter((group) => group.own && group.name === name).flatMap((group) => group.faces);
}

/**
 * faceNames(cache, service)
 *   ensures: resolves to a Map from the key of each named face of the cache to its
 *            person: a face of a group that is someone's own is theirs; any other face
 *            is named as identify names it (recognise.js: the margin over the next
 *            person, the quality gates), all of them asked in one request
 *   throws:  ServiceError
 */
async function faceNames(cache, service) {
  const names = new Map();
  const notFaces = new Set(cache.data.notFaces ?? []);
  for (const group of cache.data.groups ?? []) {
    if (group.own) for (const key of group.faces) if (!notFaces.has(key)) names.set(key, group.name);
  }
  const others = cache.allFaces().filter((face) => !names.has(face.key) && !notFaces.has(face.key));
  for (const { face, decision } of await nameFaces(service, others)) {
    if (decision.name !== null) names.set(face.key, decision.name);
  }
  return names;
}

/**
 * photosOf(cache, service, name)
 *   ensures: resolves to every face of name in the cache's photos (see faceNames), as
 *            [{photo, box, key, thumb}], by photo then box; a photo shared by several
 *            paths is listed under each
 *   throws:  ServiceError
 */
async function photosOf(cache, service, name) {
  const names = await faceNames(cache, service);
  const found = [];
  for (const face of cache.allFaces()) {
    if (names.get(face.key) !== name) continue;
    for (const photo of face.photos) found.push({ photo, box: face.box, key: face.key, thumb: face.thumb });
  }
  return found.sort((a, b) => (a.photo < b.photo ? -1 : a.photo > b.photo ? 1 : a.box.y - b.box.y || a.box.x - b.box.x));
}

module.exports = {
  SAME_FACE, checkMerge, faceNames, groupView, ignoreGroup, markNotFaces, moveFaces, nameGroup, personFaces, photosOf,
  regroup, splitGroup, takeOut,
};
