'use strict';

// `vistrel-photos serve`: one page (web/) and the JSON API behind it. Photos
// are uploaded as their bytes, decoded and searched in this process with the
// same model as the command line, and dropped when the request ends: nothing
// is written to disk. The page is a second front door to the database, so
// every request must name this server as its Host (a DNS-rebinding page names
// its own) and every POST must come from this server's own page (Origin), but
// for the API for programs (program-api.js), which wants a bearer token instead.

const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { MergeNeeded, PhotoError, ServerError, ServiceError, UsageError } = require('./errors');
const { HttpError } = require('./http-error');
const { browserPreview, decodePhoto } = require('./image');
const {
  SAME_FACE, checkMerge, groupView, ignoreGroup, markNotFaces, moveFaces, nameGroup, personFaces, photosOf, regroup,
  splitGroup, takeOut,
} = require('./library');
const { DESCRIPTOR_LENGTH, MAX_UPLOAD_BYTES } = require('./limits');
const { NAMING } = require('./naming');
const { judgeable } = require('./quality');
const { candidatesOf } = require('./recognise');
const { NameError, checkName, printable } = require('./names');
const { squaredDistance } = require('./groups');
const { ProgramApi } = require('./program-api');
const { FaceCache } = require('./scan');

// A search request carries one photo's descriptors (about 2.5 KB each).
const MAX_JSON_BYTES = 1024 * 1024;
// Uploads whose bodies may be held at once: the one being detected and those
// waiting for the detector. Admitted before a byte of the body is read, so
// held uploads never take more than this many times MAX_UPLOAD_BYTES.
const MAX_HELD_PHOTOS = 5;
// JSON requests read at once (each at most MAX_JSON_BYTES).
const MAX_HELD_REQUESTS = 16;
// Names per page of the People panel and of the header's suggestions.
const PEOPLE_PAGE = 200;
// Groups the Groups panel shows (largest first), and faces shown of each.
const GROUPS_SHOWN = 40;
const GROUP_FACES_SHOWN = 12;
// The faces of a group sent at once after those.
const GROUP_FACES_PAGE = 60;
// The faces of a person's photos sent at once.
const PHOTOS_PAGE = 60;

const WEB_DIR = path.join(__dirname, '..', 'web');
const ASSETS = {
  '/': { file: 'index.html', type: 'text/html; charset=utf-8' },
  '/app.js': { file: 'app.js', type: 'text/javascript; charset=utf-8' },
  '/app.css': { file: 'app.css', type: 'text/css; charset=utf-8' },
  '/favicon.ico': { file: 'favicon.svg', type: 'image/svg+xml' },
  '/favicon.svg': { file: 'favicon.svg', type: 'image/svg+xml' },
  // The page decides names by the command line's own rule.
  '/naming.js': { file: path.join('..', 'src', 'naming.js'), type: 'text/javascript; charset=utf-8' },
};

const SECURITY_HEADERS = {
  'Content-Security-Policy':
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; connect-src 'self'; " +
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'",
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

// The page asks the person before a name that is someone else's takes more faces.
function mergeQuestion({ person, faces }) {
  return new HttpError(409, `Merge with ${person}, ${faces} face${faces === 1 ? '' : 's'}?`,
    { merge: { name: person, faces } });
}

/** The client went away before its request had arrived: nobody to answer. */
class ClientGone extends Error {}

function hostPort(host, port) {
  return net.isIPv6(host) ? `[${host}]:${port}` : `${host}:${port}`;
}

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || (net.isIPv4(host) && host.startsWith('127.'));
}

// The Host values a browser sends for this server: the address it was told to
// bind, the loopback names when it listens there, and every address of the
// machine when it listens on all of them.
function allowedHosts(host, port) {
  const names = new Set([host]);
  if (isLoopback(host) || host === '0.0.0.0' || host === '::') {
    for (const name of ['localhost', '127.0.0.1', '::1']) names.add(name);
  }
  if (host === '0.0.0.0' || host === '::') {
    names.add(os.hostname());
    for (const addresses of Object.values(os.networkInterfaces())) {
      for (const { address } of addresses) names.add(address);
    }
  }
  const allowed = new Set();
  for (const name of names) {
    allowed.add(hostPort(name, port).toLowerCase());
    if (port === 80) allowed.add((net.isIPv6(name) ? `[${name}]` : name).toLowerCase());
  }
  return allowed;
}

// The body's length as announced, checked before anything is read or held.
function bodyLength(req, limit, what) {
  const declared = req.headers['content-length'];
  if (declared === undefined || !/^\d+$/.test(declared)) {
    throw new HttpError(411, `${what} must come with its Content-Length`);
  }
  if (Number(declared) > limit) throw new HttpError(413, `${what} larger than ${limit / (1024 * 1024)} MiB`);
  return Number(declared);
}

// Reads exactly length bytes into one buffer of that size (the HTTP parser
// delivers no more than the announced length).
function readBody(req, length) {
  return new Promise((resolve, reject) => {
    const body = Buffer.allocUnsafe(length);
    let size = 0;
    req.on('data', (chunk) => {
      chunk.copy(body, size);
      size += chunk.length;
    });
    req.on('end', () => resolve(body));
    req.on('close', () => {
      if (!req.complete) reject(new ClientGone(`the request ended after ${size} of its ${length} bytes`));
    });
  });
}

function parseJson(bytes) {
  try {
    const value = JSON.parse(bytes.toString('utf8'));
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch {
    // reported below
  }
  throw new HttpError(400, 'the request body must be a JSON object');
}

function checkDescriptor(value) {
  if (!Array.isArray(value) || value.length !== DESCRIPTOR_LENGTH || !value.every(Number.isFinite)) {
    throw new HttpError(400, `a descriptor is a list of ${DESCRIPTOR_LENGTH} finite numbers`);
  }
  return value;
}

// A new name: the one rule of names.js.
function newName(value) {
  try {
    return checkName(value);
  } catch (err) {
    if (err instanceof NameError) throw new HttpError(400, err.message);
    throw err;
  }
}

// The name of someone stored: any tag another client saved, so that a name this
// page would refuse can still be renamed or removed.
function storedName(value) {
  if (typeof value !== 'string' || value === '') throw new HttpError(400, 'a stored name is needed');
  return value;
}

function checkIndex(value) {
  if (!Number.isSafeInteger(value) || value < 0) throw new HttpError(400, 'an entry index is a whole number of 0 or more');
  return value;
}

// The faces a group action is about: a list of face keys.
function faceKeys(request) {
  const { faces } = request;
  if (!Array.isArray(faces) || faces.length === 0 || faces.length > 10000 || !faces.every((key) => typeof key === 'string')) {
    throw new HttpError(400, 'faces is a list of face keys');
  }
  return faces;
}

function whole(text, fallback, max) {
  if (text === null) return fallback;
  if (!/^\d{1,9}$/.test(text)) throw new HttpError(400, `not a whole number: "${text}"`);
  return Math.min(Number(text), max);
}

/** Admits at most `size` holders at once; refuses the rest at once. */
class Slots {
  constructor(size, refusal) {
    this.free = size;
    this.refusal = refusal;
  }

  /** ensures: returns a function that gives the slot back (once); throws HttpError 503 when none is free */
  take() {
    if (this.free === 0) throw new HttpError(503, this.refusal);
    this.free -= 1;
    let held = true;
    return () => {
      if (held) this.free += 1;
      held = false;
    };
  }
}

/** Runs tasks one after another. */
class Serial {
  constructor() {
    this.last = Promise.resolve();
  }

  run(task) {
    const result = this.last.then(task);
    this.last = result.then(
      () => {},
      () => {},
    );
    return result;
  }
}

/**
 * A server of the page for one Vistrel service. Build it with PhotoServer.start().
 */
class PhotoServer {
  /**
   * PhotoServer.start({host, port, service, model, cachePath, apiToken, log})
   *   requires: service is a VistrelService, model a loaded FaceModel; port 0 picks a free one;
   *             apiToken null or the token the API for programs takes beside the service's
   *   ensures:  resolves to a server listening on host:port; its url is the page's address
   *   throws:   ServerError: it cannot listen there
   */
  static async start({ host, port, service, model, cachePath, apiToken = null, log = () => {} }) {
    const assets = {};
    for (const [route, { file, type }] of Object.entries(ASSETS)) {
      assets[route] = { body: fs.readFileSync(path.join(WEB_DIR, file)), type };
    }
    const server = new PhotoServer(service, model, assets, log);
    server.cachePath = cachePath;
    server.programs = new ProgramApi({
      tokens: [service.auth.token, apiToken],
      detect: (req) => server.detectUpload(req),
      ask: (question) => server.ask(question),
    });
    await new Promise((resolve, reject) => {
      server.http.once('error', (err) =>
        reject(new ServerError(`cannot listen on ${hostPort(host, port)} (${err.code || err.message})`)));
      server.http.listen(port, host, resolve);
    });
    const bound = server.http.address().port;
    server.allowedHosts = allowedHosts(host, bound);
    server.url = `http://${hostPort(host, bound)}/`;
    return server;
  }

  constructor(service, model, assets, log) {
    this.service = service;
    this.model = model;
    this.assets = assets;
    this.log = log;
    this.uploads = new Slots(MAX_HELD_PHOTOS, 'busy with other photos; try again in a moment');
    this.requests = new Slots(MAX_HELD_REQUESTS, 'busy with other requests; try again in a moment');
    this.detector = new Serial();
    // Changes to the cache file, one at a time (each reads it afresh: a scan may have added faces).
    this.library = new Serial();
    this.http = http.createServer((req, res) => this.answer(req, res));
    this.http.requestTimeout = 120000;
  }

  /** ensures: resolves when the server has stopped listening */
  close() {
    return new Promise((resolve) => this.http.close(() => resolve()));
  }

  async answer(req, res) {
    let status = 200;
    let body;
    let type = 'application/json; charset=utf-8';
    const extra = {};
    try {
      const reply = await this.route(req);
      if (Buffer.isBuffer(reply.body)) ({ body, type } = reply);
      else body = JSON.stringify(reply);
    } catch (err) {
      if (err instanceof ClientGone) {
        this.log(`${printable(req.method)} ${printable(req.url)}: ${err.message}; the client went away`);
        res.destroy();
        return;
      }
      if (!(err instanceof HttpError)) {
        this.log(`fault: ${err.stack}`);
        err = new HttpError(500, `unexpected fault: ${err.message}`);
      }
      status = err.status;
      body = JSON.stringify({ error: err.message, ...err.more });
      Object.assign(extra, err.headers);
      if (status === 401 || status === 403 || status === 413) {
        this.log(`refused ${printable(req.method)} ${printable(req.url)} (Host ${printable(req.headers.host)}, ` +
          `Origin ${printable(req.headers.origin)}): ${err.message}`);
      }
    }
    const headers = { ...SECURITY_HEADERS, ...extra, 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) };
    // A request whose body was not read to its end leaves the connection unusable.
    if (!req.complete) headers.Connection = 'close';
    res.writeHead(status, headers);
    res.end(req.method === 'HEAD' ? undefined : body);
  }

  async route(req) {
    const host = (req.headers.host || '').toLowerCase();
    if (!this.allowedHosts.has(host)) {
      throw new HttpError(403, `this server answers requests for ${this.url} only, not for Host "${req.headers.host ?? ''}"`);
    }
    const own = `http://${host}`;
    const { pathname, searchParams } = new URL(req.url, this.url);
    if (req.method === 'GET' || req.method === 'HEAD') {
      if (pathname in this.assets) return this.assets[pathname];
      // Anyone may link to the page, but what the API answers is for the page
      // alone: a browser marks a request from another site (an <img>, a script)
      // with Origin or Sec-Fetch-Site; a request without either is not a browser's.
      const site = req.headers['sec-fetch-site'];
      if ((req.headers.origin !== undefined && req.headers.origin !== own) ||
          (site !== undefined && site !== 'same-origin' && site !== 'none')) {
        throw new HttpError(403, `the API answers this server's page (${this.url}) only, not a request from ` +
          `Origin "${req.headers.origin ?? '(none)'}", Sec-Fetch-Site "${site ?? '(none)'}"`);
      }
      if (pathname === '/api/status') return this.status();
      if (pathname === '/api/entry') return this.storedFace(whole(searchParams.get('index'), 0, Number.MAX_SAFE_INTEGER));
      if (pathname === '/api/people/photos') {
        return this.personPhotos(newName(searchParams.get('name') ?? ''),
          whole(searchParams.get('offset'), 0, Number.MAX_SAFE_INTEGER));
      }
      if (pathname === '/api/people') {
        return this.people(whole(searchParams.get('offset'), 0, Number.MAX_SAFE_INTEGER),
          Math.max(1, whole(searchParams.get('count'), PEOPLE_PAGE, PEOPLE_PAGE)));
      }
      throw new HttpError(404, `no page at ${pathname}`);
    }
    if (req.method !== 'POST') throw new HttpError(405, `${req.method} is not answered here`);
    if (ProgramApi.serves(pathname)) return this.programs.answer(req, pathname, searchParams);
    // Browsers send Origin with every POST; a page of any other origin must not
    // enrol, search or spend the detector through this server.
    if (req.headers.origin !== own) {
      throw new HttpError(403, `requests that change or search the database must come from this server's page ` +
        `(${this.url}), not from Origin "${req.headers.origin ?? '(none)'}"`);
    }
    if (pathname === '/api/photos') return this.identify(req);
    const actions = {
      '/api/search': (r) => this.search(r),
      '/api/enrol': (r) => this.enrol(r),
      '/api/rename': (r) => this.rename(r),
      '/api/forget': (r) => this.forget(r),
      '/api/face': (r) => this.changeFace(r),
      '/api/groups': () => this.regroup(),
      '/api/groups/name': (r) => this.nameGroup(r),
      '/api/groups/take-out': (r) => this.takeOut(r),
      '/api/groups/faces': (r) => this.groupFaces(r),
      '/api/groups/move': (r) => this.cleanGroups((cache) => moveFaces(cache, faceKeys(r),
        r.name === undefined ? { group: checkIndex(r.group) } : { name: newName(r.name) })),
      '/api/groups/not-a-face': (r) => this.cleanGroups((cache) => markNotFaces(cache, faceKeys(r))),
      '/api/groups/split': (r) => this.cleanGroups((cache) => splitGroup(cache, checkIndex(r.group), faceKeys(r))),
      '/api/groups/ignore': (r) => this.cleanGroups((cache) => ignoreGroup(cache, checkIndex(r.group), r.ignore !== false)),
    };
    if (!(pathname in actions)) throw new HttpError(404, `no API at ${pathname}`);
    const length = bodyLength(req, MAX_JSON_BYTES, 'request');
    const release = this.requests.take();
    let request;
    try {
      request = parseJson(await readBody(req, length));
    } finally {
      release();
    }
    return actions[pathname](request);
  }

  // What the service says runs through here: its failures become the page's errors.
  async ask(question) {
    try {
      return await question(this.service);
    } catch (err) {
      if (err instanceof MergeNeeded) throw mergeQuestion(err);
      if (!(err instanceof ServiceError)) throw err;
      throw new HttpError(err.refused ? 409 : 502, err.message);
    }
  }

  // Work on the scanned library's cache, one change at a time.
  withCache(work) {
    return this.library.run(() => this.ask(async (service) => {
      try {
        return await work(FaceCache.open(this.cachePath), service);
      } catch (err) {
        if (err instanceof MergeNeeded) throw mergeQuestion(err);
        if (err instanceof UsageError || err instanceof PhotoError) throw new HttpError(409, err.message);
        throw err;
      }
    }));
  }

  async regroup() {
    return this.withCache((cache, service) => this.groupsShown(cache, service));
  }

  // Groups the faces: the largest GROUPS_SHOWN of those not ignored, and the ignored
  // ones (as many), each with its first faces.
  async groupsShown(cache, service) {
    const kept = await regroup(cache, service, { names: GROUPS_SHOWN });
    const numbered = kept.map((group, g) => ({ group, number: g + 1 }));
    const view = ({ number }) => groupView(cache, number, GROUP_FACES_SHOWN);
    const listed = numbered.filter(({ group }) => !group.ignored);
    const ignored = numbered.filter(({ group }) => group.ignored);
    return {
      groups: listed.slice(0, GROUPS_SHOWN).map(view),
      total: listed.length,
      ignored: ignored.slice(0, GROUPS_SHOWN).map(view),
      ignoredTotal: ignored.length,
    };
  }

  // A decision on the groups (see library.js), then the groups as they are now.
  async cleanGroups(decide) {
    return this.withCache(async (cache, service) => {
      decide(cache);
      return this.groupsShown(cache, service);
    });
  }

  // A page of a group's faces after the first ones.
  async groupFaces(request) {
    const number = checkIndex(request.group);
    const offset = request.offset === undefined ? 0 : checkIndex(request.offset);
    return this.withCache(async (cache) => groupView(cache, number, GROUP_FACES_PAGE, offset));
  }

  async nameGroup(request) {
    const number = checkIndex(request.group);
    const name = newName(request.name);
    const merge = request.merge === true;
    return this.withCache(async (cache, service) => {
      const { enrolled, renamed } = await nameGroup(cache, service, number, name, { merge });
      return { ...groupView(cache, number, GROUP_FACES_SHOWN), enrolled, renamed };
    });
  }

  // A page of the faces of name in the scanned photos, with their thumbnails.
  async personPhotos(name, offset) {
    return this.withCache(async (cache, service) => {
      const found = await photosOf(cache, service, name);
      const shown = found.slice(offset, offset + PHOTOS_PAGE).map(({ photo, box, thumb }) => ({ photo, box, thumb }));
      const next = offset + shown.length < found.length ? offset + shown.length : null;
      return { name, total: found.length, photos: new Set(found.map((face) => face.photo)).size, faces: shown, next };
    });
  }

  async takeOut(request) {
    const number = checkIndex(request.group);
    if (typeof request.face !== 'string') throw new HttpError(400, 'face is the key of a face in the group');
    return this.withCache(async (cache) => {
      const apart = takeOut(cache, number, request.face);
      return { ...groupView(cache, number, GROUP_FACES_SHOWN), apart: groupView(cache, apart, GROUP_FACES_SHOWN) };
    });
  }

  // The header's line: three requests to the service, whatever the store holds.
  async status() {
    const health = await this.ask((s) => s.health());
    const { entries, searchable, limit } = await this.ask((s) => s.count());
    const { people, total } = await this.ask((s) => s.people(0, PEOPLE_PAGE));
    // Entries without a tag (the service's placeholder among them) are no one's face.
    const untagged = people.find((person) => person.name === '');
    return {
      service: this.service.url,
      maxUploadBytes: MAX_UPLOAD_BYTES,
      maxDistance: NAMING.threshold,
      margin: NAMING.margin,
      faces: entries - (untagged ? untagged.faces : 0),
      searchable,
      room: Math.max(0, limit - entries),
      names: people.filter((person) => person.name !== '').map((person) => person.name),
      people: total - (untagged ? 1 : 0),
      // Why the service cannot take changes (its journal cannot be written), or null.
      unavailable: health.status === 'ok' ? null : health.reason,
    };
  }

  // A page of the named people; next is the offset of the page after it, null after the last.
  // With a scanned library, each person's inPhotos: the faces of the groups that are theirs.
  async people(offset, count) {
    const { people, total } = await this.ask((s) => s.people(offset, count));
    const next = people.length > 0 && offset + people.length < total ? offset + people.length : null;
    const named = people.filter((person) => person.name !== '');
    const cache = this.libraryCache();
    if (cache === null) return { people: named, next };
    return { people: named.map((person) => ({ ...person, inPhotos: personFaces(cache, person.name).length })), next };
  }

  // The scanned library's cache when there is one that can be read, else null.
  libraryCache() {
    if (this.cachePath === undefined || !fs.existsSync(this.cachePath)) return null;
    try {
      return FaceCache.open(this.cachePath);
    } catch (err) {
      if (!(err instanceof PhotoError)) throw err;
      return null;
    }
  }

  // Each descriptor's nearest entries (recognise.js), in one request for them all;
  // an index with nothing in it (a cleared store) has nobody to name.
  async candidates(descriptors) {
    if (descriptors.length === 0) return [];
    const { searchable } = await this.ask((s) => s.count());
    if (searchable === 0) return descriptors.map(() => []);
    return this.ask((s) => candidatesOf(s, descriptors));
  }

  // An uploaded photo's faces: admitted from its headers, read, decoded and detected
  // one at a time; resolves to {width, height, faces} as FaceModel.findInPhoto gives
  // them, and with preview, what browserPreview (image.js) makes of the photo.
  async detectUpload(req, { preview = false } = {}) {
    const length = bodyLength(req, MAX_UPLOAD_BYTES, 'photo');
    const release = this.uploads.take();
    try {
      await this.ask((s) => s.count()); // a service that is down fails the upload before its body is read
      const bytes = await readBody(req, length);
      return await this.detector.run(async () => {
        let image;
        try {
          image = await decodePhoto('photo', bytes);
        } catch (err) {
          if (!(err instanceof PhotoError)) throw err;
          throw new HttpError(422, err.reason);
        }
        const found = await this.model.findInPhoto(image);
        const shown = preview ? { preview: await browserPreview(image) } : {};
        return { width: image.width, height: image.height, faces: found, ...shown };
      });
    } finally {
      release();
    }
  }

  async identify(req) {
    const { width, height, faces, preview } = await this.detectUpload(req, { preview: true });
    const candidates = await this.candidates(faces.map((face) => face.descriptor));
    return {
      width,
      height,
      preview,
      faces: faces.map((face, i) => ({
        box: face.box,
        descriptor: face.descriptor,
        unjudged: judgeable(face),
        nearest: candidates[i][0] ?? null,
        candidates: candidates[i],
      })),
    };
  }

  async search(request) {
    if (!Array.isArray(request.descriptors)) throw new HttpError(400, 'descriptors must be a list');
    const candidates = await this.candidates(request.descriptors.map(checkDescriptor));
    return { nearest: candidates.map((list) => list[0] ?? null), candidates };
  }

  async enrol(request) {
    const descriptor = checkDescriptor(request.descriptor);
    const name = newName(request.name);
    const merge = request.merge === true;
    const index = await this.ask(async (s) => {
      await checkMerge(s, name, merge);
      return this.save(s, descriptor, name);
    });
    return { index, name };
  }

  // Saves one face and makes it searchable; a full store is said in words.
  async save(s, descriptor, name) {
    let saved;
    try {
      saved = await s.save(descriptor, name);
    } catch (err) {
      const { entries, limit } = await s.count();
      if (err.refused && entries >= limit) {
        throw new HttpError(409, `the store is full: it holds ${limit} entries, its start-up placeholder ` +
          'among them. Remove people you no longer need (People, below), or run the service built for ' +
          'more (make serve DBLIMIT=n)');
      }
      throw err;
    }
    await s.reindex();
    return saved;
  }

  async rename(request) {
    const from = storedName(request.from);
    const to = newName(request.to);
    const merge = request.merge === true;
    const renamed = await this.ask(async (s) => {
      await checkMerge(s, to, merge, from);
      return s.rename(from, to);
    });
    return { renamed, from, to };
  }

  async forget(request) {
    const name = storedName(request.name);
    const { deleted } = await this.ask((s) => s.forget({ meta: name }));
    return { deleted, name };
  }

  // The stored entry that named a face, for the page to show beside it: its name,
  // its descriptor, and the thumbnail of the scanned face it was enrolled from when
  // the cache holds that face.
  async storedFace(index) {
    const entry = await this.ask((s) => s.entry(index));
    if (entry === null) throw new HttpError(404, `the service holds no entry ${index}`);
    let thumb = null;
    if (this.cachePath !== undefined) {
      try {
        const face = FaceCache.open(this.cachePath).allFaces()
          .find((f) => squaredDistance(f.descriptor, entry.embedding) <= SAME_FACE);
        thumb = face ? face.thumb : null;
      } catch (err) {
        if (!(err instanceof PhotoError)) throw err; // an unreadable cache has no thumbnail to give
      }
    }
    return { index, name: entry.meta, embedding: entry.embedding, thumb };
  }

  // "This is not X": the clicked face (its descriptor) gets the name typed, or loses
  // its name. When it is the very face stored as X, that entry is renamed (to) or
  // removed (no to); otherwise it is enrolled under to, and X's stored faces are never
  // changed. The page's index may be stale (another client deleted an earlier entry),
  // so the entry must still carry the name the page showed.
  async changeFace(request) {
    const index = checkIndex(request.index);
    const name = storedName(request.name);
    const descriptor = checkDescriptor(request.descriptor);
    const to = request.to === undefined ? null : newName(request.to);
    const merge = request.merge === true;
    return this.ask(async (s) => {
      const entry = await s.entry(index);
      if (entry === null || entry.meta !== name) {
        throw new HttpError(409, `entry ${index} is no longer ${printable(name)}: the store changed; ` +
          'the photos are searched again');
      }
      const itself = squaredDistance(entry.embedding, descriptor) <= SAME_FACE;
      if (to === null) {
        if (!itself) {
          throw new HttpError(409, `this face is not stored: it is only like ${printable(name)}, whose faces are kept`);
        }
        return { deleted: (await s.forget({ indices: [index] })).deleted, index };
      }
      await checkMerge(s, to, merge, itself ? name : null);
      if (itself) {
        await s.relabel(index, to);
        return { index, name: to, enrolled: false };
      }
      return { index: await this.save(s, descriptor, to), name: to, enrolled: true };
    });
  }
}

module.exports = { PhotoServer };
