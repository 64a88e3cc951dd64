'use strict';

// The Vistrel service over HTTP. Every reply has status 200; a failure is an
// "error" member in the body, so the body is what is checked.

const http = require('http');
const { ServiceError } = require('./errors');
const { printable } = require('./terminal');

const REQUEST_TIMEOUT_MS = 30000;

// One POST; resolves to {status, text} of the reply.
function post(url, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, {
      method: 'POST',
      agent: false, // the service closes the connection after each reply
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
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

/** One service, addressed by its base URL. Each call is one request. */
class VistrelService {
  /**
   * requires: url is the service's base URL, e.g. http://localhost:5100
   * throws:   ServiceError: url is not an http:// URL
   */
  constructor(url) {
    let parsed;
    try {
      parsed = new URL(url);
    } catch {
      throw new ServiceError(`not a URL: ${url}`);
    }
    if (parsed.protocol !== 'http:') throw new ServiceError(`the service speaks plain http://, not ${url}`);
    this.url = parsed.href.replace(/\/+$/, '');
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
   *   ensures: resolves to {name, distance} of the nearest indexed entry; name is ''
   *            for an entry saved without a tag (such as the start-up placeholder)
   *   throws:  ServiceError
   */
  async nearest(descriptor) {
    const reply = await this.call('/search_embedding', { embedding: descriptor });
    return { name: reply.meta, distance: reply.distance };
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
   *   ensures: resolves to the number of entries in the store, the placeholder included;
   *            the service has no count, so the entries are probed by bisection
   *            (about 2 log2(n) requests); entries are numbered from 0 without gaps
   *   throws:  ServiceError: unreachable
   */
  async count() {
    if ((await this.entry(0)) === null) return 0;
    let present = 0;
    let absent = 1;
    while ((await this.entry(absent)) !== null) {
      present = absent;
      absent *= 2;
    }
    while (absent - present > 1) {
      const middle = Math.floor((present + absent) / 2);
      if ((await this.entry(middle)) === null) absent = middle;
      else present = middle;
    }
    return absent;
  }

  async call(endpoint, body) {
    let raw;
    try {
      raw = await post(this.url + endpoint, JSON.stringify(body));
    } catch (err) {
      throw new ServiceError(`cannot reach the Vistrel service at ${this.url} (${err.code || err.message}); is it running?`);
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

module.exports = { VistrelService };
