'use strict';

// The Vistrel service over HTTP. Every reply has status 200; a failure is an
// "error" member in the body, so the body is what is checked.

const dns = require('dns');
const fs = require('fs');
const http = require('http');
const net = require('net');
const { ServiceError } = require('./errors');
const { printable } = require('./names');

const REQUEST_TIMEOUT_MS = 30000;
// The most tags the service lists in one reply.
const PEOPLE_PAGE = 1000;
// The most queries the service answers in one /search_embeddings request.
const MAX_QUERIES = 1000;

// Every address of host, in the resolver's order. A name may stand for more
// than one: on Debian, localhost is ::1 and 127.0.0.1, and Node.js 18 connects
// to the first only, while the service may listen on the other.
function addressesOf(host) {
  const bare = host.replace(/^\[(.*)\]$/, '$1');
  if (net.isIP(bare)) return Promise.resolve([bare]);
  return new Promise((resolve, reject) => {
    dns.lookup(bare, { all: true }, (err, found) => (err ? reject(err) : resolve(found.map((a) => a.address))));
  });
}

// One POST to one address; resolves to {status, text} of the reply.
function postTo(url, address, body, headers) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: address,
      port: url.port || 80,
      path: url.pathname + url.search,
      method: 'POST',
      agent: false, // the service closes the connection after each reply
      headers: { ...headers, Host: url.host },
      timeout: REQUEST_TIMEOUT_MS,
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error(`no reply within ${REQUEST_TIMEOUT_MS / 1000} s`)));
    request.on('error', reject);
    request.end(body);
  });
}

// One POST; resolves to {status, text} of the reply. The addresses of the
// URL's host are tried in turn while connecting fails (nothing was sent).
async function post(url, body, token) {
  const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  const target = new URL(url);
  let failure;
  for (const address of await addressesOf(target.hostname)) {
    try {
      return await postTo(target, address, body, headers);
    } catch (err) {
      if (err.syscall !== 'connect') throw err;
      failure = err;
    }
  }
  throw failure;
}

/**
 * readTokenFile(file, what)
 *   ensures: returns the first line of file, trimmed; what names the option in messages
 *   throws:  ServiceError: the file cannot be read or holds no token
 */
function readTokenFile(file, what) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    throw new ServiceError(`cannot read the token file ${printable(file)} (${what}: ${err.code || err.message})`);
  }
  const token = text.split(/\r?\n/, 1)[0].trim();
  if (token === '') throw new ServiceError(`the token file ${printable(file)} (${what}) holds no token on its first line`);
  return token;
}

/**
 * serviceToken(tokenFile, env)
 *   requires: tokenFile is the --token-file value or undefined; env is the environment
 *   ensures:  returns {token, source} of the first of: the first line of tokenFile, env
 *             VISTREL_TOKEN, the first line of the file env VISTREL_TOKEN_FILE names; token
 *             is null (source 'none') when none is given; source names where it came from
 *             and never holds the token
 *   throws:   ServiceError: the file cannot be read or holds no token
 */
function serviceToken(tokenFile, env = process.env) {
  if (tokenFile !== undefined) return { token: readTokenFile(tokenFile, '--token-file'), source: '--token-file' };
  if (env.VISTREL_TOKEN) return { token: env.VISTREL_TOKEN.trim(), source: 'VISTREL_TOKEN' };
  if (env.VISTREL_TOKEN_FILE) {
    return { token: readTokenFile(env.VISTREL_TOKEN_FILE, 'VISTREL_TOKEN_FILE'), source: 'VISTREL_TOKEN_FILE' };
  }
  return { token: null, source: 'none' };
}

/** One service, addressed by its base URL. Each call is one request. */
class VistrelService {
  /**
   * requires: url is the service's base URL, e.g. http://localhost:5100; auth is
   *           serviceToken()'s answer (no token by default)
   * throws:   ServiceError: url is not an http:// URL
   */
  constructor(url, auth = { token: null, source: 'none' }) {
    let parsed;
    try {
      parsed = new URL(url);
    } catch {
      throw new ServiceError(`not a URL: ${url}`);
    }
    if (parsed.protocol !== 'http:') throw new ServiceError(`the service speaks plain http://, not ${url}`);
    this.url = parsed.href.replace(/\/+$/, '');
    this.auth = auth;
  }

  /**
   * check()
   *   ensures: resolves when the service answers (an echo request, no effect on the store)
   *   throws:  ServiceError
   */
  async check() {
    await this.call('/echo', {});
  }

  /**
   * save(descriptor, name)
   *   ensures: stores descriptor under the tag name; resolves to the new entry's index
   *   throws:  ServiceError: unreachable, or refused (e.g. the store is full)
   */
  async save(descriptor, name) {
    return (await this.call('/save_embedding', { embedding: descriptor, meta: name })).index;
  }

  /**
   * reindex()
   *   ensures: every saved entry is searchable
   *   throws:  ServiceError
   */
  async reindex() {
    await this.call('/reindex', {});
  }

  /**
   * nearest(descriptor)
   *   ensures: resolves to {index, name, distance} of the nearest indexed entry; name is ''
   *            for an entry saved without a tag (such as the start-up placeholder)
   *   throws:  ServiceError
   */
  async nearest(descriptor) {
    const reply = await this.call('/search_embedding', { embedding: descriptor });
    return { index: reply.index, name: reply.meta, distance: reply.distance };
  }

  /**
   * search(descriptors, k)
   *   requires: 1 <= k <= the service's most (100); at most MAX_QUERIES descriptors
   *   ensures:  resolves to one list per descriptor, in order, of its k nearest indexed
   *             entries, nearest first: [{index, name, distance}] (name '' for an untagged
   *             entry); one /search_embeddings request
   *   throws:   ServiceError
   */
  async search(descriptors, k) {
    if (descriptors.length === 0) return [];
    const reply = await this.call('/search_embeddings', { embeddings: descriptors, k });
    if (!Array.isArray(reply.results) || reply.results.length !== descriptors.length) {
      throw new ServiceError('/search_embeddings: the service answered a list of results that does not fit the request');
    }
    return reply.results.map((list) => list.map(({ index, meta, distance }) => ({ index, name: meta, distance })));
  }

  /**
   * entry(index)
   *   ensures: resolves to {embedding, meta} of entry index, or null when the store
   *            has no such entry
   *   throws:  ServiceError: unreachable
   */
  async entry(index) {
    try {
      return await this.call('/get_embedding', { index });
    } catch (err) {
      if (err instanceof ServiceError && err.refused) return null;
      throw err;
    }
  }

  /**
   * count()
   *   ensures: resolves to {entries, searchable, limit}: the entries stored (the untagged
   *            placeholder included), those the index holds now, and the most it may hold
   *   throws:  ServiceError
   */
  async count() {
    const { entries, searchable, limit } = await this.call('/count_embeddings', {});
    return { entries, searchable, limit };
  }

  /**
   * people(offset, count)
   *   requires: offset >= 0, 1 <= count <= the service's page size
   *   ensures:  resolves to {people: [{name, faces}], total}: the distinct tags from the
   *             offset-th on, in the service's stable order, with their entry counts
   *             (the untagged placeholder's tag '' among them), and how many there are
   *   throws:   ServiceError
   */
  async people(offset, count) {
    const reply = await this.call('/list_metas', { offset, count });
    return { people: reply.metas.map(({ meta, entries }) => ({ name: meta, faces: entries })), total: reply.total };
  }

  /**
   * facesOf(name)
   *   ensures: resolves to how many entries are tagged name (0 when none)
   *   throws:  ServiceError
   */
  async facesOf(name) {
    for (let offset = 0, total = 1; offset < total;) {
      const page = await this.people(offset, PEOPLE_PAGE);
      const found = page.people.find((person) => person.name === name);
      if (found) return found.faces;
      if (page.people.length === 0) break;
      offset += page.people.length;
      total = page.total;
    }
    return 0;
  }

  /**
   * rename(from, to)
   *   ensures: every entry tagged from is tagged to (merged with to's entries when there
   *            are some); resolves to how many were renamed
   *   throws:  ServiceError: refused when no entry is tagged from
   */
  async rename(from, to) {
    return (await this.call('/rename_meta', { from, to })).renamed;
  }

  /**
   * relabel(index, name)
   *   ensures: entry index is tagged name
   *   throws:  ServiceError: refused when there is no such entry
   */
  async relabel(index, name) {
    await this.call('/set_meta', { index, meta: name });
  }

  /**
   * forget(which)
   *   requires: which is {meta: name} or {indices: [index, ...]}
   *   ensures:  those entries are gone, the later ones renumbered down; resolves to the
   *             service's reply ({deleted, ...})
   *   throws:   ServiceError: refused when there is no such entry
   */
  async forget(which) {
    return this.call('/delete_embeddings', which);
  }

  /**
   * health()
   *   ensures: resolves to the service's /health reply: {status: 'ok'} while it serves, or
   *            {status: 'unavailable', reason} while it starts, stops or cannot write its
   *            journal (HTTP 503); with the service's token also its details
   *   throws:  ServiceError: unreachable, or the reply is no health
   */
  async health() {
    const raw = await this.send('/health', '');
    let reply = null;
    try {
      reply = JSON.parse(raw.text);
    } catch {
      // Told below.
    }
    if ((raw.status !== 200 && raw.status !== 503) || reply === null || typeof reply.status !== 'string') {
      throw new ServiceError(`/health: HTTP status ${raw.status}: ${printable(raw.text.trim().slice(0, 200))}`);
    }
    return reply;
  }

  // One request's {status, text}.
  async send(endpoint, text) {
    try {
      return await post(this.url + endpoint, text, this.auth.token);
    } catch (err) {
      throw new ServiceError(`cannot reach the Vistrel service at ${this.url} (${err.code || err.message}); is it running?`);
    }
  }

  async call(endpoint, body) {
    const raw = await this.send(endpoint, JSON.stringify(body));
    if (raw.status === 401) {
      throw new ServiceError(this.auth.token === null
        ? `the Vistrel service at ${this.url} wants a token: give its file with --token-file FILE or ` +
          'VISTREL_TOKEN_FILE=FILE, or the token itself in VISTREL_TOKEN'
        : `the Vistrel service at ${this.url} refused the token from ${this.auth.source}: it is not the ` +
          "service's token", { unauthorized: true });
    }
    const text = raw.text.trim();
    if (raw.status !== 200) throw new ServiceError(`${endpoint}: HTTP status ${raw.status}: ${printable(text.slice(0, 200))}`);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new ServiceError(`${endpoint}: the service at ${this.url} answered something that is not JSON: ${printable(text.slice(0, 200))}`);
    }
    if (reply === null || typeof reply !== 'object') {
      throw new ServiceError(`${endpoint}: unexpected reply ${printable(text.slice(0, 200))}`);
    }
    if ('error' in reply) {
      throw new ServiceError(`${endpoint}: the service refused: ${printable(reply.error)}`, { refused: true });
    }
    return reply;
  }
}

module.exports = { MAX_QUERIES, VistrelService, readTokenFile, serviceToken };
