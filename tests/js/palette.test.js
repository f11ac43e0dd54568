// The quick-find palette, from the page's keys and from the host's quick-find script.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, fakeHost, settle, store, PALETTE_SCRIPT } = require('./page.js');

const saved = (id, name, folder = '') => ({
  id, calcId: 'salary', name, folder, v: {}, memo: '', created: '2025-01-01', updated: '2025-01-01',
  pinned: false, inFlow: false, alert: { on: false, days: 0 }, share: null, hist: [], tags: [], uploaded: false,
});

async function page() {
  const p = await openPage({ host: fakeHost({ local: store([saved('L2', '월급 계산'), saved('L1', '전세 대출', '집')]) }) });
  p.open = () => p.run(PALETTE_SCRIPT);
  p.isOpen = () => Boolean(p.$('#palette') && p.$('#palette').classList.contains('on'));
  p.entries = () => p.$$('#palList li[data-i]').map((li) => li.textContent.trim());
  p.selected = () => p.$('#palList li.sel').textContent.trim();
  return p;
}

test('the host script opens the palette, which is made on first use', async () => {
  const p = await page();
  assert.equal(p.$('#palette'), null);
  p.open();
  const pal = p.$('#palette');
  assert.ok(pal.classList.contains('palDim'));
  assert.ok(p.isOpen());
  assert.ok(pal.contains(p.$('#palQ')) && pal.contains(p.$('#palList')));
  assert.deepEqual(p.entries(), ['홈 다온비 소개', '내 셈 저장한 셈 목록', '월급 계산 내 셈', '전세 대출 내 셈 · 집']);
  assert.equal(p.selected(), '홈 다온비 소개');
  assert.notEqual(p.document.activeElement, p.$('#palQ'), 'focused before 10 ms');
  p.timers.advance(9);
  assert.notEqual(p.document.activeElement, p.$('#palQ'));
  p.timers.advance(1);
  assert.equal(p.document.activeElement, p.$('#palQ'));
  assert.deepEqual(p.errors, []);
  p.close();
});

test('the host script leaves an open palette as it is', async () => {
  const p = await page();
  p.open();
  p.type(p.$('#palQ'), '셈');
  p.key(p.$('#palQ'), 'ArrowDown');
  const before = p.$('#palette').outerHTML;
  p.open();
  p.timers.advance(20);
  assert.equal(p.$('#palette').outerHTML, before);
  assert.equal(p.$('#palQ').value, '셈');
  assert.equal(p.$$('#palette').length, 1);
  p.close();
});

test('opening again starts afresh: empty query, first entry', async () => {
  const p = await page();
  p.open();
  p.type(p.$('#palQ'), '전세');
  assert.deepEqual(p.entries(), ['전세 대출 내 셈 · 집']);
  p.key(p.$('#palQ'), 'Escape');
  assert.equal(p.isOpen(), false);
  p.open();
  assert.equal(p.$('#palQ').value, '');
  assert.equal(p.entries().length, 4);
  assert.equal(p.selected(), '홈 다온비 소개');
  assert.equal(p.$$('#palette').length, 1, 'made once');
  p.close();
});

test('arrow keys move the selection and Enter runs it', async () => {
  const p = await page();
  p.open();
  const q = p.$('#palQ');
  const steps = [['ArrowDown', '내 셈 저장한 셈 목록'], ['ArrowDown', '월급 계산 내 셈'], ['ArrowUp', '내 셈 저장한 셈 목록'],
    ['ArrowUp', '홈 다온비 소개'], ['ArrowUp', '전세 대출 내 셈 · 집']];
  for (const [key, want] of steps) {
    p.key(q, key);
    assert.equal(p.selected(), want, key);
  }
  p.key(q, 'Enter');
  assert.equal(p.isOpen(), false);
  assert.equal(p.window.location.pathname + p.window.location.search, '/me?c=L1');
  assert.ok(p.$('.savedItem[data-id="L1"]').classList.contains('hl'));
  p.close();
});

test('typing redraws and a click runs an entry', async () => {
  const p = await page();
  p.open();
  p.key(p.$('#palQ'), 'ArrowDown');
  p.type(p.$('#palQ'), '월급');
  assert.deepEqual(p.entries(), ['월급 계산 내 셈']);
  assert.equal(p.selected(), '월급 계산 내 셈');
  p.type(p.$('#palQ'), '없는 말');
  assert.deepEqual(p.entries(), []);
  p.key(p.$('#palQ'), 'Enter');
  assert.equal(p.isOpen(), true, 'nothing to run');
  p.type(p.$('#palQ'), '내 셈');
  p.click(p.$('#palList li[data-i="0"]'));
  assert.equal(p.isOpen(), false);
  assert.equal(p.window.location.pathname, '/me');
  p.close();
});

test('a click on the backdrop closes, a click inside does not', async () => {
  const p = await page();
  p.open();
  p.click(p.$('.palBox'));
  p.click(p.$('#palQ'));
  assert.equal(p.isOpen(), true);
  p.click(p.$('#palette'));
  assert.equal(p.isOpen(), false);
  p.close();
});

test('Ctrl+K toggles the palette', async () => {
  const p = await page();
  p.key(p.document.body, 'k', { ctrlKey: true });
  assert.equal(p.isOpen(), true);
  p.timers.advance(10);
  p.key(p.$('#palQ'), 'k', { ctrlKey: true });
  assert.equal(p.isOpen(), false);
  p.key(p.document.body, 'k');
  p.key(p.document.body, 'k', { ctrlKey: true, shiftKey: true });
  assert.equal(p.isOpen(), false, 'k alone or with Shift');
  p.key(p.document.body, 'ㅏ', { ctrlKey: true, code: 'KeyK' });
  assert.equal(p.isOpen(), true, 'with a Korean keyboard layout');
  p.close();
});

test('opening the palette closes an open modal', async () => {
  const p = await openPage({ host: fakeHost({ local: store([saved('L1', '전세 대출')]) }), at: '/me' });
  p.click(p.$('[data-act="rename"]'));
  assert.ok(p.$('#dim').classList.contains('on'));
  p.run(PALETTE_SCRIPT);
  assert.equal(p.$('#dim').classList.contains('on'), false);
  assert.ok(p.$('#palette').classList.contains('on'));
  await settle();
  p.close();
});
