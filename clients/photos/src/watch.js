'use strict';

// Notices when photos may have been added or changed under some folders: a
// watch (inotify, through Node's fs.watch) on every folder under them, since
// Node 18 cannot watch a tree at once on Linux, and a periodic rescan for what
// no watch reports (a folder that cannot be watched, a network mount).

const fs = require('fs');
const path = require('path');
const { printable } = require('./names');
const { isPhotoName } = require('./scan');

/** Watches the folders under roots; arm() it before each scan, close() it when done. */
class FolderWatch {
  /**
   * requires: roots are folder (or photo) paths; report(message) is told once of each
   *           folder (or, at once, of the folders) that cannot be watched
   */
  constructor(roots, report) {
    this.roots = roots;
    this.report = report;
    this.watchers = new Map();
    this.unwatchable = new Set();
    this.dirty = false;
    this.wake = null;
  }

  /**
   * arm()
   *   ensures: every folder now under the roots (symbolic links to folders are not
   *            followed, as the scan does not follow them) is watched, and no other;
   *            what changes from here on (a photo, by its name, or a folder made) makes
   *            waitForChange() resolve, so arming before a scan misses nothing made while
   *            it runs
   */
  arm() {
    this.dirty = false;
    const folders = new Set();
    const walk = (folder) => {
      folders.add(folder);
      let entries;
      try {
        entries = fs.readdirSync(folder, { withFileTypes: true });
      } catch {
        return; // the scan reports a folder it cannot read
      }
      for (const entry of entries) if (entry.isDirectory()) walk(path.join(folder, entry.name));
    };
    for (const root of this.roots) {
      try {
        // A photo given by itself is watched through its folder.
        walk(fs.statSync(root).isDirectory() ? root : path.dirname(root));
      } catch {
        // a root that is gone is reported by the scan
      }
    }
    for (const [folder, watcher] of this.watchers) {
      if (!folders.has(folder)) {
        watcher.close();
        this.watchers.delete(folder);
      }
    }
    const refused = [];
    for (const folder of folders) {
      if (this.watchers.has(folder) || this.unwatchable.has(folder)) continue;
      try {
        const watcher = fs.watch(folder, { persistent: false }, (_, name) => this.changed(folder, name));
        watcher.on('error', () => {}); // a folder removed: the next arm() looks again
        this.watchers.set(folder, watcher);
      } catch (err) {
        this.unwatchable.add(folder);
        refused.push([folder, err.code || err.message]);
      }
    }
    // Once for all: past the system's limit of watches, every further folder fails.
    if (refused.length > 0) {
      const [[folder, why]] = refused;
      this.report(`${refused.length === 1 ? printable(folder) : `${refused.length} folders (${printable(folder)} first)`}: ` +
        `cannot watch (${why}); their changes are found by the periodic rescan`);
    }
  }

  // A change is one when it is to a photo, by its name, or makes a folder: other
  // files (a cache written under the folders, another program's files) wake nothing.
  changed(folder, name) {
    if (name === null || name === undefined || isPhotoName(String(name))) {
      this.changedNow();
      return;
    }
    fs.stat(path.join(folder, String(name)), (err, stat) => {
      if (!err && stat.isDirectory()) this.changedNow();
    });
  }

  changedNow() {
    this.dirty = true;
    this.wake?.();
  }

  /**
   * waitForChange({quietMs, everyMs, signal})
   *   ensures: resolves to 'changed' once something changed since arm() and then
   *            quietMs passed with no further change (a photo being copied is scanned
   *            once it is whole), to 'periodic' everyMs after the call when nothing
   *            changed, or to 'stopped' as soon as signal aborts
   */
  waitForChange({ quietMs, everyMs, signal }) {
    return new Promise((resolve) => {
      let quiet = null;
      let periodic = null;
      const stopped = () => finish('stopped');
      function finish(why) {
        clearTimeout(periodic);
        clearTimeout(quiet);
        signal.removeEventListener('abort', stopped);
        resolve(why);
      }
      if (signal.aborted) {
        finish('stopped');
        return;
      }
      signal.addEventListener('abort', stopped, { once: true });
      periodic = setTimeout(() => finish('periodic'), everyMs);
      this.wake = () => {
        clearTimeout(quiet);
        quiet = setTimeout(() => finish('changed'), quietMs);
      };
      if (this.dirty) this.wake();
    }).finally(() => {
      this.wake = null;
    });
  }

  /** ensures: no folder is watched any more */
  close() {
    for (const watcher of this.watchers.values()) watcher.close();
    this.watchers.clear();
  }
}

module.exports = { FolderWatch };
