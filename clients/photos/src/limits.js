'use strict';

// What this client shares between its parts: the service's limits it checks
// before asking, and its own upload limits.

/** The service refuses tags longer than this (bytes of UTF-8). */
const NAME_MAX_BYTES = 4096;
/** A face descriptor: this many numbers. */
const DESCRIPTOR_LENGTH = 128;
/** The largest photo the page's server accepts (bytes). */
const MAX_UPLOAD_BYTES = 20 * 1024 * 1024;

module.exports = { DESCRIPTOR_LENGTH, MAX_UPLOAD_BYTES, NAME_MAX_BYTES };
