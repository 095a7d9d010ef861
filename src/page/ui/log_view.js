// The Activity log: time-stamped lines, the newest at the bottom, at most
// LOG_LINES of them.

const LOG_LINES = 300;

export function createLogView(box, requestAnimationFrame) {
  // The box is scrolled to its newest line once per frame, after all the
  // lines written for that frame: scrolling needs the box laid out, and
  // laying it out for each line costs far more than writing the line. While
  // the window is hidden no frame comes, so nothing is laid out or drawn
  // until it is shown.
  let scrollPending = false;
  // A box that is not displayed does not scroll: a line written while the
  // Earn view is hidden leaves the scroll owed until the box is shown again.
  let scrollOwed = false;

  function scrollToEnd() {
    scrollPending = false;
    box.scrollTop = box.scrollHeight;
    scrollOwed = box.clientHeight === 0;
  }

  // The time stamp changes once a second, and formatting it is the dearest
  // part of writing a line: it is formatted once for each second that has lines.
  let stampSecond = -1;
  let stampText = '';

  function timeStamp() {
    const now = Date.now();
    const second = Math.floor(now / 1000);
    if (second !== stampSecond) {
      stampSecond = second;
      stampText = new Date(now).toLocaleTimeString();
    }
    return stampText;
  }

  return {
    box,

    // One line, not yet in the box, stamped with the time now.
    line(message, kind) {
      const stamp = document.createElement('span');
      stamp.className = 't';
      stamp.textContent = timeStamp();
      const text = document.createElement('span');
      if (kind) text.className = kind;
      text.textContent = String(message);

      const line = document.createElement('div');
      line.className = 'l';
      line.append(stamp, ' ', text);
      return line;
    },

    append(lines) {
      const first = box.firstElementChild;
      if (first && first.classList.contains('empty')) box.replaceChildren();
      box.append(...lines);
      if (!scrollPending) {
        scrollPending = true;
        requestAnimationFrame(scrollToEnd);
      }
      // Only the excess over the cap goes, oldest first.
      while (box.childElementCount > LOG_LINES) box.firstElementChild.remove();
    },

    // The box is displayed again: a scroll owed while it was hidden happens now.
    shown() {
      if (scrollOwed) scrollToEnd();
    },
  };
}
