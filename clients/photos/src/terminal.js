'use strict';

// Text from elsewhere (a tag saved by any client, a file name, a service's
// message) shown on a terminal. A terminal obeys control characters: an escape
// sequence in a tag could retitle the window, clear the screen or forge lines,
// and a tab or newline would break the tab-separated output.

// C0 controls, DEL, C1 controls, and the backslash that introduces an escape.
const UNPRINTABLE = /[\u0000-\u001f\u007f-\u009f\\]/g;

/**
 * printable(text)
 *   ensures: returns text with each control character (U+0000..U+001F, U+007F..U+009F)
 *            written as \xNN and each backslash as \\, so that different texts stay
 *            different when shown; every other character is kept
 */
function printable(text) {
  return String(text).replace(UNPRINTABLE, (c) =>
    c === '\\' ? '\\\\' : `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);
}

module.exports = { printable };
