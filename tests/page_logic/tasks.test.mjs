// A coordinator task as the request to the local model server, and the
// model's reply as the answer: the exact request each kind of task makes,
// the settings each needs, the label a classification picks, and what a chat
// or image answer gives.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { settingsFrom } from '../../src/page/core/settings.js';
import {
  ERROR_ANSWER, MissingSetting, UnusableInput, chatRequest, chooseLabel, imageRequest, isTask, readChat, readImage, taskPlan,
  taskText,
} from '../../src/page/core/tasks.js';

const BASE = 'http://127.0.0.1:11434';
const WORKER_SYSTEM = 'You are an expert worker on the ORVIK Quiltane network. Answer accurately and concisely. Return only the answer.';
const CLASSIFIER_SYSTEM = 'You are a careful classifier on the ORVIK Quiltane network. Reply with EXACTLY one label from the allowed set, lowercase, no punctuation, no explanation.';

// The settings snapshot from the form's fields: a text model chosen, a vision
// model and an image endpoint set, unless `fields` says otherwise.
function settings(fields = {}) {
  return settingsFrom({
    'e-id': '', 'e-base': BASE, 'e-model': 'llama3.2:latest', 'e-vision': 'llava:7b',
    'e-imgbase': BASE + '/v1', 'e-imgmodel': '', 'e-imgkey': '',
    'e-autorun': false, 'e-onbattery': true, 'e-inuse': false, 'e-idlemin': '3',
    ...fields,
  });
}

// The local_http request a task makes, as the worker sends it.
function requestOf(task, snapshot = settings()) {
  const plan = taskPlan(task, snapshot);
  return plan.kind === 'image'
    ? imageRequest(plan.endpoint, plan.model, plan.prompt, plan.key)
    : chatRequest(plan.base, plan.model, plan.messages);
}

describe('each kind of task makes exactly this request', () => {
  const chat = (model, messages) => ({
    method: 'POST', url: BASE + '/v1/chat/completions', body: JSON.stringify({ model, max_tokens: 1024, messages }),
  });
  const rows = [
    { name: 'free text', task: { taskId: 1, modality: 'text', ask: 'What is 2+2?', input: 'two and two' },
      request: chat('llama3.2:latest', [{ role: 'system', content: WORKER_SYSTEM },
        { role: 'user', content: 'What is 2+2?\n\nInput:\ntwo and two' }]) },
    { name: 'free text, no ask', task: { taskId: 2, modality: 'text', input: 'café "quoted"' },
      request: chat('llama3.2:latest', [{ role: 'system', content: WORKER_SYSTEM },
        { role: 'user', content: '\n\nInput:\ncafé "quoted"' }]) },
    { name: 'free text, no input, empty labels', task: { taskId: 3, ask: 'Say hi', input: '', labels: [] },
      request: chat('llama3.2:latest', [{ role: 'system', content: WORKER_SYSTEM }, { role: 'user', content: 'Say hi' }]) },
    { name: 'classification',
      task: { taskId: 4, modality: 'text', ask: 'Is it spam?', input: 'Win money', labels: ['spam', 'ham'] },
      request: chat('llama3.2:latest', [{ role: 'system', content: CLASSIFIER_SYSTEM },
        { role: 'user', content: 'Is it spam?\nAllowed labels: spam, ham.\n\nInput:\nWin money' }]) },
    { name: 'classification, no ask', task: { taskId: 5, input: 'Win money', labels: ['spam', 'ham'] },
      request: chat('llama3.2:latest', [{ role: 'system', content: CLASSIFIER_SYSTEM },
        { role: 'user', content: 'Classify the following.\nAllowed labels: spam, ham.\n\nInput:\nWin money' }]) },
    { name: 'classification, no input', task: { taskId: 6, ask: 'Is it spam?', labels: ['spam', 'ham', 'not sure'] },
      request: chat('llama3.2:latest', [{ role: 'system', content: CLASSIFIER_SYSTEM },
        { role: 'user', content: 'Is it spam?\nAllowed labels: spam, ham, not sure.' }]) },
    { name: 'classification, neither', task: { taskId: 7, ask: '', labels: ['a', 'b'] },
      request: chat('llama3.2:latest', [{ role: 'system', content: CLASSIFIER_SYSTEM },
        { role: 'user', content: 'Classify the following.\nAllowed labels: a, b.' }]) },
    { name: 'image',
      task: { taskId: 8, modality: 'image', ask: 'What animal?', input: 'data:image/png;base64,iVBORw0KGgo=' },
      request: chat('llava:7b', [{ role: 'user', content: [{ type: 'text', text: 'What animal?' },
        { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } }] }]) },
    { name: 'image, no ask, vision model with blanks', fields: { 'e-vision': '  llava:13b \t' },
      task: { taskId: 9, modality: 'image', input: 'data:image/jpeg;base64,/9j/4AAQ' },
      request: chat('llava:13b', [{ role: 'user', content: [{ type: 'text', text: 'Describe this image.' },
        { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,/9j/4AAQ' } }] }]) },
    { name: 'image creation, blank model and key', task: { taskId: 10, modality: 'image-gen', ask: 'a red square' },
      request: { method: 'POST', url: BASE + '/v1/images/generations',
        body: '{"model":"gpt-image-1","prompt":"a red square","n":1,"size":"1024x1024","response_format":"b64_json"}',
        auth: 'Bearer none' } },
    { name: 'image creation, model and key with blanks',
      fields: { 'e-imgbase': ' ' + BASE + '/v1/ ', 'e-imgmodel': ' sd-turbo ', 'e-imgkey': '  sk-test-123 ' },
      task: { taskId: 11, modality: 'image-gen', ask: 'a cat' },
      request: { method: 'POST', url: BASE + '/v1/images/generations',
        body: '{"model":"sd-turbo","prompt":"a cat","n":1,"size":"1024x1024","response_format":"b64_json"}',
        auth: 'Bearer sk-test-123' } },
    { name: 'image creation, no ask', fields: { 'e-imgbase': BASE }, task: { taskId: 12, modality: 'image-gen' },
      request: { method: 'POST', url: BASE + '/images/generations',
        body: '{"model":"gpt-image-1","prompt":"","n":1,"size":"1024x1024","response_format":"b64_json"}',
        auth: 'Bearer none' } },
    { name: 'a chat endpoint with blanks and a slash', fields: { 'e-base': ' ' + BASE + '/ ' }, task: { taskId: 13, ask: 'hi' },
      request: chat('llama3.2:latest', [{ role: 'system', content: WORKER_SYSTEM }, { role: 'user', content: 'hi' }]) },
    { name: 'numbers in a task are text', task: { taskId: 14, ask: 42, input: 0 },
      request: chat('llama3.2:latest', [{ role: 'system', content: WORKER_SYSTEM },
        { role: 'user', content: '42\n\nInput:\n0' }]) },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.deepEqual(requestOf(row.task, settings(row.fields)), row.request);
    });
  }
});

// Only 'image' and 'image-gen', exactly, leave the text path.
describe('only the exact modalities leave the text path', () => {
  for (const modality of [undefined, null, '', 'text', 'Image', 'IMAGE-GEN', 'image ', 'audio', 7]) {
    it(JSON.stringify(modality) ?? 'undefined', () => {
      const plan = taskPlan({ taskId: 1, modality, ask: 'hi', input: 'data:image/png;base64,AAAA' }, settings());
      assert.equal(plan.kind, 'chat');
      assert.equal(plan.model, 'llama3.2:latest');
      assert.equal(plan.messages[0].role, 'system');
      assert.equal(plan.messages[1].content, 'hi\n\nInput:\ndata:image/png;base64,AAAA');
    });
  }
  it('a task record without the field', () => {
    assert.equal(taskPlan({ taskId: 1, ask: 'hi' }, settings()).model, 'llama3.2:latest');
  });
});

// A missing setting fails the task before any model call, with a text of its own.
describe('a task needs its setting', () => {
  const rows = [
    { name: 'an image task without a vision model', fields: { 'e-vision': ' ' },
      task: { taskId: 1, modality: 'image', input: 'data:image/png;base64,AAAA' }, error: 'Error: no vision model' },
    { name: 'image creation without an endpoint', fields: { 'e-imgbase': '  ' },
      task: { taskId: 2, modality: 'image-gen', ask: 'p' }, error: 'Error: no image endpoint' },
    { name: 'free text without a text model', fields: { 'e-model': '' },
      task: { taskId: 3, modality: 'text', ask: 'q' }, error: 'Error: no text model' },
    { name: 'a classification without a text model', fields: { 'e-model': '' },
      task: { taskId: 4, ask: 'q', labels: ['a', 'b'] }, error: 'Error: no text model' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.throws(() => taskPlan(row.task, settings(row.fields)), (err) => {
        assert.ok(err instanceof MissingSetting);
        assert.equal(String(err), row.error);
        return true;
      });
    });
  }

  it('the vision model still serves image tasks without a text model', () => {
    const plan = taskPlan({ taskId: 5, modality: 'image', input: 'data:image/gif;base64,R0lG' }, settings({ 'e-model': '' }));
    assert.equal(plan.model, 'llava:7b');
  });

  it('the plan keeps the settings it was made with', () => {
    const snapshot = settings();
    const plan = taskPlan({ taskId: 6, modality: 'image', input: 'data:image/gif;base64,R0lG' }, snapshot);
    snapshot.vision = '';
    snapshot.base = 'http://127.0.0.1:1';
    assert.deepEqual([plan.model, plan.base], ['llava:7b', BASE]);
  });
});

// The image reaches the vision model only inside the task: an address would
// have the model server fetch it, wherever it points.
describe('an image task takes an inline image only', () => {
  const refused = [
    ['http:', 'http://192.168.1.1/router.png'],
    ['https:', 'https://example.com/cat.jpg'],
    ['file:', 'file:///etc/passwd'],
    ['javascript:', 'javascript:alert(1)'],
    ['a data URL of another type', 'data:text/html;base64,PGgxPg=='],
    ['an SVG data URL', 'data:image/svg+xml;base64,PHN2Zz4='],
    ['a data URL not in base64', 'data:image/png,AAAA'],
    ['a data URL with nothing in it', 'data:image/png;base64,'],
    ['a data URL with a blank in it', 'data:image/png;base64,AA AA'],
    ['a data URL after a blank', ' data:image/png;base64,AAAA'],
    ['a data URL with a line after it', 'data:image/png;base64,AAAA\nhttp://127.0.0.1/'],
    ['no input', undefined],
  ];
  for (const [name, input] of refused) {
    it('refuses ' + name, () => {
      assert.throws(() => taskPlan({ taskId: 1, modality: 'image', input }, settings()), (err) => {
        assert.ok(err instanceof UnusableInput);
        assert.equal(String(err), "the task's image is not an inline image");
        return true;
      });
    });
  }
  const taken = [
    'data:image/png;base64,iVBORw0KGgo=', 'data:image/jpeg;base64,/9j/4AAQ', 'data:image/gif;base64,R0lGODlh',
    'data:image/webp;base64,UklGRg==', 'DATA:Image/PNG;BASE64,iVBO',
  ];
  for (const input of taken) {
    it('takes ' + input, () => {
      const plan = taskPlan({ taskId: 2, modality: 'image', input }, settings());
      assert.deepEqual(plan.messages[0].content[1], { type: 'image_url', image_url: { url: input } });
    });
  }
  it('a missing vision model is named first', () => {
    assert.throws(() => taskPlan({ taskId: 3, modality: 'image', input: 'http://x/' }, settings({ 'e-vision': '' })),
      MissingSetting);
  });
});

// Exact match first, then a label inside the reply, else the first label.
describe('chooseLabel', () => {
  const rows = [
    { labels: ['positive', 'negative'], reply: 'Negative.', label: 'negative' },
    { labels: ['positive', 'negative'], reply: 'I think it is positive', label: 'positive' },
    { labels: ['positive', 'negative'], reply: 'Label: NEGATIVE', label: 'negative' },
    { labels: ['positive', 'negative'], reply: 'neutral', label: 'positive' },
    { labels: ['positive', 'negative'], reply: '', label: 'positive' },
    { labels: ['positive', 'negative'], reply: '  \n ', label: 'positive' },
    { labels: ['cat', 'category'], reply: 'category', label: 'category' },
    { labels: ['dog', 'cat'], reply: 'cat dog', label: 'dog' },
    { labels: ['Spam', 'Ham'], reply: 'spam', label: 'Spam' },
    { labels: ['Spam', 'Ham'], reply: 'HAM!', label: 'Ham' },
    { labels: ['not spam', 'spam'], reply: 'not spam', label: 'spam' },
    { labels: ['not spam', 'ham'], reply: 'not spam', label: 'not spam' },
    { labels: ['ham', 'not spam'], reply: 'not spam', label: 'ham' },
    { labels: ['sci-fi', 'non_fiction'], reply: 'Non_Fiction', label: 'non_fiction' },
    { labels: ['class 1', 'class_2'], reply: 'class 2', label: 'class 1' },
    { labels: [1, 2], reply: '2', label: '2' },
  ];
  for (const row of rows) {
    it(JSON.stringify(row.labels) + ' reply ' + JSON.stringify(row.reply), () => {
      assert.equal(chooseLabel(row.labels, row.reply), row.label);
    });
  }
});

describe('readChat', () => {
  const rows = [
    { name: 'content with blanks and line breaks',
      answer: { choices: [{ message: { role: 'assistant', content: ' \n\t Paris\nFrance \r\n ' } }] },
      text: 'Paris\nFrance' },
    { name: 'empty choices', answer: { choices: [] }, text: '' },
    { name: 'no choices', answer: { id: 'x' }, text: '' },
    { name: 'null content', answer: { choices: [{ message: { role: 'assistant', content: null } }] }, text: '' },
    { name: 'empty content', answer: { choices: [{ message: { content: '' } }] }, text: '' },
    { name: 'no message', answer: { choices: [{ text: 'legacy' }] }, text: '' },
    { name: 'the failure marker as the answer, as it is', answer: { choices: [{ message: { content: '__error__' } }] },
      text: ERROR_ANSWER },
    { name: 'content as a list of pieces', answer: { choices: [{ message: { content: [{ type: 'text', text: 'hi' }] } }] },
      error: { name: 'TypeError', message: 'the model answer is not text' } },
    { name: 'an answer of null', answer: null, error: TypeError },
  ];
  for (const row of rows) {
    it(row.name, () => {
      if (row.error) assert.throws(() => readChat(row.answer), row.error);
      else assert.equal(readChat(row.answer), row.text);
    });
  }
});

describe('readImage', () => {
  const rows = [
    { name: 'b64_json', data: [{ b64_json: 'iVBORw0KGgoAAAANSUhEUg==' }],
      image: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==' },
    { name: 'url only', data: [{ url: 'http://127.0.0.1:9/i.png' }], image: 'http://127.0.0.1:9/i.png' },
    { name: 'both: the data', data: [{ b64_json: 'QUJD', url: 'http://127.0.0.1:9/i.png' }],
      image: 'data:image/png;base64,QUJD' },
    { name: 'empty b64_json, url', data: [{ b64_json: '', url: 'http://127.0.0.1:9/j.png' }],
      image: 'http://127.0.0.1:9/j.png' },
    { name: 'only the first entry counts', data: [{}, { b64_json: 'QUJD' }], error: 'Error: no image' },
    { name: 'an empty url', data: [{ url: '' }], error: 'Error: no image' },
    { name: 'empty data', data: [], error: 'Error: no image' },
    { name: 'no data', data: undefined, error: 'Error: no image' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const answer = row.data === undefined ? {} : { data: row.data };
      if (row.error) assert.throws(() => readImage(answer), (err) => String(err) === row.error);
      else assert.equal(readImage(answer), row.image);
    });
  }
});

describe('what counts as a task', () => {
  const rows = [
    { name: 'null', answer: null, task: false },
    { name: '{}', answer: {}, task: false },
    { name: 'taskId ""', answer: { taskId: '' }, task: false },
    { name: 'taskId 0', answer: { taskId: 0 }, task: false },
    { name: 'taskId 7', answer: { taskId: 7 }, task: true },
    { name: 'taskId "7"', answer: { taskId: '7' }, task: true },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(isTask(row.answer), row.task);
    });
  }

  it('a missing or empty field is the empty text, anything else its text', () => {
    assert.deepEqual([undefined, null, '', 0, 'x', false].map(taskText), ['', '', '', '0', 'x', 'false']);
  });
});
