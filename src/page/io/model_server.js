// The local model servers, reached only through the native local_http
// command (and local_admit, which says whether local_http would take a URL).

import { chooseFound, modelNames, scanTargets, tagsUrl } from '../core/endpoints.js';
import { chatRequest, imageRequest } from '../core/tasks.js';
import { SCAN_MS } from '../core/timing.js';

// `host.setTimeout` bounds the search of the usual ports.
export function createModelServer(bridge, host) {
  const http = (request) => bridge.invoke('local_http', request);

  // Ollama's /api/tags first; a server that answers it with an HTTP error
  // status is asked for the OpenAI-compatible /v1/models. When that fails as
  // well, the first failure is the one reported.
  async function listModels(base) {
    let raw;
    try {
      raw = await http({ method: 'GET', url: tagsUrl(base) });
    } catch (err) {
      if (!String(err).startsWith('HTTP ')) throw err;
      try {
        const fallback = await http({ method: 'GET', url: base + '/v1/models' });
        return modelNames(fallback, 'data', 'id');
      } catch (second) {
        throw err;
      }
    }
    return modelNames(raw, 'models', 'name');
  }

  // Every usual port but `tried` that answered a model listing within
  // SCAN_MS, all asked at once, in port order: {base, server, names}.
  async function scanPorts(tried) {
    const deadline = new Promise((resolve) => host.setTimeout(() => resolve(null), SCAN_MS));
    const asks = scanTargets(tried).map(async ({ base, server }) => {
      const names = await Promise.race([listModels(base).catch(() => null), deadline]);
      return names === null ? null : { base, server, names };
    });
    return (await Promise.all(asks)).filter((found) => found !== null);
  }

  return {
    listModels,
    // After a failed listing at `tried`: the server found on a usual port
    // ({ base, names, line }, see chooseFound), or null.
    findServer: async (tried) => chooseFound(await scanPorts(tried), tried),
    // The chat answer, parsed.
    chat: async (base, model, messages, maxTokens) =>
      JSON.parse(await http(chatRequest(base, model, messages, maxTokens))),
    // The image answer, parsed.
    generateImage: async (endpoint, model, prompt, key) =>
      JSON.parse(await http(imageRequest(endpoint, model, prompt, key))),
    // Null when local_http admits the URL, else its refusal text.
    admit: (url) => bridge.invoke('local_admit', { url }),
  };
}
