'use strict';

// Finds the faces of many photos at once. Each model runs its nets on one
// thread (on a shared machine a second thread per net costs more CPU than it
// saves time), and decoding and cutting out faces is JavaScript, so a run of
// several photos starts one worker per core, each with its own model, and
// hands each photo to the next free one; a single photo is done in this
// thread, without a worker's start-up cost.
//
// A worker is a child process, not a thread: the native runtime's binding keeps
// its class in a process-wide reference that every thread loading the binding
// deletes and replaces, freeing another thread's V8 handle from the wrong
// thread (or after that thread ended). Threads loading it side by side crash
// the process, and a thread cannot load it once an earlier one has ended, so
// the binding is loaded by one thread per process.

const os = require('os');
const path = require('path');
const { fork } = require('child_process');
const { PhotoError } = require('./errors');
const { decodePhoto } = require('./image');

// Photos handed to the workers ahead of the one awaited, per worker: enough to
// keep each busy, few enough that decoded photos do not pile up in memory.
const AHEAD_PER_WORKER = 2;

// The workers a run may use: VISTREL_PHOTOS_THREADS when set (1: none), else one per core.
function workersWanted(env = process.env) {
  const given = Number(env.VISTREL_PHOTOS_THREADS);
  if (Number.isInteger(given) && given >= 1) return given;
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

/**
 * loadFaceModel()
 *   ensures: resolves to a FaceModel loaded in this thread. The model's modules are
 *            required here, not at start: they take a third of a second, which a
 *            process that hands every photo to workers does not need to spend
 */
function loadFaceModel() {
  const { FaceModel } = require('./faces');
  return FaceModel.load();
}

/** A worker process with its own model, one photo at a time. */
class FinderProcess {
  constructor() {
    // The worker's standard output goes to this process's standard error: this
    // one's standard output holds the command's results.
    this.child = fork(path.join(__dirname, 'finder-worker.js'), [], {
      execArgv: [],
      serialization: 'advanced',
      stdio: ['ignore', 2, 2, 'ipc'],
    });
    this.waiting = new Map();
    this.next = 0;
    this.stopped = null;
    this.child.on('message', ({ id, image, faces, photoError, fault }) => {
      const job = this.waiting.get(id);
      this.waiting.delete(id);
      if (photoError) job.reject(new PhotoError(photoError.photo, photoError.reason));
      else if (fault) job.reject(new Error(`a face-finding process failed: ${fault}`));
      else job.resolve({ image: { ...image, bytes: job.bytes }, faces });
    });
    this.ended = new Promise((resolve) => {
      const stop = (reason) => {
        this.stopped ??= new Error(`a face-finding process stopped (${reason})`);
        this.failAll(this.stopped);
        resolve();
      };
      this.child.once('exit', (code, signal) => stop(signal ?? `status ${code}`));
      // A process that could not be started has no exit to wait for.
      this.child.on('error', (err) => {
        if (this.child.pid === undefined) stop(err.message);
        else this.failAll(err);
      });
    });
  }

  failAll(err) {
    for (const job of this.waiting.values()) job.reject(err);
    this.waiting.clear();
  }

  get load() {
    return this.waiting.size;
  }

  find(name, bytes) {
    if (this.stopped) return Promise.reject(this.stopped);
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, bytes });
      this.child.send({ id, name, bytes }, (err) => {
        if (err && this.waiting.delete(id)) reject(err);
      });
    });
  }

  /**
   * ensures: resolves once the process has ended: it finishes the photo it is on,
   *          without a reply, and drops the rest. It is told to end by a last message
   *          rather than by disconnect(): a disconnect while one of its replies is
   *          half read waits for that reply, which Node.js then never delivers.
   */
  close() {
    if (this.child.connected) this.child.send({ end: true }, () => {});
    return this.ended;
  }
}

/**
 * Finds the faces of photos, in this thread or in worker processes; nothing is
 * loaded or started before the first photo. close() it when done.
 */
class FaceFinder {
  /**
   * new FaceFinder(photos, {workers})
   *   requires: photos is how many photos the run may find faces in
   *   ensures:  a finder that will use min(workers, photos) worker processes (workers
   *             defaults to workersWanted()), or a model in this thread when that
   *             is 1 or less
   */
  constructor(photos, { workers = workersWanted() } = {}) {
    this.size = Math.min(workers, photos);
    this.model = null;
    this.workers = [];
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
   *             loaded (a broken install), or the worker process holding the photo
   *             stopped (photos handed out later go to the workers still running)
   */
  async find(name, bytes) {
    if (this.size <= 1) {
      this.model ??= loadFaceModel();
      const model = await this.model;
      const image = decodePhoto(name, bytes);
      return { image, faces: await model.find(image) };
    }
    // One at a time, so that close() ends those started when a later one fails to start.
    while (this.workers.length < this.size) this.workers.push(new FinderProcess());
    // A worker that stopped (killed, out of memory) has failed its photos; the rest
    // go to those still running, and fail only when none is.
    const running = this.workers.filter((worker) => !worker.stopped);
    if (running.length === 0) return this.workers[0].find(name, bytes);
    const idlest = running.reduce((a, b) => (b.load < a.load ? b : a));
    return idlest.find(name, bytes);
  }

  /**
   * ensures: resolves once every worker process has ended; a photo not yet found is
   *          abandoned (its find rejects)
   */
  async close() {
    await Promise.all(this.workers.map((worker) => worker.close()));
  }
}

module.exports = { FaceFinder, loadFaceModel };
