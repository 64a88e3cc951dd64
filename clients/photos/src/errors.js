'use strict';

// Failures the user can act on. The command line prints their message alone
// (no stack trace) and exits with `exitCode`; any other exception is a fault
// in this program and keeps its stack.

const { printable } = require('./terminal');

/** A file that cannot be read or is not a photo this program decodes. */
class PhotoError extends Error {
  constructor(photo, message) {
    super(`${printable(photo)}: ${message}`);
    this.name = 'PhotoError';
    this.photo = photo;
    this.exitCode = 1;
  }
}

/** The service could not be reached or answered with an error. */
class ServiceError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ServiceError';
    this.exitCode = 1;
  }
}

/** The command line itself is wrong. */
class UsageError extends Error {
  constructor(message) {
    super(message);
    this.name = 'UsageError';
    this.exitCode = 2;
  }
}

module.exports = { PhotoError, ServiceError, UsageError };
