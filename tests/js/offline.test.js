// The offline responder: its start from the host's files, the rules of the local store,
// its writes through the host and the answers it gives for everything else.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts, fakeHost, settle, store } = require('./page.js');

const MSG_OFFLINE = '오프라인에서는 쓸 수 없는 기능입니다. 인터넷에 연결되면 다시 시도해 주세요.';
const MSG_STORE = '이 PC 저장소를 읽거나 쓰지 못했습니다.';
const TODAY = '2025-03-09';

const plain = (x) => (x === undefined ? undefined : JSON.parse(JSON.stringify(x)));

async function responder(hostOptions = {}) {
  const host = fakeHost(hostOptions);
  const env = await loadScripts(['desktop/api-offline.js'], { host });
  const api = (method, path, body) => env.run('API').request(method, path, body).then(plain);
  return { host, env, api, saves: () => host.calls.filter((c) => c.name === 'save_local') };
}

const calc = (id, extra = {}) => ({
  id, calcId: 'salary', name: `셈 ${id}`, folder: '', v: { pay: 3000000 }, memo: '', created: '2025-01-01',
  updated: '2025-01-01', pinned: false, inFlow: false, alert: { on: false, days: 0 }, share: null, hist: [],
  tags: [], uploaded: false, ...extra,
});

test('ready takes the host files by their rules', async (t) => {
  const good = store([calc('L2'), calc('L1')], { extra: { kept: true } });
  const cases = [
    { name: 'a good store', local: good, saved: ['L2', 'L1'], next: 'L3' },
    { name: 'no file', local: null, saved: [], next: 'L1' },
    { name: 'an empty text', local: '', saved: [], next: 'L1' },
    { name: 'another version', local: JSON.stringify({ version: 2, seq: 4, saved: [calc('L4')] }), saved: [], next: 'L1' },
    { name: 'saved not an array', local: JSON.stringify({ version: 1, seq: 4, saved: {} }), saved: [], next: 'L1' },
    { name: 'a refused read', local: good, refuse: (n) => n === 'load_local', saved: [], next: 'L1' },
    { name: 'seq behind the ids', local: JSON.stringify({ version: 1, seq: 1, saved: [calc('L7')], trash: [calc('L9')] }), saved: ['L7'], next: 'L10' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await responder({ local: c.local, refuse: c.refuse });
      const me = await r.api('GET', '/api/me');
      assert.equal(me.ok, true);
      assert.equal(me.user.id, 'local');
      assert.equal(me.user.nick, '이 PC');
      assert.deepEqual(me.user.saved.map((s) => s.id), c.saved);
      const saved = await r.api('POST', '/api/me/calcs', { calcId: 'bmi', name: '새 셈' });
      assert.equal(saved.item.id, c.next);
      const doc = JSON.parse(r.saves().at(-1).args.data);
      assert.equal(doc.version, 1);
      assert.deepEqual(doc.saved.map((s) => s.id), [c.next, ...c.saved]);
      if (c.name === 'a good store') assert.deepEqual(doc.extra, { kept: true });
      r.env.close();
    });
  }
});

test('a text that does not parse fails every call and writes nothing', async (t) => {
  const cases = [
    { name: 'store', local: '{"version":1,', snapshot: null },
    { name: 'snapshot', local: store([calc('L1')]), snapshot: '{oops' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await responder({ local: c.local, snapshot: c.snapshot });
      const failed = { ok: false, status: 0, code: 'OFFLINE', message: MSG_STORE };
      assert.deepEqual(await r.api('GET', '/api/me'), failed);
      assert.deepEqual(await r.api('POST', '/api/me/calcs', { name: '셈' }), failed);
      assert.deepEqual(await r.api('GET', '/api/public/bootstrap'), failed);
      assert.equal(r.saves().length, 0);
      r.env.close();
    });
  }
});

test('ready asks for both files side by side and every call waits for it', async () => {
  const pending = [];
  const host = fakeHost({ local: store([calc('L1')]), delay: (name) => new Promise((go) => pending.push({ name, go })) });
  const env = await loadScripts(['desktop/api-offline.js'], { host });
  await settle();
  assert.deepEqual(host.calls.map((c) => c.name).sort(), ['get_snapshot', 'load_local']);
  let answer = null;
  env.run('API').get('/api/me').then((a) => { answer = plain(a); });
  await settle();
  assert.equal(answer, null, 'answered before the files were read');
  pending.find((p) => p.name === 'get_snapshot').go();
  await settle();
  assert.equal(answer, null, 'answered before the store was read');
  pending.find((p) => p.name === 'load_local').go();
  await settle();
  assert.deepEqual(answer.user.saved.map((s) => s.id), ['L1']);
  env.close();
});

test('a new saved calculation is cleaned and filled in', async (t) => {
  const cases = [
    { name: 'white space in the name', body: { name: '  월급 \n\t 계산  ' }, want: { name: '월급 계산' } },
    {
      name: 'defaults', body: { name: '셈' },
      want: {
        calcId: '', folder: '', v: {}, memo: '', created: TODAY, updated: TODAY, pinned: false, inFlow: false,
        alert: { on: false, days: 0 }, share: null, hist: [], tags: [], uploaded: false,
      },
    },
    {
      name: 'given values', body: { name: '셈', calcId: 'salary', v: { pay: 1 }, inFlow: true, alert: { on: true, days: 3 }, pinned: true },
      want: { calcId: 'salary', v: { pay: 1 }, inFlow: true, alert: { on: true, days: 3 }, pinned: false },
    },
    { name: 'inputs that are no object', body: { name: '셈', v: [1, 2] }, want: { v: {} } },
    { name: 'a long folder', body: { name: '셈', folder: '  가나다라마바사아자차카타  ' }, want: { folder: '가나다라마바사아자차' } },
    // Cleaned, then cut, and nothing more: a blank at the cut stays.
    { name: 'a folder cut after a blank', body: { name: '셈', folder: '가나다라마바사아자 차카' }, want: { folder: '가나다라마바사아자 ' } },
    { name: 'a memo cut after a blank', body: { name: '셈', memo: `${'메'.repeat(199)}   모` }, want: { memo: `${'메'.repeat(199)} ` } },
    { name: 'a folder cut inside a surrogate pair', body: { name: '셈', folder: 'a😀😀😀😀😀' }, want: { folder: 'a😀😀😀😀' } },
    { name: 'a long memo', body: { name: '셈', memo: `${'메'.repeat(150)}\n\n${'모'.repeat(100)}` }, want: { memo: `${'메'.repeat(150)} ${'모'.repeat(49)}` } },
    {
      name: 'tags', body: { name: '셈', tags: [' 월급 ', '', 'abcdefghijklmnopq', '월급', 1, 't3', 't4', 't5', 't6', 't7', 't8', 't9'] },
      want: { tags: ['월급', 'abcdefghijkl', 't3', 't4', 't5', 't6', 't7', 't8'] },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await responder();
      const res = await r.api('POST', '/api/me/calcs', c.body);
      assert.equal(res.ok, true, res.message);
      assert.equal(res.status, 200);
      for (const [k, v] of Object.entries(c.want)) assert.deepEqual(res.item[k], v, k);
      assert.deepEqual(JSON.parse(r.saves()[0].args.data).saved[0], res.item);
      r.env.close();
    });
  }
});

// The host refuses a text holding a lone surrogate (it has no UTF-8 form), as here.
const refusesLoneSurrogates = (name, args) => name === 'save_local' && /\\ud[89a-f][0-9a-f]{2}/i.test(args.data);

test('lone surrogates become U+FFFD before a text is kept, so every save goes through', async (t) => {
  const cases = [
    {
      name: 'a new calculation',
      call: ['POST', '/api/me/calcs', {
        name: '이름\ud83d', calcId: 'sal\udc00ary', folder: '\udc00폴더', memo: '메모\ud800끝',
        v: { pay: '3\ud800', '\udbffkey': ['a\udfff', { deep: '\ud83d' }], ok: '😀' }, tags: ['태그\ud83d'],
      }],
      want: {
        name: '이름\ufffd', calcId: 'sal\ufffdary', folder: '\ufffd폴더', memo: '메모\ufffd끝',
        v: { pay: '3\ufffd', '\ufffdkey': ['a\ufffd', { deep: '\ufffd' }], ok: '😀' }, tags: ['태그\ufffd'],
      },
    },
    {
      name: 'a change',
      call: ['PATCH', '/api/me/calcs/L1', { name: '새\udc00', folder: 'f\ud800', memo: '\ud83d' }],
      want: { name: '새\ufffd', folder: 'f\ufffd', memo: '\ufffd' },
    },
    {
      name: 'an overwrite',
      call: ['PUT', '/api/me/calcs/L1', { v: { x: '\ud83d\ud83d😀' }, note: '고침\udc00' }],
      want: { v: { x: '\ufffd\ufffd😀' } },
      hist: '고침\ufffd',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await responder({ local: store([calc('L1')]), refuse: refusesLoneSurrogates });
      const res = await r.api(...c.call);
      assert.equal(res.ok, true, res.message);
      const doc = JSON.parse(r.host.files.local);
      for (const [k, v] of Object.entries(c.want)) assert.deepEqual(doc.saved[0][k], v, k);
      if (c.hist) assert.equal(doc.saved[0].hist[0].note, c.hist);
      assert.deepEqual(res.item, doc.saved[0]);
      // And the next save of the session goes through too.
      assert.equal((await r.api('POST', '/api/me/calcs', { name: '다음' })).ok, true);
      r.env.close();
    });
  }
  await t.test('a stored document that holds one', async () => {
    const local = JSON.stringify({ version: 1, seq: 1, saved: [calc('L1', { name: '셈\ud83d', v: { '\udc00': 1 } })], trash: [], acts: [] });
    const r = await responder({ local, refuse: refusesLoneSurrogates });
    assert.equal((await r.api('PATCH', '/api/me/calcs/L1', { pinned: true })).ok, true);
    const doc = JSON.parse(r.host.files.local);
    assert.equal(doc.saved[0].name, '셈\ufffd');
    assert.deepEqual(doc.saved[0].v, { '\ufffd': 1 });
    r.env.close();
  });
});

// The whole number the `seq` of a stored text stands for, exactly as written (not the
// double a reader makes of it), rounded up.
function storedSeq(text) {
  const [, whole, fraction = '', exponent = '0'] = /"seq":(\d+)(?:\.(\d+))?(?:[eE]\+?(-?\d+))?/.exec(text);
  const digits = BigInt(whole + fraction);
  const shift = BigInt(exponent) - BigInt(fraction.length);
  if (shift >= 0n) return digits * 10n ** shift;
  const unit = 10n ** -shift;
  return (digits + unit - 1n) / unit;
}

const idNumber = (id) => BigInt(id.slice(1));

test('local numbers are never handed out twice, whatever numbers the store holds', async (t) => {
  const cases = [
    { name: 'seq 2^53', seq: 2 ** 53, saved: [] },
    { name: 'seq 1e21', seq: 1e21, saved: [] },
    { name: 'an id past 2^53', seq: 3, saved: ['L9007199254740993'] },
    { name: 'seq past 2^53, written exactly', raw: '{"version":1,"seq":9007199254740993,"saved":[],"trash":[],"acts":[]}', saved: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const host = fakeHost({ local: c.raw ?? store(c.saved.map((id) => calc(id)), { seq: c.seq }) });
      const taken = new Set(c.saved);
      // Two page sessions, the second one loading what the first one wrote. Between them
      // the saved calculations move into the account, so only `seq` carries the count.
      for (let session = 0; session < 2; session += 1) {
        let last = [...taken].map(idNumber).reduce((a, b) => (a > b ? a : b), storedSeq(host.files.local));
        const env = await loadScripts(['desktop/api-offline.js'], { host });
        for (let i = 0; i < 3; i += 1) {
          const res = plain(await env.run('API').post('/api/me/calcs', { name: `셈 ${session}-${i}` }));
          assert.equal(res.ok, true, res.message);
          assert.match(res.item.id, /^L\d+$/);
          assert.ok(!taken.has(res.item.id), `${res.item.id} was handed out again`);
          taken.add(res.item.id);
          // Above every number the store and its ids stood for, and growing.
          assert.ok(idNumber(res.item.id) > last, `${res.item.id} is not above ${last}`);
          last = idNumber(res.item.id);
        }
        // The stored document keeps its form: `seq` is a JSON number.
        const doc = JSON.parse(host.files.local);
        assert.equal(typeof doc.seq, 'number', host.files.local.slice(0, 40));
        host.files.local = JSON.stringify({ ...doc, saved: [] });
        env.close();
      }
    });
  }
});

test('past the largest double no number is handed out, and the stored seq stays a number', async (t) => {
  const huge = `L${'9'.repeat(400)}`;
  const cases = [
    { name: 'seq at the largest double', local: store([calc('L5')], { seq: Number.MAX_VALUE }), id: 'L5' },
    { name: 'an id past the largest double', local: store([calc(huge)], { seq: 3 }), id: huge },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await responder({ local: c.local });
      const res = await r.api('POST', '/api/me/calcs', { name: '새 셈' });
      assert.equal(res.ok, false);
      assert.equal(res.status, 409);
      assert.equal(res.code, 'SEQ_LIMIT');
      assert.ok(res.message);
      assert.equal(r.saves().length, 0);
      // What is there can still be changed, and the store keeps a number as its `seq`.
      const changed = await r.api('PATCH', `/api/me/calcs/${c.id}`, { memo: '고침' });
      assert.equal(changed.ok, true, changed.message);
      const doc = JSON.parse(r.saves().at(-1).args.data);
      assert.equal(doc.seq, Number.MAX_VALUE);
      assert.deepEqual(doc.saved.map((s) => s.id), [c.id]);
      r.env.close();
    });
  }
});

test('a name is required', async () => {
  const r = await responder();
  for (const name of [undefined, '', '   \n ', 42]) {
    const res = await r.api('POST', '/api/me/calcs', { name, calcId: 'bmi' });
    assert.equal(res.ok, false);
    assert.equal(res.status, 400);
    assert.equal(res.code, 'NAME_REQUIRED');
    assert.ok(res.message);
  }
  assert.equal(r.saves().length, 0);
  assert.equal((await r.api('POST', '/api/me/calcs', { name: '셈' })).item.id, 'L1', 'a refused save used up a number');
  r.env.close();
});

test('saves are newest first and record their acts, at most 50', async () => {
  const r = await responder();
  for (let i = 1; i <= 55; i += 1) await r.api('POST', '/api/me/calcs', { name: `셈${i}` });
  const doc = JSON.parse(r.saves().at(-1).args.data);
  assert.equal(doc.seq, 55);
  assert.deepEqual(doc.saved.slice(0, 3).map((s) => s.id), ['L55', 'L54', 'L53']);
  assert.equal(doc.acts.length, 50);
  assert.equal(doc.acts[0].type, 'save');
  assert.match(doc.acts[0].text, /셈55/);
  assert.match(doc.acts.at(-1).text, /셈6'/);
  for (const k of ['at', 'type', 'text', 'go']) assert.ok(k in doc.acts[0], k);
  r.env.close();
});

test('the 500th calculation is saved, the 501st refused until one is deleted', async () => {
  const many = Array.from({ length: 499 }, (_, i) => calc(`L${499 - i}`));
  const r = await responder({ local: store(many) });
  assert.equal((await r.api('POST', '/api/me/calcs', { name: '오백' })).item.id, 'L500');
  const refused = await r.api('POST', '/api/me/calcs', { name: '오백하나' });
  assert.equal(refused.ok, false);
  assert.equal(refused.status, 409);
  assert.equal(refused.code, 'SAVED_LIMIT');
  assert.match(refused.message, /500/);
  assert.equal(r.saves().length, 1);
  assert.equal((await r.api('DELETE', '/api/me/calcs/L3')).ok, true);
  assert.equal((await r.api('POST', '/api/me/calcs', { name: '다시' })).item.id, 'L501');
  r.env.close();
});

test('an overwrite keeps at most 20 earlier versions, newest first', async () => {
  const r = await responder({ local: store([calc('L1', { v: { pay: 0 } })]) });
  for (let i = 1; i <= 22; i += 1) {
    const res = await r.api('PUT', '/api/me/calcs/L1', { v: { pay: i }, note: ` ${i}번째  고침 ` });
    assert.equal(res.ok, true, res.message);
  }
  const item = JSON.parse(r.saves().at(-1).args.data).saved[0];
  assert.deepEqual(item.v, { pay: 22 });
  assert.equal(item.hist.length, 20);
  assert.deepEqual(item.hist[0], { at: item.hist[0].at, note: '22번째 고침', v: { pay: 21 } });
  assert.deepEqual(item.hist.at(-1).v, { pay: 2 });
  assert.equal(item.updated, TODAY);
  assert.equal(item.name, '셈 L1');
  r.env.close();
});

test('a change sets only what it names, after checking all of it', async (t) => {
  const cases = [
    { name: 'rename', body: { name: '  새  이름 ' }, want: { name: '새 이름' } },
    { name: 'move to a folder', body: { folder: '적금 모음 두번째폴더함' }, want: { folder: '적금 모음 두번째폴' } },
    { name: 'pin', body: { pinned: true }, want: { pinned: true } },
    { name: 'pin only with true', body: { pinned: 'yes' }, want: { pinned: false } },
    { name: 'memo, tags, flow', body: { memo: ' 메모 ', tags: ['a', 'a', 'b'], inFlow: true }, want: { memo: '메모', tags: ['a', 'b'], inFlow: true } },
    { name: 'alert', body: { alert: { on: true } }, want: { alert: { on: true, days: 5 } } },
    { name: 'unknown keys are ignored', body: { id: 'L9', created: '1999-01-01' }, want: { id: 'L1', created: '2025-01-01' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await responder({ local: store([calc('L1', { alert: { on: false, days: 5 } })]) });
      const res = await r.api('PATCH', '/api/me/calcs/L1', c.body);
      assert.equal(res.ok, true, res.message);
      const item = JSON.parse(r.saves().at(-1).args.data).saved[0];
      for (const [k, v] of Object.entries(c.want)) assert.deepEqual(item[k], v, k);
      assert.equal(item.updated, TODAY);
      assert.deepEqual(res.savedList, [item]);
      r.env.close();
    });
  }
});

test('refused changes touch nothing', async () => {
  const r = await responder({ local: store([calc('L1', { folder: '원래' })]) });
  const empty = await r.api('PATCH', '/api/me/calcs/L1', { name: '  ', folder: '새폴더' });
  assert.equal(empty.status, 400);
  assert.equal(empty.code, 'NAME_REQUIRED');
  for (const [method, path] of [['PATCH', '/api/me/calcs/L9'], ['PUT', '/api/me/calcs/L9'], ['DELETE', '/api/me/calcs/L9'], ['DELETE', '/api/me/calcs/%E0%A4%A']]) {
    const res = await r.api(method, path, { name: 'x' });
    assert.equal(res.status, 404, `${method} ${path}`);
    assert.equal(res.ok, false);
  }
  assert.equal(r.saves().length, 0);
  const me = await r.api('GET', '/api/me');
  assert.equal(me.user.saved[0].folder, '원래');
  r.env.close();
});

test('a delete moves the calculation to the front of the trash', async () => {
  const r = await responder({ local: store([calc('L2', { share: 'abc123' }), calc('L1')], { trash: [calc('L0', { deletedAt: '2024-12-31' })] }) });
  const res = await r.api('DELETE', '/api/me/calcs/L2');
  assert.equal(res.ok, true);
  const doc = JSON.parse(r.saves().at(-1).args.data);
  assert.deepEqual(doc.saved.map((s) => s.id), ['L1']);
  assert.deepEqual(doc.trash.map((s) => s.id), ['L2', 'L0']);
  assert.equal(doc.trash[0].deletedAt, TODAY);
  assert.equal(doc.trash[0].share, null);
  assert.equal(doc.trash[0].name, '셈 L2');
  assert.equal(doc.acts[0].type, 'delete');
  const me = await r.api('GET', '/api/me');
  assert.deepEqual(me.user.trash.map((s) => s.id), ['L2', 'L0']);
  r.env.close();
});

test('persist sends the whole store as compact JSON text', async () => {
  const r = await responder({ local: JSON.stringify({ version: 1, seq: 1, saved: [calc('L1')], trash: [], acts: [], theme: { dark: 1 } }, null, 2) });
  await r.api('POST', '/api/me/calcs', { name: '둘째', v: { a: '따옴표 " 와 \\ 역슬래시' } });
  const [call] = r.saves();
  assert.deepEqual(Object.keys(call.args), ['data']);
  assert.equal(typeof call.args.data, 'string');
  const doc = JSON.parse(call.args.data);
  assert.equal(call.args.data, JSON.stringify(doc));
  assert.deepEqual(Object.keys(doc).sort(), ['acts', 'saved', 'seq', 'theme', 'trash', 'version']);
  assert.deepEqual(doc.theme, { dark: 1 });
  assert.equal(doc.saved[1].id, 'L1');
  assert.equal(doc.saved[0].v.a, '따옴표 " 와 \\ 역슬래시');
  r.env.close();
});

test('a refused save_local answers the failure and keeps the change in memory', async () => {
  let refuse = true;
  const r = await responder({ refuse: (name) => name === 'save_local' && refuse });
  const res = await r.api('POST', '/api/me/calcs', { name: '못 쓴 셈' });
  assert.deepEqual(res, { ok: false, status: 0, code: 'OFFLINE', message: MSG_STORE });
  assert.deepEqual((await r.api('GET', '/api/me')).user.saved.map((s) => s.name), ['못 쓴 셈']);
  assert.equal((await r.api('PATCH', '/api/me/calcs/L1', { pinned: true })).code, 'OFFLINE');
  refuse = false;
  assert.equal((await r.api('POST', '/api/me/calcs', { name: '다음 셈' })).ok, true);
  const doc = JSON.parse(r.host.files.local);
  assert.deepEqual(doc.saved.map((s) => [s.id, s.pinned]), [['L2', false], ['L1', true]]);
  r.env.close();
});

test('the public bootstrap comes from the snapshot', async (t) => {
  const snap = { ok: true, csrf: 'tok-1', rates: { asOf: '2025-01-01', minWage: 10030 }, settings: { domain: 'x' }, status: 'fresh' };
  const cases = [
    { name: 'no snapshot', snapshot: null, ok: false },
    { name: 'a refused read', snapshot: JSON.stringify(snap), refuse: (n) => n === 'get_snapshot', ok: false },
    { name: 'ok false', snapshot: JSON.stringify({ ok: false, rates: {} }), ok: false },
    { name: 'not an object', snapshot: '[1,2]', ok: false },
    { name: 'a snapshot', snapshot: JSON.stringify(snap), ok: true },
    { name: 'a snapshot without ok', snapshot: JSON.stringify({ rates: { asOf: '2024-07-01' } }), ok: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await responder({ snapshot: c.snapshot, refuse: c.refuse });
      const res = await r.api('GET', '/api/public/bootstrap');
      if (!c.ok) {
        assert.deepEqual(res, { ok: false, status: 0, code: 'OFFLINE', message: MSG_OFFLINE });
      } else {
        const want = JSON.parse(c.snapshot);
        // The snapshot as stored, but for `ok` and `status`; nothing added.
        assert.deepEqual(res, { ...want, ok: true, status: 200 });
        if (want.csrf) assert.equal(r.env.run('API').getCsrf(), want.csrf);
        // The answer is a copy: changing it changes nothing later.
        const first = await r.env.run('API').get('/api/public/bootstrap');
        first.rates.asOf = 'changed';
        assert.deepEqual((await r.api('GET', '/api/public/bootstrap')).rates, want.rates);
      }
      r.env.close();
    });
  }
});

test('usage events are taken and dropped; everything else is offline', async () => {
  const r = await responder({ local: store([calc('L1')]) });
  assert.deepEqual(await r.api('POST', '/api/public/events', { type: 'view', id: 'salary' }), { ok: true, status: 200 });
  const others = [
    ['GET', '/api/public/pages/about'], ['POST', '/api/public/reports'], ['POST', '/api/auth/login'],
    ['POST', '/api/me/calcs/import'], ['GET', '/api/me/calcs'], ['POST', '/api/me/calcs/L1'],
    ['PATCH', '/api/me/notifications/1'], ['GET', '/api/public/shares/abc'], ['get', '/api/me/'],
  ];
  for (const [method, path] of others) {
    assert.deepEqual(await r.api(method, path, {}), { ok: false, status: 0, code: 'OFFLINE', message: MSG_OFFLINE }, `${method} ${path}`);
  }
  assert.equal((await r.api('get', '/api/me?x=1')).ok, true, 'method case and a query');
  assert.equal(r.saves().length, 0);
  assert.equal(r.host.calls.length, 2, 'only the two reads reached the host');
  r.env.close();
});

test('invoke goes to the bridge with an arguments object', async () => {
  const r = await responder({ online: true });
  const invoke = r.env.run('invoke');
  assert.equal(await invoke('site_online'), true);
  assert.deepEqual(plain(r.host.calls.at(-1)), { name: 'site_online', args: {} });
  await invoke('save_local', { data: '[]' });
  assert.equal(r.host.files.local, '[]');
  await assert.rejects(invoke('nope', {}));
  r.env.close();
});

test('without the bridge, browser storage stands in for the host files', async () => {
  const env = await loadScripts(['desktop/api-offline.js'], {
    storage: { 'quorvel.local': store([calc('L1')]), 'quorvel.snapshot': JSON.stringify({ rates: { asOf: '2025-01-01' } }) },
  });
  const API = env.run('API');
  assert.deepEqual(plain(await API.get('/api/me')).user.saved.map((s) => s.id), ['L1']);
  assert.equal((await API.get('/api/public/bootstrap')).ok, true);
  assert.equal((await API.post('/api/me/calcs', { name: '브라우저' })).ok, true);
  const kept = JSON.parse(env.window.localStorage.getItem('quorvel.local'));
  assert.deepEqual(kept.saved.map((s) => s.id), ['L2', 'L1']);
  await assert.rejects(env.run('invoke')('site_online'));
  env.close();
});
