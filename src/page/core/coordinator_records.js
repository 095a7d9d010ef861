// What the worker sends the coordinator and how it reads the answers.

import { Failure } from './texts.js';
import { isTask } from './tasks.js';

export const REGISTER_PATH = '/v1/worker/register';
export const RESULT_PATH = '/v1/worker/result';
export const HEALTH_PATH = '/v1/health';

export function nextTaskPath(token) {
  return '/v1/worker/next?token=' + encodeURIComponent(token);
}

export function earningsPath(token) {
  return '/v1/worker/earnings?token=' + encodeURIComponent(token);
}

export function jsonPost(record) {
  return {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(record),
  };
}

export function registrationRecord(id, capabilities) {
  return { id, standing: 0.8, stake: 150, miner: false, capabilities };
}

// A registration answer: its token and the id to show (the one sent when
// the answer names none). An answer without a string token (an error object,
// say) is a failed registration.
export function readRegistration(body, idSent) {
  const answer = JSON.parse(body);
  if (answer === null || typeof answer !== 'object' || typeof answer.token !== 'string') {
    throw new Error('no token in the registration answer');
  }
  const shownId = typeof answer.id === 'string' && answer.id !== '' ? answer.id : idSent;
  return { token: answer.token, shownId };
}

// A next-task answer: { refused } on status 401, else { task }, null when
// there is none. A server error is a failure.
export function readNextTask(status, body) {
  if (status === 401) return { refused: true, task: null };
  if (status >= 500) throw new Failure('the coordinator answered with status ' + status);
  const answer = JSON.parse(body);
  return { refused: false, task: isTask(answer) ? answer : null };
}

// The earned total of an earnings answer, null when it holds none.
export function readEarnings(body) {
  const answer = JSON.parse(body);
  return answer !== null && typeof answer.earned === 'number' ? answer.earned : null;
}

// The worker count of a health answer.
export function readHealth(body) {
  const health = JSON.parse(body);
  if (health === null) throw new Error('empty health answer');
  return health.workers || 0;
}
