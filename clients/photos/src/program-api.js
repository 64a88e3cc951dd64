'use strict';

// The page's server for programs: POST /api/identify and /api/describe take a
// photo's bytes and answer its faces as JSON. A program sends no Origin, so
// these two answer a bearer token instead: the service's own (the one this
// server sends it) or the server's from --api-token-file. A browser never
// sends one by itself, so a page of another site cannot spend the detector or
// read the store through them; no CORS header is ever sent, so it could not
// read a reply either.

const crypto = require('crypto');
const { HttpError } = require('./http-error');
const { NAMING } = require('./naming');
const { nameFaces } = require('./recognise');

const ROUTES = new Set(['/api/identify', '/api/describe']);

// Compared as digests: the same length whatever was sent, in constant time.
const digest = (text) => crypto.createHash('sha256').update(text, 'utf8').digest();

function setting(searchParams, name, fallback) {
  const text = searchParams.get(name);
  if (text === null) return fallback;
  const value = Number(text);
  if (text.trim() === '' || !Number.isFinite(value) || value < 0) {
    throw new HttpError(400, `${name} is a number of 0 or more, not "${text}"`);
  }
  return value;
}

function person(entry) {
  return entry === null ? null : { name: entry.name, distance: entry.distance };
}

class ProgramApi {
  /**
   * requires: tokens are the tokens accepted (null ones are left out); detect(req)
   *           reads the request's photo and resolves to {width, height, faces} as
   *           FaceModel.find gives them (its refusals are HttpErrors); ask(question)
   *           runs question(service) with the service's failures made HttpErrors
   */
  constructor({ tokens, detect, ask }) {
    this.tokens = tokens.filter((token) => token !== null && token !== '').map(digest);
    this.detect = detect;
    this.ask = ask;
  }

  /** ensures: whether pathname is one of this API's */
  static serves(pathname) {
    return ROUTES.has(pathname);
  }

  /**
   * answer(req, pathname, searchParams)
   *   ensures: a request with an accepted token has its photo read and answered (see
   *            the README); any other is refused with 401 before its body is read
   *   throws:  HttpError
   */
  async answer(req, pathname, searchParams) {
    this.authorise(req.headers.authorization);
    if (pathname === '/api/describe') {
      const { width, height, faces } = await this.detect(req);
      return { width, height, faces };
    }
    const threshold = setting(searchParams, 'max_distance', NAMING.threshold);
    const margin = setting(searchParams, 'margin', NAMING.margin);
    const { width, height, faces } = await this.detect(req);
    const named = await this.ask((s) => nameFaces(s, faces, { threshold, margin }));
    return {
      width,
      height,
      faces: named.map(({ face, decision, verdict, unjudged }) => ({
        box: face.box,
        score: face.score,
        quality: face.quality,
        name: decision.name,
        distance: decision.distance,
        verdict,
        unjudged,
        nearest: decision.nearest,
        runnerUp: person(decision.runnerUp),
      })),
    };
  }

  authorise(header) {
    const challenge = { 'WWW-Authenticate': 'Bearer realm="vistrel-photos"' };
    if (this.tokens.length === 0) {
      throw new HttpError(401, 'the API for programs wants a token, and this server has none: give the service a ' +
        'token (VISTREL_TOKEN_FILE) or serve with --api-token-file FILE', {}, challenge);
    }
    const match = /^Bearer ([!-~]+)$/.exec(header ?? '');
    if (!match) throw new HttpError(401, 'the API for programs wants "Authorization: Bearer <token>"', {}, challenge);
    const given = digest(match[1]);
    // Every accepted token is compared, whichever matches.
    const accepted = this.tokens.reduce((found, token) => crypto.timingSafeEqual(given, token) || found, false);
    if (!accepted) throw new HttpError(401, 'the token is not one this server accepts', {}, challenge);
  }
}

module.exports = { ProgramApi };
