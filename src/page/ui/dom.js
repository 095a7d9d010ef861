// Small helpers for the page's elements.

export const $ = (id) => document.getElementById(id);

// Writes an element's text (the element or its id) only when it changes:
// writing the same text again still makes the web view redraw the whole window.
export function setText(target, text) {
  const element = typeof target === 'string' ? $(target) : target;
  if (element.textContent !== text) element.textContent = text;
}

// Sets an element's classes only when they change, for the same reason.
export function setClass(element, classes) {
  if (element.className !== classes) element.className = classes;
}
