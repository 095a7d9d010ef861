// Local model server addresses: the endpoint field's text as a base, the
// model lists of both kinds of server, and the search of the usual loopback
// ports with the choice of what it found.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  DEFAULT_BASE, chooseFound, imagesUrl, modelNames, scanTargets, tagsUrl, trimBase,
} from '../../src/page/core/endpoints.js';

describe('trimBase and the model list address', () => {
  const rows = [
    { name: 'as typed', field: 'http://127.0.0.1:11434', base: 'http://127.0.0.1:11434' },
    { name: 'one trailing slash', field: 'http://127.0.0.1:11434/', base: 'http://127.0.0.1:11434' },
    { name: 'blanks and tabs around it', field: ' \t http://127.0.0.1:11434/  ', base: 'http://127.0.0.1:11434' },
    { name: 'a no-break space and an ideographic space', field: '\u00a0http://127.0.0.1:11434\u3000',
      base: 'http://127.0.0.1:11434' },
    { name: 'two slashes: only one goes', field: 'http://127.0.0.1:11434//', base: 'http://127.0.0.1:11434/' },
    { name: 'empty', field: '', base: '' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(trimBase(row.field), row.base);
      assert.equal(tagsUrl(trimBase(row.field)), row.base + '/api/tags');
    });
  }

  it('image creation goes to /images/generations under the endpoint, one slash dropped', () => {
    assert.equal(imagesUrl('http://127.0.0.1:11434/v1'), 'http://127.0.0.1:11434/v1/images/generations');
    assert.equal(imagesUrl('http://127.0.0.1:11434/v1/'), 'http://127.0.0.1:11434/v1/images/generations');
    assert.equal(imagesUrl('http://127.0.0.1:11434'), 'http://127.0.0.1:11434/images/generations');
  });
});

describe('modelNames', () => {
  const ollama = (body) => () => modelNames(body, 'models', 'name');
  const rows = [
    { name: 'an Ollama list', read: ollama('{"models":[{"name":"qwen2.5:7b"},{"name":"llava:7b"},{"name":"llama3.2:latest"}]}'),
      names: ['qwen2.5:7b', 'llava:7b', 'llama3.2:latest'] },
    { name: 'an OpenAI list', read: () => modelNames('{"object":"list","data":[{"id":"m-two"},{"id":"m-one"}]}', 'data', 'id'),
      names: ['m-two', 'm-one'] },
    { name: 'an empty list', read: ollama('{"models":[]}'), names: [] },
    { name: '{}', read: ollama('{}'), names: [] },
    { name: 'models null', read: ollama('{"models":null}'), names: [] },
    { name: 'a list, not an object', read: ollama('[]'), names: [] },
    { name: 'entries without a string name are left out',
      read: ollama('{"models":[{"name":5},{"model":"x"},{"name":"kept"},{"name":null}]}'), names: ['kept'] },
    { name: 'names with markup as written', read: ollama('{"models":[{"name":"<b>bold</b> & \\"q\\""}]}'),
      names: ['<b>bold</b> & "q"'] },
    { name: 'answer null', read: ollama('null'), error: TypeError },
    { name: 'not JSON', read: ollama('<html>oops</html>'), error: SyntaxError },
    { name: 'cut off', read: ollama('{'), error: SyntaxError },
    { name: 'models not a list', read: ollama('{"models":"llava:7b"}'), error: { name: 'TypeError', message: '"models" is not a list' } },
    { name: 'a null entry', read: ollama('{"models":[{"name":"x"},null]}'), error: TypeError },
  ];
  for (const row of rows) {
    it(row.name, () => {
      if (row.error) assert.throws(row.read, row.error);
      else assert.deepEqual(row.read(), row.names);
    });
  }
});

describe('scanTargets', () => {
  it('the usual ports in order, less the default already tried', () => {
    assert.deepEqual(scanTargets(DEFAULT_BASE), [
      { base: 'http://127.0.0.1:1234', server: 'LM Studio' },
      { base: 'http://127.0.0.1:8080', server: 'llama.cpp\'s server' },
      { base: 'http://127.0.0.1:8000', server: 'vLLM' },
      { base: 'http://127.0.0.1:1337', server: 'Jan' },
      { base: 'http://127.0.0.1:5001', server: 'KoboldCpp' },
      { base: 'http://127.0.0.1:5000', server: 'text-generation-webui' },
      { base: 'http://127.0.0.1:4891', server: 'GPT4All' },
    ]);
  });

  it('another port tried is left out instead', () => {
    const bases = scanTargets('http://127.0.0.1:8080').map((t) => t.base);
    assert.equal(bases.length, 7);
    assert.ok(bases.includes(DEFAULT_BASE));
    assert.ok(!bases.includes('http://127.0.0.1:8080'));
  });

  it('an address that is none of them leaves all eight', () => {
    assert.equal(scanTargets('http://localhost:11434').length, 8);
  });
});

describe('chooseFound', () => {
  // A server that answered on the usual port `port`, listing `names`.
  const at = (port, names) => ({ ...scanTargets('').find((t) => t.base === 'http://127.0.0.1:' + port), names });
  const rows = [
    { name: 'LM Studio and llama.cpp\'s server: the first with models, the other named',
      answered: [at(1234, ['qwen2.5-7b-instruct', 'llama-3.2-3b']), at(8080, ['gemma-2-9b'])],
      base: 'http://127.0.0.1:1234', names: ['qwen2.5-7b-instruct', 'llama-3.2-3b'],
      line: 'found 2 model(s) at http://127.0.0.1:1234 (the port of LM Studio), nothing at http://127.0.0.1:11434; ' +
        'also answering: http://127.0.0.1:8080 (llama.cpp\'s server)' },
    { name: 'a server with models wins over an earlier one without',
      answered: [at(8080, []), at(5000, ['mistral-7b']), at(4891, ['gpt4all-falcon'])],
      base: 'http://127.0.0.1:5000', names: ['mistral-7b'],
      line: 'found 1 model(s) at http://127.0.0.1:5000 (the port of text-generation-webui), nothing at ' +
        'http://127.0.0.1:11434; also answering: http://127.0.0.1:8080 (llama.cpp\'s server), ' +
        'http://127.0.0.1:4891 (GPT4All)' },
    { name: 'only a server without models',
      answered: [at(1337, [])], base: 'http://127.0.0.1:1337', names: [],
      line: 'no models at http://127.0.0.1:1337 (the port of Jan), nothing at http://127.0.0.1:11434' },
    { name: 'two without models: the first',
      answered: [at(8000, []), at(5001, [])], base: 'http://127.0.0.1:8000', names: [],
      line: 'no models at http://127.0.0.1:8000 (the port of vLLM), nothing at http://127.0.0.1:11434; ' +
        'also answering: http://127.0.0.1:5001 (KoboldCpp)' },
    { name: 'one server alone',
      answered: [at(5001, ['koboldcpp/model'])], base: 'http://127.0.0.1:5001', names: ['koboldcpp/model'],
      line: 'found 1 model(s) at http://127.0.0.1:5001 (the port of KoboldCpp), nothing at http://127.0.0.1:11434' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.deepEqual(chooseFound(row.answered, DEFAULT_BASE), { base: row.base, names: row.names, line: row.line });
    });
  }

  it('nothing answered: null', () => {
    assert.equal(chooseFound([], DEFAULT_BASE), null);
  });

  it('the line names the base that was tried', () => {
    assert.ok(chooseFound([at(8080, ['quick-model'])], 'http://127.0.0.1:9').line
      .endsWith('nothing at http://127.0.0.1:9'));
  });
});
