// The worker name made up while the id field is empty.

import { SETTING_PREFIX } from './settings.js';

export const NAME_SETTING = SETTING_PREFIX + 'worker-name'; // kept with the settings
const NAME_CHARS = '0123456789abcdefghijklmnopqrstuvwxyz';
const NAME_LENGTH = 5;

export function randomName(random) {
  let name = '';
  for (let i = 0; i < NAME_LENGTH; i++) name += NAME_CHARS[Math.floor(random() * NAME_CHARS.length)];
  return name;
}

// Made once, then kept in `storage`, so that earnings stay under one name.
export function workerName(storage, random) {
  let name = storage.getItem(NAME_SETTING);
  if (!name) {
    name = 'worker-' + randomName(random);
    storage.setItem(NAME_SETTING, name);
  }
  return name;
}
