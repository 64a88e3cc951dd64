'use strict';

// Text from elsewhere (a tag saved by any client, a file name, a service's
// message) shown on a terminal. A terminal obeys control characters: an escape
// sequence in a tag could retitle the window, clear the screen or forge lines,
// and a tab or newline would break the tab-separated output.

// C0 controls, DEL, C1 controls, the marks that reorder a line (bidirectional
// controls) or break it (line and paragraph separators), lone surrogates, and
// the backslash that introduces an escape. The Python client escapes the same.
const UNPRINTABLE = /[\\\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\ud800-\udfff]/gu;

/**
 * printable(text)
 *   ensures: returns text with each of those characters written as \xNN (below U+0100)
 *            or \uNNNN and each backslash as \\, so that the result is one line and
 *            different texts stay different when shown; every other character is kept
 */
function printable(text) {
  return String(text).replace(UNPRINTABLE, (c) => {
    const code = c.codePointAt(0);
    if (c === '\\') return '\\\\';
    return code < 0x100 ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u${code.toString(16).padStart(4, '0')}`;
  });
}

module.exports = { printable };
