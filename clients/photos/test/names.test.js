'use strict';

// The one rule for names, and the escapes of text shown on a terminal.

const test = require('node:test');
const assert = require('node:assert');
const { NameError, checkName, printable } = require('../src/names');

test('names of any script are kept, trimmed', () => {
  for (const [given, kept] of [['  alice ', 'alice'], ['Zoë', 'Zoë'], ['李雷', '李雷'], ["O'Brien-Smith", "O'Brien-Smith"],
    ['محمد', 'محمد'], ['a\\b', 'a\\b'], ['é'.normalize('NFD'), 'é'.normalize('NFD')], ['x'.repeat(4096), 'x'.repeat(4096)]]) {
    assert.strictEqual(checkName(given), kept);
  }
});

test('names that are empty, too long, or hold what a terminal or a reader would not show are refused', () => {
  const refused = {
    '': 'a name is needed',
    ' \t ': 'a name is needed',
    ['é'.repeat(2049)]: 'at most 4096 bytes',
    'bo\u200bb': '(U+200B)',
    '\u202eevil': '(U+202E)',
    'a\u2066b\u2069': '(U+2066)',
    'a\u2028b': '(U+2028)',
    'a\u2029b': '(U+2029)',
    'a\u00adb': '(U+00AD)',
    'a\ufeffb': '(U+FEFF)',
    'a\u200db': '(U+200D)',
    'a\u061cb': '(U+061C)',
    'a\x1b[2Jb': '(U+001B)',
    'a\x9bb': '(U+009B)',
    'a\ud800b': '(U+D800)',
    'a\udc00': '(U+DC00)',
    'tag\u{e0041}': '(U+E0041)',
  };
  for (const [name, message] of Object.entries(refused)) {
    assert.throws(() => checkName(name), (err) => err instanceof NameError && err.message.includes(message), name);
  }
  assert.throws(() => checkName(42), NameError);
});

test('printable escapes exactly what checkName refuses, and backslashes', () => {
  assert.strictEqual(printable('\x1b]0;x\x07\\n\u202eab\u200bc\ud800\u{e0041}Zoë'),
    '\\x1b]0;x\\x07\\\\n\\u202eab\\u200bc\\ud800\\u{e0041}Zoë');
  assert.notStrictEqual(printable('\\x1b'), printable('\x1b'));
  for (let code = 0; code < 0x3000; code++) {
    const c = String.fromCharCode(code);
    let refused = false;
    try {
      checkName(`a${c}b`);
    } catch {
      refused = true;
    }
    assert.strictEqual(printable(c) !== c, refused || c === '\\', `U+${code.toString(16)}`);
  }
});
