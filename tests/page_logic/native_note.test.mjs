// The native side's lines for the Activity log: one line, bounded, with a
// known kind.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { NOTE_MAX, noteLine } from '../../src/page/core/native_note.js';

describe('noteLine', () => {
  const long = 'x'.repeat(NOTE_MAX + 50);
  const rows = [
    { name: 'a plain line keeps its text and kind', text: 'a web app tried to download a.txt; nothing was saved',
      kind: 'in', line: { text: 'a web app tried to download a.txt; nothing was saved', kind: 'in' } },
    { name: 'each of the log kinds is kept', text: 'x', kind: 'er', line: { text: 'x', kind: 'er' } },
    { name: 'ok', text: 'x', kind: 'ok', line: { text: 'x', kind: 'ok' } },
    { name: 't', text: 'x', kind: 't', line: { text: 'x', kind: 't' } },
    { name: 'an unknown kind is "in"', text: 'x', kind: 'er ok', line: { text: 'x', kind: 'in' } },
    { name: 'no kind is "in"', text: 'x', kind: undefined, line: { text: 'x', kind: 'in' } },
    { name: 'line breaks and controls become one blank', text: 'one\r\ntwo\u0000\u001b[31mthree\u0085four',
      kind: 'in', line: { text: 'one two [31mthree four', kind: 'in' } },
    { name: 'blanks at the ends go', text: '  \t x \n', kind: 'in', line: { text: 'x', kind: 'in' } },
    { name: 'a long text is cut, ending in an ellipsis', text: long, kind: 'in',
      line: { text: 'x'.repeat(NOTE_MAX - 1) + '…', kind: 'in' } },
    { name: 'the cut counts characters, not UTF-16 units', text: '😀'.repeat(NOTE_MAX), kind: 'in',
      line: { text: '😀'.repeat(NOTE_MAX), kind: 'in' } },
    { name: 'nothing but blanks is no line', text: ' \n\t ', kind: 'in', line: null },
    { name: 'an empty text is no line', text: '', kind: 'in', line: null },
    { name: 'a number is no line', text: 42, kind: 'in', line: null },
    { name: 'no text is no line', text: undefined, kind: 'in', line: null },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.deepEqual(noteLine(row.text, row.kind), row.line);
    });
  }
});
