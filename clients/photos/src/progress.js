'use strict';

// A one-line progress report on standard error, shown only when standard
// error is a terminal and there is more than one photo. Messages go through
// it so that they never land in the middle of the progress line.

const { printable } = require('./names');

class Progress {
  /** requires: total is the number of photos of the run */
  constructor(total, stream = process.stderr) {
    this.total = total;
    this.stream = stream;
    this.active = Boolean(stream.isTTY) && total > 1;
    this.shown = false;
  }

  /** ensures: shows "[n/total] photo" in place of the previous progress line */
  step(n, photo) {
    if (!this.active) return;
    this.stream.write(`\r\x1b[K[${n}/${this.total}] ${printable(photo)}`);
    this.shown = true;
  }

  /** ensures: writes message as a line of its own on the stream */
  message(message) {
    this.clear();
    this.stream.write(`${message}\n`);
  }

  /** ensures: the progress line is gone */
  clear() {
    if (this.shown) this.stream.write('\r\x1b[K');
    this.shown = false;
  }
}

module.exports = { Progress };
