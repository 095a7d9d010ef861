// A line the native side writes in the Activity log through the control
// entry ({ cmd: 'log', text, kind }): a refused download, the sandbox being
// off. The text becomes one line of at most NOTE_MAX characters, with no
// control characters; the kind is one of the log's line classes.

export const NOTE_KINDS = Object.freeze(['ok', 'er', 'in', 't']);
export const NOTE_MAX = 300;
export const NOTE_DEFAULT_KIND = 'in';

// C0 and C1 controls and DEL; line breaks and tabs count as blanks.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]+/g;

// { text, kind }, or null when `text` is not a string or holds nothing to show.
export function noteLine(text, kind) {
  if (typeof text !== 'string') return null;
  let line = text.replace(CONTROLS, ' ').replace(/ {2,}/g, ' ').trim();
  if (line === '') return null;
  const chars = Array.from(line);
  if (chars.length > NOTE_MAX) line = chars.slice(0, NOTE_MAX - 1).join('') + '…';
  return { text: line, kind: NOTE_KINDS.includes(kind) ? kind : NOTE_DEFAULT_KIND };
}
