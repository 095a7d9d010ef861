// Texts the page words itself: failures, durations, an answer's log line.

export const FAILURE_CUT = 300;   // characters of a failure's text shown in the log
export const ANSWER_CUT = 70;     // UTF-16 code units of an answer shown in its log line

// A failure that the page words itself: its text is the sentence alone.
export class Failure extends Error {
  toString() {
    return this.message;
  }
}

// A failure as log text: one line of at most FAILURE_CUT characters. A model
// server's error body can be megabytes long and span many lines.
export function failureText(err) {
  const text = String(err).slice(0, FAILURE_CUT * 4).replace(/\s*[\r\n]+\s*/g, ' ');
  const chars = Array.from(text);
  return chars.length <= FAILURE_CUT ? text : chars.slice(0, FAILURE_CUT - 1).join('') + '…';
}

export function durationText(ms) {
  return ms >= 60000 && ms % 60000 === 0 ? ms / 60000 + ' min' : ms / 1000 + ' s';
}

// The start of an answer on one line. The cut falls between characters: a
// pair of surrogates that straddles it is left out whole rather than split.
export function answerLine(answer) {
  let end = ANSWER_CUT;
  const before = answer.charCodeAt(end - 1);
  const after = answer.charCodeAt(end);
  if (before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff) end -= 1;
  return answer.slice(0, end).replaceAll('\n', ' ');
}
