// The texts the page words itself: a failure as one log line, a pause as a
// duration, and the start of an answer in its log line.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { ANSWER_CUT, FAILURE_CUT, Failure, answerLine, durationText, failureText } from '../../src/page/core/texts.js';

const EMOJI = '\u{1F600}'; // two UTF-16 code units, one character

describe('failureText', () => {
  const rows = [
    { name: 'an Error shows its name', err: new Error('no image'), text: 'Error: no image' },
    { name: 'a Failure is its sentence alone', err: new Failure('the coordinator answered with status 502'),
      text: 'the coordinator answered with status 502' },
    { name: 'a rejection with a string (a native command) is that string',
      err: 'URL: network error: connection refused', text: 'URL: network error: connection refused' },
    { name: 'line breaks and the blanks around them become one blank',
      err: 'loop: Error: first\nsecond\n  third, indented', text: 'loop: Error: first second third, indented' },
    { name: 'CR LF and empty lines are one break', err: 'a \r\n\r\n\t b\rc', text: 'a b c' },
    { name: 'a break at the end leaves one blank', err: 'HTTP 500 model crashed\n', text: 'HTTP 500 model crashed ' },
    { name: 'blanks without a break stay', err: 'a  \t b', text: 'a  \t b' },
    { name: 'exactly the cut: whole', err: 'x'.repeat(FAILURE_CUT), text: 'x'.repeat(FAILURE_CUT) },
    { name: 'one over the cut: cut and marked', err: 'x'.repeat(FAILURE_CUT + 1),
      text: 'x'.repeat(FAILURE_CUT - 1) + '…' },
    { name: 'characters beyond the basic plane count once', err: EMOJI.repeat(FAILURE_CUT),
      text: EMOJI.repeat(FAILURE_CUT) },
    { name: 'and are cut whole', err: EMOJI.repeat(FAILURE_CUT + 1), text: EMOJI.repeat(FAILURE_CUT - 1) + '…' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(failureText(row.err), row.text);
    });
  }

  it('a megabyte of error page is one line of 300 characters', () => {
    let huge = '';
    while (huge.length < (1 << 20)) huge += 'line of an error page\n';
    const text = failureText('HTTP 500 ' + huge);
    assert.equal(Array.from(text).length, 300);
    assert.ok(!text.includes('\n'));
    assert.ok(text.startsWith('HTTP 500 line of an error page line of an error page'), text.slice(0, 80));
    assert.ok(text.endsWith('…'));
  });

  // Only the first four cuts' worth of code units is read: a text whose
  // start is nothing but line breaks shows as one blank, whatever follows.
  it('only the first 4 × 300 code units are read', () => {
    assert.equal(failureText('\n'.repeat(4 * FAILURE_CUT) + 'unseen'), ' ');
    assert.equal(failureText('\n'.repeat(4 * FAILURE_CUT - 1) + 'seen'), ' s');
  });
});

describe('durationText', () => {
  const rows = [
    { name: 'whole minutes in minutes', ms: 600000, text: '10 min' },
    { name: 'one minute', ms: 60000, text: '1 min' },
    { name: 'a minute and a half in seconds', ms: 90000, text: '90 s' },
    { name: 'under a minute in seconds', ms: 30000, text: '30 s' },
    { name: 'fractions of a second', ms: 1500, text: '1.5 s' },
    { name: 'nothing', ms: 0, text: '0 s' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(durationText(row.ms), row.text);
    });
  }
});

describe('answerLine', () => {
  let long = 'first line\nsecond line\r\nthird line and then some more words';
  while (long.length < 100) long += long.length === 70 ? '\n' : 'x';
  const rows = [
    { name: 'a short answer as it is', answer: 'Paris', line: 'Paris' },
    { name: 'an empty answer', answer: '', line: '' },
    { name: 'exactly the cut', answer: 'y'.repeat(ANSWER_CUT), line: 'y'.repeat(ANSWER_CUT) },
    { name: 'a long answer with line breaks: 70 code units, LF as a blank, CR kept',
      answer: long, line: long.slice(0, 70).replaceAll('\n', ' ') },
    { name: 'beyond the basic plane: 70 code units are 35 characters',
      answer: EMOJI.repeat(40), line: EMOJI.repeat(35) },
    { name: 'a pair of surrogates across the cut is left out whole',
      answer: 'x' + EMOJI.repeat(40), line: 'x' + EMOJI.repeat(34) },
    { name: 'a pair that ends at the cut stays',
      answer: 'x'.repeat(68) + EMOJI + 'z', line: 'x'.repeat(68) + EMOJI },
    { name: 'a lone high surrogate at the cut is not a pair', answer: 'x'.repeat(69) + '\uD83D' + 'z',
      line: 'x'.repeat(69) + '\uD83D' },
    { name: 'a break right after the cut is not seen', answer: 'y'.repeat(70) + '\nmore', line: 'y'.repeat(70) },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(answerLine(row.answer), row.line);
    });
  }
});
