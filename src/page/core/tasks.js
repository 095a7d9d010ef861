// A coordinator task as model requests, and the model's answers as results.

import { dropSlash, imagesUrl } from './endpoints.js';
import { Failure } from './texts.js';

export const ERROR_ANSWER = '__error__';
const MAX_TOKENS = 1024;
const DEFAULT_IMAGE_MODEL = 'gpt-image-1';

const DESCRIBE_IMAGE = 'Describe this image.';
const CLASSIFY_ASK = 'Classify the following.';
const CLASSIFIER_SYSTEM = 'You are a careful classifier on the ORVIK Quiltane network. Reply with EXACTLY one label from the allowed set, lowercase, no punctuation, no explanation.';
const WORKER_SYSTEM = 'You are an expert worker on the ORVIK Quiltane network. Answer accurately and concisely. Return only the answer.';

// A task that fails for a missing setting, before any model call.
export class MissingSetting extends Error {}

// A task whose input no local model is given, before any model call: it is
// no fault of the model or of a setting.
export class UnusableInput extends Failure {}

export const NOT_INLINE_IMAGE = "the task's image is not an inline image";

// An image carried in the task itself, as a base64 data: URL of one of the
// four types every vision server reads. Anything else, an http(s) address
// above all, would have the model server fetch it: a request into the user's
// network on a stranger's behalf. The scheme and the type are matched
// without regard to case, as URLs and media types are; no blank anywhere.
const INLINE_IMAGE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/i;

export function isInlineImage(input) {
  return INLINE_IMAGE.test(input);
}

export function isTask(answer) {
  return answer !== null && answer !== undefined && Boolean(answer.taskId);
}

// A task field as text: the empty text when it is missing or empty.
export function taskText(value) {
  return value === undefined || value === null || value === '' ? '' : String(value);
}

function replyKey(reply) {
  return reply.toLowerCase().replace(/[^a-z0-9_-]/g, '');
}

// Exact match first, then a label inside the reply, else the first label.
export function chooseLabel(labels, reply) {
  const key = replyKey(reply);
  const lower = labels.map((label) => String(label).toLowerCase());
  let index = lower.indexOf(key);
  if (index < 0) index = lower.findIndex((label) => key.includes(label));
  if (index < 0) index = 0;
  return String(labels[index]);
}

// What a task asks of the local models, from the settings snapshot:
// { kind: 'chat', base, model, messages, labels } (labels null but for a
// classification) or { kind: 'image', endpoint, model, prompt, key }. Throws
// MissingSetting when the setting the task needs is empty, UnusableInput
// when an image task's image is not inline.
export function taskPlan(task, settings) {
  const ask = taskText(task.ask);
  const input = taskText(task.input);
  const base = settings.base;

  if (task.modality === 'image') {
    if (!settings.vision) throw new MissingSetting('no vision model');
    if (!isInlineImage(input)) throw new UnusableInput(NOT_INLINE_IMAGE);
    const messages = [{
      role: 'user',
      content: [
        { type: 'text', text: ask || DESCRIBE_IMAGE },
        { type: 'image_url', image_url: { url: input } },
      ],
    }];
    return { kind: 'chat', base, model: settings.vision, messages, labels: null };
  }

  if (task.modality === 'image-gen') {
    if (!settings.imgBase) throw new MissingSetting('no image endpoint');
    return { kind: 'image', endpoint: settings.imgBase, model: settings.imgModel, prompt: ask, key: settings.imgKey };
  }

  if (!settings.model) throw new MissingSetting('no text model');
  const inputBlock = input ? '\n\nInput:\n' + input : '';
  const labels = Array.isArray(task.labels) && task.labels.length > 0 ? task.labels : null;
  if (!labels) {
    const messages = [
      { role: 'system', content: WORKER_SYSTEM },
      { role: 'user', content: ask + inputBlock },
    ];
    return { kind: 'chat', base, model: settings.model, messages, labels: null };
  }
  const labelsLine = '\nAllowed labels: ' + labels.join(', ') + '.';
  const messages = [
    { role: 'system', content: CLASSIFIER_SYSTEM },
    { role: 'user', content: (ask || CLASSIFY_ASK) + labelsLine + inputBlock },
  ];
  return { kind: 'chat', base, model: settings.model, messages, labels };
}

// The local_http request of a chat.
export function chatRequest(base, model, messages, maxTokens = MAX_TOKENS) {
  return {
    method: 'POST',
    url: dropSlash(base) + '/v1/chat/completions',
    body: JSON.stringify({ model, max_tokens: maxTokens, messages }),
  };
}

// The worker's own check that a model answers: a one-token chat.
export const PROBE_MESSAGES = [{ role: 'user', content: 'Reply with one word.' }];

// Whether a failed task counts against the text model: a text task whose
// model call failed, or that came while no text model was set.
export function textTask(task) {
  return task.modality !== 'image' && task.modality !== 'image-gen';
}

// The text of a chat answer (parsed JSON), trimmed; empty when it has none.
export function readChat(answer) {
  const choice = answer.choices && answer.choices[0];
  const content = choice && choice.message ? choice.message.content : undefined;
  if (content === undefined || content === null || content === '') return '';
  if (typeof content !== 'string') throw new TypeError('the model answer is not text');
  return content.trim();
}

// The local_http request of an image creation.
export function imageRequest(endpoint, model, prompt, key) {
  return {
    method: 'POST',
    url: imagesUrl(endpoint),
    body: JSON.stringify({
      model: model || DEFAULT_IMAGE_MODEL,
      prompt,
      n: 1,
      size: '1024x1024',
      response_format: 'b64_json',
    }),
    auth: 'Bearer ' + (key || 'none'),
  };
}

// The image of an image answer (parsed JSON), as a data: URL or the server's URL.
export function readImage(answer) {
  const first = answer.data && answer.data[0];
  if (first && typeof first.b64_json === 'string' && first.b64_json !== '') {
    return 'data:image/png;base64,' + first.b64_json;
  }
  if (first && typeof first.url === 'string' && first.url !== '') return first.url;
  throw new Error('no image');
}
