// The three views (Earn, Ask, Wallet) and the network status pill.

import { readHealth } from '../core/coordinator_records.js';
import { $, setClass, setText } from './dom.js';

// `frames` gives the web apps' addresses by view name; `logView` is told when
// the Earn view shows again.
export function showView(tab, frames, logView) {
  const name = tab.dataset.v;
  for (const t of document.querySelectorAll('.tab')) t.classList.toggle('on', t === tab);
  for (const view of document.querySelectorAll('.view')) view.classList.remove('on');
  $('v-' + name).classList.add('on');
  logView.shown();

  // A frame gets its address on first show only; later switches never reload it.
  const frame = $('if-' + name);
  if (frame && Object.hasOwn(frames, name) && !frame.hasAttribute('src')) frame.src = frames[name];
}

// One health poll of the coordinator, shown in the pill and the Models online card.
export async function showNetwork(coordinator) {
  const dot = $('net-d');
  const text = $('net-t');
  try {
    const res = await coordinator.health();
    const n = readHealth(res.body);
    setClass(dot, n >= 1 ? 'd on' : 'd');
    setText(text, n + ' online');
    setText($('s-workers'), String(n));
  } catch (err) {
    // The card keeps the last count.
    setClass(dot, 'd');
    setText(text, 'unreachable');
  }
}
