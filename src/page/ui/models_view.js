// The "Detect" button's work: list the local model server's models into the
// model list, searching the usual ports when nothing answers at the default.

import { DEFAULT_BASE, trimBase } from '../core/endpoints.js';
import { failureText } from '../core/texts.js';
import { $ } from './dom.js';

// `save()` stores the settings; `write(message, kind)` writes a log line.
export async function detect(models, save, write) {
  const base = trimBase($('e-base').value);
  let names;
  let foundLine = null;
  try {
    names = await models.listModels(base);
  } catch (err) {
    // Only while the field holds the default; an endpoint the user typed is
    // never replaced, not even one typed during the search.
    const found = $('e-base').value === DEFAULT_BASE ? await models.findServer(base) : null;
    if (found === null || $('e-base').value !== DEFAULT_BASE) {
      write('could not reach a local model at ' + base + ' (' + failureText(err) + ')', 'er');
      return;
    }
    $('e-base').value = found.base;
    names = found.names;
    foundLine = found.line;
  }

  const list = $('e-model');
  const current = list.value;
  if (names.length > 0) list.replaceChildren(...names.map((name) => new Option(name, name)));
  else list.replaceChildren(new Option('no models found', ''));
  if (names.includes(current)) list.value = current;
  else list.selectedIndex = 0;

  save();
  if (foundLine !== null) write(foundLine, 'ok');
  else if (names.length > 0) write('found ' + names.length + ' model(s)', 'ok');
  else write('no models at ' + base, 'ok');
}
