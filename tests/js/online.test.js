// The site's data access over the page's own origin.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./page.js');

const SITE = 'https://www.quorvel.com';
const plain = (x) => JSON.parse(JSON.stringify(x));

// A stand-in for fetch that answers from a list and records each request.
function fakeFetch(answers) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, init: plain(init) });
    const next = answers.shift() ?? { status: 200, body: '{}' };
    if (next.fail) throw new TypeError('Failed to fetch');
    return {
      status: next.status,
      ok: next.status >= 200 && next.status < 300,
      text: async () => next.body,
    };
  };
  return { fetch, requests };
}

async function client(answers = []) {
  const f = fakeFetch(answers);
  const env = await loadScripts(['assets/js/api.js'], { fetch: f.fetch, url: `${SITE}/` });
  const API = env.run('API');
  return { env, API, requests: f.requests, call: (...a) => API.request(...a).then(plain) };
}

test('requests go to the own origin with cookies, JSON bodies and the token on writes', async () => {
  const c = await client([
    { status: 200, body: '{"ok":true,"csrf":"tok-1"}' },
    { status: 200, body: '{"ok":true}' },
    { status: 200, body: '{"ok":true,"csrf":"tok-2"}' },
    { status: 200, body: '{}' },
    { status: 200, body: '{}' },
  ]);
  await c.API.get('/api/public/bootstrap');
  await c.API.post('/api/me/calcs', { name: '셈', v: { pay: 1 } });
  await c.API.patch('/api/me/calcs/7', { pinned: true });
  await c.API.del('/api/me/calcs/7');
  await c.API.get('/api/me');
  const [boot, post, patch, del, me] = c.requests;
  assert.equal(boot.url, `${SITE}/api/public/bootstrap`);
  assert.equal(boot.init.method, 'GET');
  assert.equal(boot.init.credentials, 'include');
  assert.equal(boot.init.body, undefined);
  assert.equal(boot.init.headers['X-CSRF-Token'], undefined);
  assert.equal(post.init.method, 'POST');
  assert.equal(post.init.credentials, 'include');
  assert.equal(post.init.headers['Content-Type'], 'application/json');
  assert.deepEqual(JSON.parse(post.init.body), { name: '셈', v: { pay: 1 } });
  assert.equal(post.init.headers['X-CSRF-Token'], 'tok-1');
  assert.equal(patch.init.method, 'PATCH');
  assert.equal(patch.init.headers['X-CSRF-Token'], 'tok-1');
  assert.equal(del.init.method, 'DELETE');
  assert.equal(del.init.headers['X-CSRF-Token'], 'tok-2', 'a csrf text in an answer replaces the token');
  assert.equal(me.init.headers['X-CSRF-Token'], undefined);
  assert.equal(c.API.getCsrf(), 'tok-2');
  c.API.setCsrf('mine');
  assert.equal(c.API.getCsrf(), 'mine');
  c.env.close();
});

test('answers become one result object', async (t) => {
  const cases = [
    { name: 'success', answer: { status: 200, body: '{"ok":true,"user":{"id":"u1"}}' }, want: { ok: true, status: 200, user: { id: 'u1' } } },
    { name: 'HTTP success without ok', answer: { status: 201, body: '{"id":5}' }, want: { ok: true, status: 201, id: 5 } },
    { name: 'no content', answer: { status: 204, body: '' }, want: { ok: true, status: 204 } },
    { name: 'own ok false', answer: { status: 200, body: '{"ok":false,"code":"SAVED_LIMIT","message":"가득 참"}' }, want: { ok: false, status: 200, code: 'SAVED_LIMIT', message: '가득 참' } },
    { name: 'own ok true on an error status', answer: { status: 500, body: '{"ok":true}' }, want: { ok: true, status: 500 } },
    { name: 'error status with a message', answer: { status: 500, body: '{"message":"서버 오류"}' }, want: { ok: false, status: 500, code: 'BAD_RESPONSE', message: '서버 오류' } },
    { name: 'error status without a body', answer: { status: 502, body: '' }, want: { ok: false, status: 502, code: 'BAD_RESPONSE', message: '일시적인 오류가 발생했습니다. 잠시 후 다시 시도해 주세요.' } },
    { name: 'a status of its own', answer: { status: 200, body: '{"ok":true,"status":"queued"}' }, want: { ok: true, status: 200, serverStatus: 'queued' } },
    { name: 'not an object', answer: { status: 200, body: '[1,2]' }, want: { ok: true, status: 200, data: [1, 2] } },
    { name: 'not JSON', answer: { status: 200, body: '<html>' }, want: { ok: false, status: 200, code: 'BAD_RESPONSE', message: '서버 응답을 읽지 못했습니다. 잠시 후 다시 시도해 주세요.' } },
    { name: 'no connection', answer: { fail: true }, want: { ok: false, status: 0, code: 'NETWORK', message: '서버에 연결하지 못했습니다. 인터넷 연결을 확인한 뒤 다시 시도해 주세요.' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const cl = await client([c.answer]);
      assert.deepEqual(await cl.call('GET', '/api/x'), c.want);
      cl.env.close();
    });
  }
});

test('a 401 calls onUnauthorized with the answer', async () => {
  const c = await client([{ status: 401, body: '{"code":"LOGIN_REQUIRED","message":"로그인해 주세요"}' }, { status: 200, body: '{}' }]);
  const seen = [];
  c.API.onUnauthorized = (res) => seen.push(plain(res));
  const res = await c.call('GET', '/api/me');
  assert.equal(res.code, 'LOGIN_REQUIRED');
  await c.call('GET', '/api/me');
  assert.deepEqual(seen, [{ ok: false, status: 401, code: 'LOGIN_REQUIRED', message: '로그인해 주세요' }]);
  c.env.close();
});

test('addresses of another origin are refused without a request', async () => {
  const c = await client();
  c.API.setCsrf('secret');
  for (const path of ['https://evil.example/api/me', '//evil.example/api/me', 'http://www.quorvel.com/api/me']) {
    const res = await c.call('POST', path, {});
    assert.equal(res.ok, false, path);
    assert.equal(res.status, 0);
    assert.equal(res.code, 'BAD_REQUEST');
  }
  assert.equal(c.requests.length, 0);
  c.env.close();
});
