// The image key field, kept in the secret store: never in local storage and
// never in the log.

import { createKeyStore } from '../core/key_store.js';
import { KEY_FIELD, KEY_NAME } from '../core/settings.js';
import { $ } from './dom.js';

export function createKeyField(bridge, storage) {
  const store = createKeyStore(async (value) => {
    await bridge.invoke('secret_set', { name: KEY_NAME, value });
    // The secret store now holds the current key, so an entry left by an
    // earlier version (whose move failed) is stale.
    storage.removeItem(KEY_NAME);
  });

  return {
    store,
    // Keeps what the field holds now.
    save: () => store.save($(KEY_FIELD).value),
    // The field was edited.
    typed: () => store.typed(),

    // Reads the stored key into the field, once at start.
    async restore() {
      const field = $(KEY_FIELD);
      const legacy = storage.getItem(KEY_NAME);
      let saved;
      if (legacy !== null) {
        // One-time move of a key that an earlier version kept in local
        // storage; the entry goes only once the secret store holds the key.
        field.value = legacy;
        try {
          await bridge.invoke('secret_set', { name: KEY_NAME, value: legacy });
          saved = legacy;
          storage.removeItem(KEY_NAME);
        } catch (err) {
          // The entry stays and the move is tried again at the next start.
        }
      } else {
        try {
          const stored = await bridge.invoke('secret_get', { name: KEY_NAME });
          saved = typeof stored === 'string' ? stored : '';
          if (typeof stored === 'string' && !store.typedEarly) field.value = stored;
        } catch (err) {
          // Nothing could be read: take the empty field as the baseline, so
          // that only a key the user types is ever written over what the
          // store may hold.
          saved = '';
        }
      }
      // What the user typed meanwhile wins over the restored value.
      store.restoredAs(saved, field.value);
    },
  };
}
