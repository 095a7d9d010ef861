// What the worker sends the coordinator and how it reads the answers.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  REGISTER_PATH, RESULT_PATH, earningsPath, jsonPost, nextTaskPath, readEarnings, readHealth, readNextTask,
  readRegistration, registrationRecord,
} from '../../src/page/core/coordinator_records.js';
import { Failure } from '../../src/page/core/texts.js';

describe('the registration', () => {
  it('is posted as JSON with the fixed standing, stake and miner fields', () => {
    assert.equal(REGISTER_PATH, '/v1/worker/register');
    assert.deepEqual(jsonPost(registrationRecord('carol', ['text', 'image', 'image-gen'])), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"id":"carol","standing":0.8,"stake":150,"miner":false,"capabilities":["text","image","image-gen"]}',
    });
  });

  // The answer decides the token; one without "id" shows the id that was sent.
  const rows = [
    { name: 'another id', body: '{"token":"tk-a","id":"someone-else"}', token: 'tk-a', shown: 'someone-else' },
    { name: 'no id', body: '{"token":"tk-b"}', token: 'tk-b', shown: 'dave' },
    { name: 'empty id', body: '{"token":"tk-c","id":""}', token: 'tk-c', shown: 'dave' },
    { name: 'an id that is not text', body: '{"token":"tk-d","id":5}', token: 'tk-d', shown: 'dave' },
    { name: 'a token with reserved characters, as it is', body: '{"token":"a+b c&d=e/f?é#","id":"dave"}',
      token: 'a+b c&d=e/f?é#', shown: 'dave' },
    { name: 'no token', body: '{"id":"dave"}', error: 'no token in the registration answer' },
    { name: 'a numeric token', body: '{"token":5,"id":"dave"}', error: 'no token in the registration answer' },
    { name: 'an error object', body: '{"error":"down for maintenance"}', error: 'no token in the registration answer' },
    { name: 'null', body: 'null', error: 'no token in the registration answer' },
    { name: 'a string', body: '"tk"', error: 'no token in the registration answer' },
    { name: 'an HTML error page', body: '<html><body>Bad gateway</body></html>', error: SyntaxError },
    { name: 'an empty body', body: '', error: SyntaxError },
  ];
  for (const row of rows) {
    it('answer: ' + row.name, () => {
      if (row.error === undefined) {
        assert.deepEqual(readRegistration(row.body, 'dave'), { token: row.token, shownId: row.shown });
      } else if (typeof row.error === 'string') {
        assert.throws(() => readRegistration(row.body, 'dave'), { message: row.error });
      } else {
        assert.throws(() => readRegistration(row.body, 'dave'), row.error);
      }
    });
  }
});

describe('the next task', () => {
  it('is asked for with the token URL-encoded', () => {
    assert.equal(nextTaskPath('a+b c&d=e/f?é#'), '/v1/worker/next?token=a%2Bb%20c%26d%3De%2Ff%3F%C3%A9%23');
  });

  const rows = [
    { name: 'a task', status: 200, body: '{"taskId":"7","ask":"string seven"}',
      read: { refused: false, task: { taskId: '7', ask: 'string seven' } } },
    { name: 'a numeric id keeps its type', status: 200, body: '{"taskId":7,"ask":"seven"}',
      read: { refused: false, task: { taskId: 7, ask: 'seven' } } },
    { name: 'null: no task', status: 200, body: 'null', read: { refused: false, task: null } },
    { name: '{}: no task', status: 200, body: '{}', read: { refused: false, task: null } },
    { name: 'taskId "": no task', status: 200, body: '{"taskId":""}', read: { refused: false, task: null } },
    { name: 'taskId 0: no task', status: 200, body: '{"taskId":0}', read: { refused: false, task: null } },
    { name: '401: refused, the body never read', status: 401, body: '<html><body>Unauthorized</body></html>',
      read: { refused: true, task: null } },
    { name: 'a client error status with a task is read', status: 404, body: '{"taskId":"x"}',
      read: { refused: false, task: { taskId: 'x' } } },
    { name: 'an empty body fails', status: 200, body: '', error: SyntaxError },
    { name: 'an HTML page with status 502 fails with the status',
      status: 502, body: '<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>',
      error: 'the coordinator answered with status 502' },
    { name: 'status 500 fails even with a task', status: 500, body: '{"taskId":"x"}',
      error: 'the coordinator answered with status 500' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      if (row.error === undefined) {
        assert.deepEqual(readNextTask(row.status, row.body), row.read);
      } else if (typeof row.error === 'string') {
        assert.throws(() => readNextTask(row.status, row.body), (err) => {
          assert.ok(err instanceof Failure);
          assert.equal(String(err), row.error);
          return true;
        });
      } else {
        assert.throws(() => readNextTask(row.status, row.body), row.error);
      }
    });
  }

  it('the result goes to its own path', () => {
    assert.equal(RESULT_PATH, '/v1/worker/result');
    assert.equal(jsonPost({ token: 't', taskId: 7, answer: 'seven' }).body, '{"token":"t","taskId":7,"answer":"seven"}');
  });
});

describe('readEarnings', () => {
  it('is asked for with the token URL-encoded', () => {
    assert.equal(earningsPath('a b'), '/v1/worker/earnings?token=a%20b');
  });

  const rows = [
    { name: 'a number', body: '{"earned":1234.56789}', earned: 1234.56789 },
    { name: 'zero', body: '{"earned":0}', earned: 0 },
    { name: 'a string', body: '{"earned":"12"}', earned: null },
    { name: 'missing', body: '{}', earned: null },
    { name: 'null', body: 'null', earned: null },
    { name: 'earned null', body: '{"earned":null}', earned: null },
    { name: 'not JSON', body: '<html>oops</html>', error: SyntaxError },
  ];
  for (const row of rows) {
    it(row.name, () => {
      if (row.error) assert.throws(() => readEarnings(row.body), row.error);
      else assert.equal(readEarnings(row.body), row.earned);
    });
  }
});

describe('readHealth', () => {
  const rows = [
    { name: 'workers 0', body: '{"workers":0}', workers: 0 },
    { name: 'workers missing', body: '{}', workers: 0 },
    { name: 'workers null', body: '{"workers":null}', workers: 0 },
    { name: 'workers 1', body: '{"workers":1}', workers: 1 },
    { name: 'workers 12', body: '{"workers":12}', workers: 12 },
    { name: 'JSON null', body: 'null', error: { message: 'empty health answer' } },
    { name: 'not JSON', body: '<!doctype html><p>busy</p>', error: SyntaxError },
  ];
  for (const row of rows) {
    it(row.name, () => {
      if (row.error) assert.throws(() => readHealth(row.body), row.error);
      else assert.equal(readHealth(row.body), row.workers);
    });
  }
});
