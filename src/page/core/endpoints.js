// Local model server addresses, their model lists, and the search of the
// usual loopback ports when nothing answers at the default endpoint.

export const DEFAULT_BASE = 'http://127.0.0.1:11434';
const SCAN_HOST = 'http://127.0.0.1:';
const MODEL_SERVER_PORTS = [
  [11434, 'Ollama'],
  [1234, 'LM Studio'],
  [8080, 'llama.cpp\'s server'],
  [8000, 'vLLM'],
  [1337, 'Jan'],
  [5001, 'KoboldCpp'],
  [5000, 'text-generation-webui'],
  [4891, 'GPT4All'],
];

export function dropSlash(base) {
  return base.endsWith('/') ? base.slice(0, -1) : base;
}

export function trimBase(text) {
  return dropSlash(text.trim());
}

export function tagsUrl(base) {
  return base + '/api/tags';
}

export function imagesUrl(endpoint) {
  return dropSlash(endpoint) + '/images/generations';
}

// Names from a model list answer: answer[listKey] is a list of objects whose
// nameKey is the name. Missing or null list: none. Entries without a string
// name are left out.
export function modelNames(raw, listKey, nameKey) {
  const answer = JSON.parse(raw);
  const entries = answer[listKey];
  if (entries === undefined || entries === null) return [];
  if (!Array.isArray(entries)) throw new TypeError('"' + listKey + '" is not a list');
  const names = [];
  for (const entry of entries) {
    const name = entry[nameKey];
    if (typeof name === 'string') names.push(name);
  }
  return names;
}

// The usual ports to ask, in order, less the base already tried.
export function scanTargets(tried) {
  return MODEL_SERVER_PORTS
    .map(([port, server]) => ({ base: SCAN_HOST + port, server }))
    .filter((target) => target.base !== tried);
}

// Of the servers that answered a search ({base, server, names}, in port
// order): the one that becomes the endpoint, the first with models or else
// the first at all, with the log line that says so; null when none answered.
export function chooseFound(answered, tried) {
  const found = answered.find((a) => a.names.length > 0) || answered[0];
  if (!found) return null;
  const what = found.names.length > 0 ? 'found ' + found.names.length + ' model(s) at ' : 'no models at ';
  const others = answered.filter((a) => a !== found).map((a) => a.base + ' (' + a.server + ')');
  const line = what + found.base + ' (the port of ' + found.server + '), nothing at ' + tried +
    (others.length > 0 ? '; also answering: ' + others.join(', ') : '');
  return { base: found.base, names: found.names, line };
}
