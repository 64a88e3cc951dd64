'use strict';

// The one rule for the names of people, in every part of this client (command
// line, page server, page): what a name may hold, and how text from elsewhere
// is shown on a terminal.
//
// A name is shown on terminals, in tables and on the page. Control characters
// would act on a terminal; format characters (the bidirectional controls that
// reorder a line, zero-width spaces and joiners, the soft hyphen) are invisible
// and let one name pass for another ("bo\u200bb" shows as "bob"); line and
// paragraph separators break a line; a lone surrogate is not text at all and
// the service refuses it. Such characters are refused in new names and escaped
// whenever text from elsewhere reaches a terminal.

const { NAME_MAX_BYTES } = require('./limits');

const UNSHOWABLE_CLASS = '\\p{Cc}\\p{Cf}\\p{Zl}\\p{Zp}\\p{Cs}';
const UNSHOWABLE = new RegExp(`[${UNSHOWABLE_CLASS}]`, 'u');
// Backslash too, so that an escaped text and the text of its escape stay different.
const ESCAPED = new RegExp(`[\\\\${UNSHOWABLE_CLASS}]`, 'gu');

/** A name that breaks the rule; message says which way, in words for a person. */
class NameError extends Error {
  constructor(message) {
    super(message);
    this.name = 'NameError';
  }
}

/**
 * checkName(value)
 *   ensures: returns value without its leading and trailing white space: a non-empty
 *            string of at most NAME_MAX_BYTES bytes of UTF-8 that holds none of the
 *            characters above
 *   throws:  NameError: value is not such a name (the message says why)
 */
function checkName(value) {
  if (typeof value !== 'string' || value.trim() === '') throw new NameError('a name is needed');
  const name = value.trim();
  const bad = UNSHOWABLE.exec(name);
  if (bad) {
    const code = bad[0].codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
    throw new NameError(`a name may not hold control, invisible or line-breaking characters (U+${code})`);
  }
  if (Buffer.byteLength(name) > NAME_MAX_BYTES) {
    throw new NameError(`a name may hold at most ${NAME_MAX_BYTES} bytes`);
  }
  return name;
}

/**
 * printable(text)
 *   ensures: returns text with each character checkName refuses written as \xNN (below
 *            U+0100) or \uNNNN (\u{NNNNN} beyond U+FFFF) and each backslash as \\, so that
 *            the result is one line and different texts stay different when shown; every
 *            other character is kept
 */
function printable(text) {
  return String(text).replace(ESCAPED, (c) => {
    if (c === '\\') return '\\\\';
    const code = c.codePointAt(0);
    if (code < 0x100) return `\\x${code.toString(16).padStart(2, '0')}`;
    if (code <= 0xffff) return `\\u${code.toString(16).padStart(4, '0')}`;
    return `\\u{${code.toString(16)}}`;
  });
}

module.exports = { NameError, checkName, printable };
