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
const { withThumbnails } = require('./thumbs');

// Photos handed to the workers ahead of the one awaited, per worker: enough to
// keep each busy, few enough that decoded photos do not pile up in memory.
const AHEAD_PER_WORKER = 2;
// The time a worker may take over one photo (the first includes loading its
// model), unless VISTREL_PHOTOS_SECONDS says otherwise: a 4096x4096 photo with a
// hundred faces takes a few seconds on a slow, busy machine.
const DEFAULT_SECONDS_PER_PHOTO = 60;

// The workers a run may use: VISTREL_PHOTOS_THREADS when set (1: none), else one per core.
function workersWanted(env = process.env) {
  const given = Number(env.VISTREL_PHOTOS_THREADS);
  if (Number.isInteger(given) && given >= 1) return given;
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

// The seconds a worker may take over one photo: VISTREL_PHOTOS_SECONDS when set.
function secondsWanted(env = process.env) {
  const given = Number(env.VISTREL_PHOTOS_SECONDS);
  return Number.isFinite(given) && given > 0 ? given : DEFAULT_SECONDS_PER_PHOTO;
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

/**
 * A worker process with its own model. It does one photo at a time, in the order
 * sent, so the first photo waiting is the one it is on: that photo's time runs
 * from the reply before it (or from its sending), and when it passes the limit
 * the process is killed, the photo fails and the photos queued behind it are
 * given back to be sent elsewhere.
 */
class FinderProcess {
  /**
   * requires: giveBack(jobs) takes jobs this process will not do, to send them elsewhere
   */
  constructor(secondsPerPhoto, giveBack) {
    // The worker's standard output goes to this process's standard error: this
    // one's standard output holds the command's results.
    this.child = fork(path.join(__dirname, 'finder-worker.js'), [String(secondsPerPhoto)], {
      execArgv: [],
      serialization: 'advanced',
      stdio: ['ignore', 2, 2, 'ipc'],
    });
    this.secondsPerPhoto = secondsPerPhoto;
    this.giveBack = giveBack;
    // Jobs {name, bytes, resolve, reject} by id, in the order sent.
    this.waiting = new Map();
    this.next = 0;
    this.clock = null;
    this.deadline = null;
    this.exited = false;
    this.hung = false;
    this.stopped = null;
    this.child.on('message', ({ id, image, faces, photoError, fault }) => {
      const job = this.waiting.get(id);
      if (job === undefined) return; // the photo was given up on as it was answered
      this.waiting.delete(id);
      this.restartClock();
      if (photoError) job.reject(new PhotoError(photoError.photo, photoError.reason));
      else if (fault) job.reject(new Error(`a face-finding process failed: ${fault}`));
      else job.resolve({ image: { ...image, bytes: job.bytes }, faces });
    });
    this.ended = new Promise((resolve) => {
      const stop = (reason) => {
        this.exited = true;
        clearTimeout(this.clock);
        clearTimeout(this.deadline);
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

  restartClock() {
    clearTimeout(this.clock);
    this.clock = this.waiting.size > 0 && !this.stopped
      ? setTimeout(() => this.overTime(), this.secondsPerPhoto * 1000)
      : null;
  }

  overTime() {
    const [first, ...rest] = this.waiting.values();
    this.waiting.clear();
    this.hung = true;
    this.stopped = new Error(`a face-finding process took more than ${this.secondsPerPhoto} s over a photo`);
    this.child.kill('SIGKILL');
    const late = new PhotoError(first.name, `no answer from face finding in ${this.secondsPerPhoto} s; skipped`);
    late.transient = true; // a busier machine's, maybe: tried again at the next scan
    first.reject(late);
    this.giveBack(rest);
  }

  send(job) {
    if (this.stopped) {
      job.reject(this.stopped);
      return;
    }
    const id = this.next++;
    this.waiting.set(id, job);
    if (this.waiting.size === 1) this.restartClock();
    this.child.send({ id, name: job.name, bytes: job.bytes, pixels: job.pixels }, (err) => {
      if (err && this.waiting.delete(id)) job.reject(err);
    });
  }

  /**
   * close({now})
   *   ensures: resolves once the process has ended. Unless now, it finishes the photo
   *            it is on, without a reply, and drops the rest; it is told to end by a last
   *            message rather than by disconnect(): a disconnect while one of its replies
   *            is half read waits for that reply, which Node.js then never delivers. A
   *            process that has not ended within the time limit of a photo, and any
   *            process when now, is killed, whatever it is doing (stopped or spinning)
   */
  close({ now = false } = {}) {
    if (this.exited) return this.ended;
    if (now) {
      this.child.kill('SIGKILL');
    } else {
      if (this.child.connected) this.child.send({ end: true }, () => {});
      this.deadline ??= setTimeout(() => this.child.kill('SIGKILL'), this.secondsPerPhoto * 1000);
    }
    return this.ended;
  }
}

/**
 * Finds the faces of photos, in this thread or in worker processes; nothing is
 * loaded or started before the first photo. close() it when done.
 */
class FaceFinder {
  /**
   * new FaceFinder(photos, {workers, bounded, secondsPerPhoto})
   *   requires: photos is how many photos the run may find faces in
   *   ensures:  a finder that will use min(workers, photos) worker processes (workers
   *             defaults to workersWanted()), or a model in this thread when that is 1
   *             or less and not bounded. In a worker a photo may take secondsPerPhoto
   *             (default secondsWanted()); bounded: every photo goes to a worker, so
   *             that none can hold this thread; pixels false: a worker does not send a
   *             photo's pixels back
   */
  constructor(photos, { workers = workersWanted(), bounded = false, secondsPerPhoto = secondsWanted(), pixels = true } = {}) {
    this.size = Math.min(workers, photos);
    this.pixels = pixels;
    this.inThisThread = this.size <= 1 && !bounded;
    this.secondsPerPhoto = secondsPerPhoto;
    this.model = null;
    this.workers = [];
    this.closed = false;
  }

  /** ensures: how many photos to hand out before awaiting the first of them */
  get ahead() {
    return this.inThisThread ? 1 : this.size * AHEAD_PER_WORKER;
  }

  /**
   * find(name, bytes)
   *   requires: bytes is a photo file's content (a Buffer); name names it in messages
   *   ensures:  resolves to {image: decodePhoto(name, bytes), faces: model.findInPhoto(image),
   *             each with its thumb (thumbs.js)}; image.pixels is null when the finder
   *             was made with pixels false and the photo was found in a worker
   *   throws:   PhotoError: decodePhoto refuses the bytes, or the worker holding the
   *             photo took more than secondsPerPhoto over it (that worker is killed and
   *             replaced, and the photos it had queued go to the others); Error: the
   *             model cannot be loaded (a broken install), or the worker process holding
   *             the photo stopped by itself (photos handed out later go to the workers
   *             still running)
   */
  async find(name, bytes) {
    if (this.inThisThread) {
      this.model ??= loadFaceModel();
      const model = await this.model;
      const image = await decodePhoto(name, bytes, { seconds: this.secondsPerPhoto });
      return { image, faces: withThumbnails(image, await model.findInPhoto(image)) };
    }
    return new Promise((resolve, reject) => this.dispatch({ name, bytes, pixels: this.pixels, resolve, reject }));
  }

  dispatch(job) {
    // A photo read after close() (a scan stopped while it was being read) starts nothing.
    if (this.closed) {
      job.reject(new Error('the face finder is closed'));
      return;
    }
    // A worker is started only when none is free, so that a run with one photo to
    // find starts one model, not one per core. A worker killed for its time is
    // replaced; one that stopped by itself is not, and its photos fail only when no
    // worker is running.
    const free = this.workers.some((worker) => !worker.stopped && worker.load === 0);
    if (!free && this.workers.filter((worker) => !worker.hung).length < this.size) {
      this.workers.push(new FinderProcess(this.secondsPerPhoto, (jobs) => jobs.forEach((j) => this.dispatch(j))));
    }
    const running = this.workers.filter((worker) => !worker.stopped);
    const chosen = running.length === 0 ? this.workers[0] : running.reduce((a, b) => (b.load < a.load ? b : a));
    chosen.send(job);
  }

  /**
   * close({now})
   *   ensures: resolves once every worker process has ended (see FinderProcess.close);
   *            a photo not yet found is abandoned, and one handed out later fails (its
   *            find rejects)
   */
  async close({ now = false } = {}) {
    this.closed = true;
    await Promise.all(this.workers.map((worker) => worker.close({ now })));
  }
}

module.exports = { FaceFinder, loadFaceModel };
