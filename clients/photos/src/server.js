'use strict';

// `vistrel-photos serve`: one page (web/) and the JSON API behind it. Photos
// are uploaded as their bytes, decoded and searched in this process with the
// same model as the command line, and dropped when the request ends: nothing
// is written to disk. The page is a second front door to the database, so
// every request must name this server as its Host (a DNS-rebinding page names
// its own) and every POST must come from this server's own page (Origin).

const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { PhotoError, ServerError, ServiceError } = require('./errors');
const { decodePhoto } = require('./image');
const { printable } = require('./terminal');

const MAX_UPLOAD_BYTES = 20 * 1024 * 1024;
// A search request carries one photo's descriptors (about 2.5 KB each).
const MAX_JSON_BYTES = 1024 * 1024;
// Photos are detected one at a time; a few more may wait, each holding its upload.
const MAX_WAITING_PHOTOS = 4;
// The service refuses longer tags.
const MAX_NAME_BYTES = 4096;
const DESCRIPTOR_LENGTH = 128;

const WEB_DIR = path.join(__dirname, '..', 'web');
const ASSETS = {
  '/': { file: 'index.html', type: 'text/html; charset=utf-8' },
  '/app.js': { file: 'app.js', type: 'text/javascript; charset=utf-8' },
  '/app.css': { file: 'app.css', type: 'text/css; charset=utf-8' },
};

const SECURITY_HEADERS = {
  'Content-Security-Policy':
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; " +
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'",
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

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

function readBody(req, limit, what) {
  const declared = req.headers['content-length'];
  if (declared !== undefined && Number(declared) > limit) {
    return Promise.reject(new HttpError(413, `${what} larger than ${limit / (1024 * 1024)} MiB`));
  }
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.pause();
        reject(new HttpError(413, `${what} larger than ${limit / (1024 * 1024)} MiB`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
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

function checkName(value) {
  if (typeof value !== 'string' || value.trim() === '') throw new HttpError(400, 'a name is needed');
  const name = value.trim();
  if (Buffer.byteLength(name) > MAX_NAME_BYTES) {
    throw new HttpError(400, `a name may hold at most ${MAX_NAME_BYTES} bytes`);
  }
  // Names are shown on terminals and in tables too, where these would act.
  if (/[\u0000-\u001f\u007f-\u009f]/.test(name)) throw new HttpError(400, 'a name may not hold control characters');
  return name;
}

function serviceFailure(err) {
  return new HttpError(err.refused ? 409 : 502, err.message);
}

/** Runs tasks one after another; refuses a task when too many are waiting. */
class OneAtATime {
  constructor(maxWaiting) {
    this.maxWaiting = maxWaiting;
    this.waiting = 0;
    this.last = Promise.resolve();
  }

  run(task) {
    if (this.waiting >= this.maxWaiting) {
      return Promise.reject(new HttpError(503, 'busy with other photos; try again in a moment'));
    }
    this.waiting += 1;
    const result = this.last.then(task);
    this.last = result.then(
      () => {},
      () => {},
    );
    return result.finally(() => {
      this.waiting -= 1;
    });
  }
}

/**
 * A server of the page for one Vistrel service. Build it with PhotoServer.start().
 */
class PhotoServer {
  /**
   * PhotoServer.start({host, port, service, model, log})
   *   requires: service is a VistrelService, model a loaded FaceModel; port 0 picks a free one
   *   ensures:  resolves to a server listening on host:port; its url is the page's address
   *   throws:   ServerError: it cannot listen there
   */
  static async start({ host, port, service, model, log = () => {} }) {
    const assets = {};
    for (const [route, { file, type }] of Object.entries(ASSETS)) {
      assets[route] = { body: fs.readFileSync(path.join(WEB_DIR, file)), type };
    }
    const server = new PhotoServer(service, model, assets, log);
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
    this.detector = new OneAtATime(MAX_WAITING_PHOTOS);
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
    try {
      const reply = await this.route(req);
      if (Buffer.isBuffer(reply.body)) ({ body, type } = reply);
      else body = JSON.stringify(reply);
    } catch (err) {
      if (!(err instanceof HttpError)) {
        this.log(`fault: ${err.stack}`);
        err = new HttpError(500, `unexpected fault: ${err.message}`);
      }
      status = err.status;
      body = JSON.stringify({ error: err.message });
      if (status === 403 || status === 413) {
        this.log(`refused ${printable(req.method)} ${printable(req.url)} (Host ${printable(req.headers.host)}, ` +
          `Origin ${printable(req.headers.origin)}): ${err.message}`);
      }
    }
    const headers = { ...SECURITY_HEADERS, 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) };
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
    const { pathname } = new URL(req.url, this.url);
    if (req.method === 'GET' || req.method === 'HEAD') {
      if (pathname in this.assets) return this.assets[pathname];
      if (pathname === '/api/status') return this.status();
      throw new HttpError(404, `no page at ${pathname}`);
    }
    if (req.method !== 'POST') throw new HttpError(405, `${req.method} is not answered here`);
    // Browsers send Origin with every POST; a page of any other origin must not
    // enrol, search or spend the detector through this server.
    if (req.headers.origin !== `http://${host}`) {
      throw new HttpError(403, `requests that change or search the database must come from this server's page ` +
        `(${this.url}), not from Origin "${req.headers.origin ?? '(none)'}"`);
    }
    if (pathname === '/api/photos') return this.identify(await readBody(req, MAX_UPLOAD_BYTES, 'photo'));
    if (pathname === '/api/search') return this.search(parseJson(await readBody(req, MAX_JSON_BYTES, 'request')));
    if (pathname === '/api/enrol') return this.enrol(parseJson(await readBody(req, MAX_JSON_BYTES, 'request')));
    throw new HttpError(404, `no API at ${pathname}`);
  }

  // The store's size and names, read entry by entry (the service has no count).
  async status() {
    try {
      const count = await this.service.count();
      const tags = [];
      for (let index = 0; index < count; index++) {
        const entry = await this.service.entry(index);
        if (entry !== null) tags.push(entry.meta);
      }
      // Entry 0 without a tag is the service's placeholder, not a face.
      const faces = count > 0 && tags[0] === '' ? count - 1 : count;
      const names = [...new Set(tags.filter((tag) => tag !== ''))].sort((a, b) => a.localeCompare(b));
      return { service: this.service.url, maxUploadBytes: MAX_UPLOAD_BYTES, faces, names };
    } catch (err) {
      if (!(err instanceof ServiceError)) throw err;
      throw serviceFailure(err);
    }
  }

  async nearest(descriptors) {
    const found = [];
    try {
      for (const descriptor of descriptors) found.push(await this.service.nearest(descriptor));
    } catch (err) {
      if (!(err instanceof ServiceError)) throw err;
      throw serviceFailure(err);
    }
    return found;
  }

  async identify(bytes) {
    try {
      await this.service.check();
    } catch (err) {
      if (!(err instanceof ServiceError)) throw err;
      throw serviceFailure(err);
    }
    const { width, height, faces } = await this.detector.run(async () => {
      let image;
      try {
        image = decodePhoto('photo', bytes);
      } catch (err) {
        if (!(err instanceof PhotoError)) throw err;
        throw new HttpError(422, err.reason);
      }
      return { width: image.width, height: image.height, faces: await this.model.find(image) };
    });
    const nearest = await this.nearest(faces.map((face) => face.descriptor));
    return {
      width,
      height,
      faces: faces.map(({ box, descriptor }, i) => ({ box, descriptor, nearest: nearest[i] })),
    };
  }

  async search(request) {
    if (!Array.isArray(request.descriptors)) throw new HttpError(400, 'descriptors must be a list');
    return { nearest: await this.nearest(request.descriptors.map(checkDescriptor)) };
  }

  async enrol(request) {
    const descriptor = checkDescriptor(request.descriptor);
    const name = checkName(request.name);
    try {
      const index = await this.service.save(descriptor, name);
      await this.service.reindex();
      return { index, name };
    } catch (err) {
      if (!(err instanceof ServiceError)) throw err;
      throw serviceFailure(err);
    }
  }
}

module.exports = { PhotoServer };
