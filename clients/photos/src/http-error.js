'use strict';

// A refusal of the page's server: its HTTP status, its message, and members of
// the reply beside its error.

class HttpError extends Error {
  constructor(status, message, more = {}, headers = {}) {
    super(message);
    this.status = status;
    this.more = more;
    this.headers = headers;
  }
}

module.exports = { HttpError };
