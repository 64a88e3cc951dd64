'use strict';

// Failures the user can act on. The command line prints their message alone
// (no stack trace) and exits with `exitCode`; any other exception is a fault
// in this program and keeps its stack.

const { printable } = require('./names');

/**
 * A file that cannot be read or is not a photo this program decodes; transient
 * when the same file may well be read another time (it took too long).
 */
class PhotoError extends Error {
  constructor(photo, message) {
    super(`${printable(photo)}: ${message}`);
    this.name = 'PhotoError';
    this.photo = photo;
    this.reason = message;
    this.transient = false;
    this.exitCode = 1;
  }
}

/**
 * The service could not be reached or answered with an error; refused is true
 * when it answered with an error (such as a full store), unauthorized when it
 * wants a token it was not given.
 */
class ServiceError extends Error {
  constructor(message, { refused = false, unauthorized = false } = {}) {
    super(message);
    this.name = 'ServiceError';
    this.refused = refused;
    this.unauthorized = unauthorized;
    this.exitCode = 1;
  }
}

/** The page's server cannot start (the port is taken, the address is not this machine's). */
class ServerError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ServerError';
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

/**
 * A name asked for is another person's already: the caller must say to merge
 * (--merge, or the page's question answered). faces is how many they have.
 */
class MergeNeeded extends UsageError {
  constructor(name, faces, message) {
    super(message);
    this.name = 'MergeNeeded';
    this.person = name;
    this.faces = faces;
  }
}

module.exports = { MergeNeeded, PhotoError, ServerError, ServiceError, UsageError };
