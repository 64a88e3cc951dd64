'use strict';

// Whether a face is named, and how surely. Its nearest person must lie within
// the naming distance and clearly nearer than the next person: a distance alone
// names more strangers the more people are enrolled (each one more chance of a
// look-alike within it), while the margin over the runner-up declines faces that
// lie between two people. The page loads this file as it is (web/naming.js is
// served from here), so the browser and the command line decide alike; it
// requires nothing.
//
// Chosen with bench/photos_quality.js --sweep on 2,398 labelled photos of 840
// people, 323 to 337 enrolled with one photo each, their faces found by the
// detector before and after it looked at every photo twice (passes.js): above 0.30
// the threshold hardly matters once there is a margin, the margin does. With the
// faces found now, a margin of 0.08 names 35.6% of the enrolled people's photos
// right, 0.5% wrongly, and 2.9% of the 798 strangers' photos (with the faces found
// before: 36.2%, 0.5%, 3.2% of 677); 0.06 names 42.3% right but 1.5% wrongly, 0.04
// 17% of the strangers, and 0.36 without a margin (the rule before) 65% right, 22%
// wrongly and 85% of the strangers. 0.32 keeps the collage's men, whose photos lie
// at up to 0.30 of the one enrolled with at least 0.1 to the next man.

(function define(exports) {
  /** Naming's defaults: the squared distance and the margin over the next person. */
  const NAMING = { threshold: 0.32, margin: 0.08 };
  /**
   * A name this near, with this much room to the next person, is "sure": on the same
   * photos all 140 such names were right, against 81% of the other 324 names (strangers
   * among them); at 0.24 and 0.1, 98.3% of 240.
   */
  const SURE = { distance: 0.2, margin: 0.12 };
  /** Entries asked of the service per face: the nearest, and room for the next person. */
  const CANDIDATES = 10;
  /** Asked again for a face whose CANDIDATES entries are all one person's (the service's most). */
  const MORE_CANDIDATES = 100;
  /** What a face that fails the quality gates shows instead of a name. */
  const UNJUDGED = 'too small/blurred to name';

  /**
   * decideName(candidates, {threshold, margin})
   *   requires: candidates are the nearest entries, nearest first: [{index, name,
   *             distance}] (an untagged entry, name '', is nobody's and is passed over)
   *   ensures:  returns {name, distance, sure, nearest, runnerUp}: nearest is the first
   *             tagged candidate (null when none), runnerUp the first of another person
   *             (null when every candidate is nearest's person); name is nearest's name
   *             when it lies within threshold and runnerUp lies at least margin farther
   *             (or there is none), else null; sure says a name lies within SURE.distance
   *             with SURE.margin to the runner-up; distance is nearest's (null when none)
   */
  function decideName(candidates, { threshold = NAMING.threshold, margin = NAMING.margin } = {}) {
    const people = candidates.filter((c) => c.name !== '');
    const nearest = people.length > 0 ? people[0] : null;
    const runnerUp = nearest === null ? null : people.find((c) => c.name !== nearest.name) ?? null;
    const result = { name: null, distance: nearest === null ? null : nearest.distance, sure: false, nearest, runnerUp };
    if (nearest === null || nearest.distance > threshold) return result;
    const gap = runnerUp === null ? Infinity : runnerUp.distance - nearest.distance;
    if (gap < margin) return result;
    return { ...result, name: nearest.name, sure: nearest.distance <= SURE.distance && gap >= SURE.margin };
  }

  /**
   * verdict(decision, unjudged)
   *   requires: decision from decideName (or null when there was nothing to search);
   *             unjudged is null or the quality gates' reason
   *   ensures:  returns the word a label shows: 'sure', 'likely', 'unclear' (within the
   *             threshold but as near another person), 'unknown' or 'unjudged'
   */
  function verdict(decision, unjudged, { threshold = NAMING.threshold } = {}) {
    if (unjudged) return 'unjudged';
    if (decision === null || decision.nearest === null) return 'unknown';
    if (decision.name !== null) return decision.sure ? 'sure' : 'likely';
    return decision.distance <= threshold ? 'unclear' : 'unknown';
  }

  /**
   * labelText(decision, word)
   *   requires: word is verdict()'s answer for decision
   *   ensures:  returns the words a face's label shows (names as stored: the caller
   *             escapes them for where they go): "alice, sure 0.12", "alice? likely 0.27",
   *             "unclear: alice or bob", "unknown", or UNJUDGED
   */
  function labelText(decision, word) {
    if (word === 'sure') return `${decision.name}, sure ${decision.distance.toFixed(2)}`;
    if (word === 'likely') return `${decision.name}? likely ${decision.distance.toFixed(2)}`;
    if (word === 'unclear') return `unclear: ${decision.nearest.name} or ${decision.runnerUp.name}`;
    if (word === 'unjudged') return UNJUDGED;
    return 'unknown';
  }

  Object.assign(exports, { CANDIDATES, MORE_CANDIDATES, NAMING, SURE, UNJUDGED, decideName, labelText, verdict });
})(typeof module === 'object' ? module.exports : (globalThis.Naming = {}));
