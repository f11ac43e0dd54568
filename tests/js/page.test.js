// The whole page in a DOM: the offline status bar, the host's initialization script, the
// router and its screens, the header search and the saved list.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, fakeHost, settle, store } = require('./page.js');

const saved = (id, name, extra = {}) => ({
  id, calcId: 'salary', name, folder: '', v: {}, memo: '', created: '2025-01-01', updated: '2025-01-01',
  pinned: false, inFlow: false, alert: { on: false, days: 0 }, share: null, hist: [], tags: [], uploaded: false, ...extra,
});
const twoSaved = () => store([saved('L2', '월급 계산'), saved('L1', '전세 대출', { folder: '집' })]);
const lastStore = (host) => JSON.parse(host.files.local);

test('the status bar asks site_online at load and every 30 seconds', async () => {
  const host = fakeHost({ online: false });
  const page = await openPage({ host });
  const link = page.$('#offBar a');
  assert.equal(host.count('site_online'), 1, 'asked at DOMContentLoaded');
  assert.deepEqual(page.timers.intervals(), [30000]);
  assert.equal(link.hidden, true);
  assert.equal(link.getAttribute('href'), 'https://www.quorvel.com/');
  assert.equal(link.textContent, '인터넷에 연결되었습니다 · 온라인으로 전환');
  assert.equal(link.getAttribute('target'), null);
  assert.match(page.$('#offBar').textContent, /저장한 셈은 이 PC에 보관되고, 로그인하면 계정으로 옮길 수 있습니다\./);

  const steps = [
    { ms: 29999, online: true, calls: 1, hidden: true },
    { ms: 1, online: true, calls: 2, hidden: false },
    { ms: 30000, online: false, calls: 3, hidden: true },
    { ms: 30000, online: true, calls: 4, hidden: false },
    { ms: 30000, refuse: true, calls: 5, hidden: true },
  ];
  for (const s of steps) {
    host.online = s.online === true;
    host.refuse = (name) => s.refuse === true && name === 'site_online';
    page.timers.advance(s.ms);
    await settle();
    assert.equal(host.count('site_online'), s.calls);
    assert.equal(link.hidden, s.hidden, `after ${s.calls} asks`);
  }
  page.close();
});

test('the status bar belongs to the desktop shell only', async () => {
  const page = await openPage({ shell: '/assets/index.html', fetch: async () => ({ status: 200, ok: true, text: async () => '{}' }) });
  assert.equal(page.$('#offBar'), null);
  assert.deepEqual(page.timers.intervals(), []);
  page.close();
});

test('the host init script hides both download links; the page alone does not', async () => {
  for (const init of [true, false]) {
    const page = await openPage({ host: fakeHost(), init });
    const links = page.$$('.desktopDl');
    assert.equal(links.length, 2);
    for (const a of links) assert.equal(a.style.display, init ? 'none' : '', `init ${init}`);
    page.close();
  }
});

test('the router decides from the address', async (t) => {
  const cases = [
    { at: '/', heading: '다온비', text: '계산기는 사이트에서 불러옵니다' },
    { at: '/index.html', heading: '다온비', text: '저장한 셈이 2개 있습니다.' },
    { at: '/me', heading: '내 셈', text: '월급 계산' },
    { at: '/me/', heading: '내 셈', text: '전세 대출' },
    { at: '/index.html#/me', heading: '내 셈', text: '월급 계산', path: '/me' },
    { at: '/c/salary', heading: '페이지를 찾을 수 없습니다' },
    { at: '/desktop/', heading: '페이지를 찾을 수 없습니다' },
  ];
  for (const c of cases) {
    await t.test(c.at, async () => {
      const page = await openPage({ host: fakeHost({ local: twoSaved() }), at: c.at });
      assert.match(page.$('#app h1').textContent, new RegExp(`^${c.heading}`));
      if (c.text) assert.match(page.$('#app').textContent, new RegExp(c.text));
      if (c.path) assert.equal(page.window.location.pathname, c.path);
      assert.deepEqual(page.errors, []);
      page.close();
    });
  }
});

test('navigation buttons and the back button move between screens', async () => {
  const page = await openPage({ host: fakeHost({ local: twoSaved() }) });
  page.click(page.$('.nav [data-go="/me"]'));
  assert.equal(page.window.location.pathname, '/me');
  assert.equal(page.$$('.savedItem').length, 2);
  page.click(page.$('.logo'));
  assert.equal(page.window.location.pathname, '/');
  page.window.history.back();
  page.timers.advance(1);
  assert.equal(page.window.location.pathname, '/me');
  assert.match(page.$('#app h1').textContent, /^내 셈/);
  page.close();
});

test('the header search suggests screens and saved calculations', async () => {
  const page = await openPage({ host: fakeHost({ local: twoSaved() }) });
  const hq = page.$('#hq');
  const list = page.$('#hqs');
  assert.equal(list.hidden, true);
  page.type(hq, '전세');
  assert.equal(list.hidden, false);
  assert.deepEqual(page.$$('#hqs button').map((b) => b.dataset.go), ['/me?c=L1']);
  page.type(hq, '없는말');
  assert.match(list.textContent, /찾는 화면이 없습니다/);
  page.type(hq, '셈');
  page.key(hq, 'ArrowDown');
  const chosen = page.$('#hqs li.sel button').dataset.go;
  page.key(hq, 'Enter');
  assert.equal(page.window.location.pathname + page.window.location.search, chosen);
  assert.equal(list.hidden, true);
  assert.equal(hq.value, '');
  page.close();
});

test('boot tells when the baseline values are missing', async (t) => {
  const cases = [
    { name: 'no snapshot', snapshot: null, toast: '기준값을 불러오지 못했습니다. 내장 기본값으로 계산합니다' },
    { name: 'a snapshot', snapshot: JSON.stringify({ ok: true, rates: { asOf: '2025-01-01' } }), toast: '', asOf: '기준값 2025-01-01 기준' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage({ host: fakeHost({ snapshot: c.snapshot }) });
      assert.equal(page.$('#toast').textContent, c.toast);
      if (c.asOf) assert.match(page.$('#app').textContent, new RegExp(c.asOf));
      assert.equal(page.$('#authArea').textContent, '이 PC');
      page.close();
    });
  }
});

test('the saved list: pin, rename, move and delete through the store', async () => {
  const host = fakeHost({ local: twoSaved() });
  const page = await openPage({ host, at: '/me' });
  const row = (id) => page.$(`.savedItem[data-id="${id}"]`);
  const act = (id, name) => page.click(row(id).querySelector(`[data-act="${name}"]`));
  const submit = async (value) => {
    const form = page.$('#dim.on form');
    form.elements.field.value = value;
    form.dispatchEvent(new page.window.Event('submit', { cancelable: true }));
    await settle();
  };

  act('L1', 'pin');
  await settle();
  assert.deepEqual(page.$$('.savedItem').map((r) => r.dataset.id), ['L1', 'L2'], 'pinned first');
  assert.equal(lastStore(host).saved.find((s) => s.id === 'L1').pinned, true);

  act('L2', 'rename');
  assert.equal(page.$('#dim.on input').value, '월급 계산');
  const before = host.count('save_local');
  await submit('   ');
  assert.ok(page.$('#dim.on'), 'an empty name keeps the dialog open');
  assert.equal(page.$('#dim .err').textContent, '셈 이름을 입력해 주세요.');
  assert.equal(host.count('save_local'), before);
  await submit('  올해   월급 ');
  assert.equal(page.$('#dim.on'), null);
  assert.equal(row('L2').querySelector('.savedName').textContent, '올해 월급');
  assert.equal(lastStore(host).saved.find((s) => s.id === 'L2').name, '올해 월급');

  act('L2', 'move');
  await submit('생활비 정리 폴더입니다');
  assert.equal(lastStore(host).saved.find((s) => s.id === 'L2').folder, '생활비 정리 폴더입');
  assert.equal(row('L2').querySelector('.folder').textContent, '생활비 정리 폴더입');

  act('L1', 'delete');
  assert.match(page.$('#dim.on').textContent, /'전세 대출' 셈을 휴지통으로 옮길까요\?/);
  page.click(page.$('#dim.on [data-close]'));
  assert.equal(lastStore(host).saved.length, 2, 'cancel deletes nothing');
  act('L1', 'delete');
  page.click(page.$('#dim.on [data-yes]'));
  await settle();
  assert.deepEqual(page.$$('.savedItem').map((r) => r.dataset.id), ['L2']);
  const doc = lastStore(host);
  assert.deepEqual(doc.trash.map((s) => [s.id, s.deletedAt]), [['L1', '2025-03-09']]);
  assert.deepEqual(page.errors, []);
  page.close();
});

test('a failed write shows its message and the list shows what memory holds', async () => {
  const host = fakeHost({ local: twoSaved(), refuse: (name) => name === 'save_local' });
  const page = await openPage({ host, at: '/me' });
  page.click(page.$('.savedItem[data-id="L1"] [data-act="pin"]'));
  await settle();
  assert.equal(page.$('#toast').textContent, '이 PC 저장소를 읽거나 쓰지 못했습니다.');
  assert.equal(page.$$('.savedItem')[0].dataset.id, 'L1');
  assert.ok(page.$$('.savedItem')[0].classList.contains('pinned'));
  page.close();
});
