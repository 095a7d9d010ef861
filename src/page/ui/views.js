// The three views (Earn, Ask, Wallet) and the network status pill.

import { readHealth } from '../core/coordinator_records.js';
import { $, setClass, setText } from './dom.js';

// Ask and Wallet are shown by the native side, each in a web view of its own
// laid over this page's app area (the `<main>` below the bar): a tab asks for
// one with `show_app`, telling where that area starts; Earn asks for none. The
// page's own Ask and Wallet views stay, empty but for their headings. `bridge`
// carries the call (a native side without it changes nothing here); `logView`
// is told when the Earn view shows again.
export function showView(tab, bridge, logView) {
  const name = tab.dataset.v;
  for (const t of document.querySelectorAll('.tab')) t.classList.toggle('on', t === tab);
  for (const view of document.querySelectorAll('.view')) view.classList.remove('on');
  $('v-' + name).classList.add('on');
  logView.shown();

  const app = name === 'earn' ? 'none' : name;
  const top = String(Math.max(0, Math.round(document.querySelector('main').getBoundingClientRect().top)));
  Promise.resolve(bridge.invoke('show_app', { app, top })).catch(() => {});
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
