'use strict';

// Finds the faces of many photos at once. Each model runs its nets on one
// thread (on a shared machine a second thread per net costs more CPU than it
// saves time), and decoding and cutting out faces is JavaScript, so a run of
// several photos starts one worker thread per core, each with its own model,
// and hands each photo to the next free one; a single photo is done in this
// thread, without a worker's start-up cost.

const os = require('os');
const path = require('path');
const { Worker } = require('worker_threads');
const { PhotoError } = require('./errors');
const { decodePhoto } = require('./image');

// Photos handed to the workers ahead of the one awaited, per worker: enough to
// keep each busy, few enough that decoded photos do not pile up in memory.
const AHEAD_PER_WORKER = 2;

// The worker threads a run may use: VISTREL_PHOTOS_THREADS when set (1: none), else one per core.
function threadsWanted(env = process.env) {
  const given = Number(env.VISTREL_PHOTOS_THREADS);
  if (Number.isInteger(given) && given >= 1) return given;
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

/**
 * loadFaceModel()
 *   ensures: resolves to a FaceModel loaded in this thread. The model's modules are
 *            required here, not at start: they take a third of a second, which a
 *            thread that hands every photo to workers does not need to spend
 */
function loadFaceModel() {
  const { FaceModel } = require('./faces');
  return FaceModel.load();
}

/** A worker thread with its own model, one photo at a time. */
class FinderThread {
  constructor() {
    this.worker = new Worker(path.join(__dirname, 'finder-worker.js'));
    this.waiting = new Map();
    this.next = 0;
    this.worker.on('message', ({ id, image, faces, photoError, fault }) => {
      const job = this.waiting.get(id);
      this.waiting.delete(id);
      if (photoError) job.reject(new PhotoError(photoError.photo, photoError.reason));
      else if (fault) job.reject(new Error(`a face-finding thread failed: ${fault}`));
      else job.resolve({ image: { ...image, bytes: job.bytes }, faces });
    });
    this.worker.on('error', (err) => this.failAll(err));
    this.worker.on('exit', (code) => this.failAll(new Error(`a face-finding thread stopped (status ${code})`)));
  }

  failAll(err) {
    for (const job of this.waiting.values()) job.reject(err);
    this.waiting.clear();
  }

  get load() {
    return this.waiting.size;
  }

  find(name, bytes) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, bytes });
      this.worker.postMessage({ id, name, bytes });
    });
  }
}

/**
 * Finds the faces of photos, in this thread or in worker threads; nothing is
 * loaded or started before the first photo. close() it when done.
 */
class FaceFinder {
  /**
   * new FaceFinder(photos, {threads})
   *   requires: photos is how many photos the run may find faces in
   *   ensures:  a finder that will use min(threads, photos) worker threads (threads
   *             defaults to threadsWanted()), or a model in this thread when that
   *             is 1 or less
   */
  constructor(photos, { threads = threadsWanted() } = {}) {
    this.size = Math.min(threads, photos);
    this.model = null;
    this.threads = [];
  }

  /** ensures: how many photos to hand out before awaiting the first of them */
  get ahead() {
    return this.size <= 1 ? 1 : this.size * AHEAD_PER_WORKER;
  }

  /**
   * find(name, bytes)
   *   requires: bytes is a photo file's content (a Buffer); name names it in messages
   *   ensures:  resolves to {image: decodePhoto(name, bytes), faces: model.find(image)}
   *   throws:   PhotoError: decodePhoto refuses the bytes; Error: the model cannot be
   *             loaded (a broken install)
   */
  async find(name, bytes) {
    if (this.size <= 1) {
      this.model ??= loadFaceModel();
      const model = await this.model;
      const image = decodePhoto(name, bytes);
      return { image, faces: await model.find(image) };
    }
    if (this.threads.length === 0) this.threads = Array.from({ length: this.size }, () => new FinderThread());
    const idlest = this.threads.reduce((a, b) => (b.load < a.load ? b : a));
    return idlest.find(name, bytes);
  }

  /** ensures: the worker threads are stopped; what they were doing is abandoned */
  async close() {
    await Promise.all(this.threads.map((thread) => thread.worker.terminate()));
  }
}

module.exports = { FaceFinder, loadFaceModel };
