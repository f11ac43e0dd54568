// The two page shells and the files of dist/: what they load, their fixed markup, and the
// browser features the front end never uses.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { DIST } = require('./page.js');

const OFFLINE_API = '/desktop/api-offline.js';
const ONLINE_API = '/assets/js/api.js';

function filesOf(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? filesOf(full) : [`/${path.relative(DIST, full).split(path.sep).join('/')}`];
  });
}
const distFiles = filesOf(DIST);
const shell = (key) => {
  const text = fs.readFileSync(path.join(DIST, key), 'utf8');
  return { text, doc: new JSDOM(text).window.document };
};
const SHELLS = [
  { key: '/index.html', api: OFFLINE_API, other: ONLINE_API },
  { key: '/assets/index.html', api: ONLINE_API, other: OFFLINE_API },
];

test('each shell loads every script of dist/ but the other data access, in order', () => {
  const scripts = distFiles.filter((f) => f.endsWith('.js'));
  for (const s of SHELLS) {
    const { doc } = shell(s.key);
    const loaded = [...doc.querySelectorAll('script')].map((e) => e.getAttribute('src'));
    assert.deepEqual([...loaded].sort(), scripts.filter((f) => f !== s.other).sort(), s.key);
    assert.equal(new Set(loaded).size, loaded.length, `${s.key}: a script twice`);
    assert.equal(loaded[0], s.api, `${s.key}: data access first`);
    assert.ok(loaded.indexOf('/assets/js/app-screens.js') < loaded.indexOf('/assets/js/app-member.js'), 'shell before member area');
    assert.equal(loaded.at(-1), '/assets/js/boot.js', `${s.key}: boot last`);
  }
});

test('the shells are equal but for the data-access line', () => {
  const a = shell('/index.html').text.split('\n');
  const b = shell('/assets/index.html').text.split('\n');
  assert.equal(a.length, b.length);
  const differ = a.map((line, i) => [line, b[i]]).filter(([x, y]) => x !== y);
  assert.deepEqual(differ, [[`<script src="${OFFLINE_API}"></script>`, `<script src="${ONLINE_API}"></script>`]]);
});

test('the shells name their style sheets and icon by root paths that exist', () => {
  for (const s of SHELLS) {
    const { doc } = shell(s.key);
    const sheets = [...doc.querySelectorAll('link[rel="stylesheet"]')].map((e) => e.getAttribute('href'));
    assert.deepEqual(sheets, ['/shared/fonts/google/google-fonts.css', '/shared/fonts/pretendard/pretendard.css', '/assets/css/user.css']);
    assert.equal(doc.querySelector('link[rel="icon"]').getAttribute('href'), '/shared/favicon.svg');
    const named = [...doc.querySelectorAll('[src], link[href]')].map((e) => e.getAttribute('src') || e.getAttribute('href'));
    for (const p of named) assert.ok(distFiles.includes(p), `${s.key} names ${p}, which is not in dist/`);
    // The content security policy allows no inline script or style element.
    assert.equal(doc.querySelectorAll('script:not([src]), style').length, 0, s.key);
  }
});

test('the header search and the two download links', () => {
  for (const s of SHELLS) {
    const { doc } = shell(s.key);
    const hq = doc.getElementById('hq');
    assert.equal(hq.getAttribute('type'), 'search');
    assert.equal(hq.getAttribute('placeholder'), '계산기 찾기  예) 주휴수당');
    assert.equal(hq.getAttribute('aria-controls'), 'hqs');
    assert.ok(doc.getElementById('hqs'), 'the suggestion list');
    const links = [...doc.querySelectorAll('.desktopDl')];
    assert.equal(links.length, 2);
    for (const a of links) {
      assert.equal(a.tagName, 'A');
      assert.equal(a.getAttribute('href'), '/desktop/');
      assert.equal(a.textContent, 'PC 앱 다운로드');
      assert.ok(a.closest('footer'));
      assert.equal(a.getAttribute('target'), null);
    }
    assert.deepEqual(links.map((a) => a.className).sort(), ['btn brand sm desktopDl', 'desktopDl']);
    const plain = links.find((a) => a.className === 'desktopDl');
    assert.equal(plain.closest('.footCol').querySelector('h2').textContent, '안내');
    // No other link with an address in the markup.
    assert.deepEqual([...doc.querySelectorAll('a[href]')].filter((a) => !links.includes(a)), []);
  }
});

test('the front end uses no browser dialogs, notifications or new windows', () => {
  const forbidden = [/window\.alert/, /\balert\s*\(/, /window\.confirm/, /\bconfirm\s*\(/, /\bprompt\s*\(/, /\bNotification\b/, /window\.open\b/, /_blank/];
  const texts = distFiles.filter((f) => /\.(js|html|css|svg)$/.test(f));
  assert.ok(texts.length >= 10);
  for (const f of texts) {
    const text = fs.readFileSync(path.join(DIST, f), 'utf8');
    for (const re of forbidden) assert.doesNotMatch(text, re, `${f} uses ${re}`);
  }
});

test('the font and style sheets are CSS without outside addresses', () => {
  for (const f of distFiles.filter((x) => x.endsWith('.css'))) {
    const text = fs.readFileSync(path.join(DIST, f), 'utf8');
    assert.doesNotMatch(text, /url\(\s*['"]?(https?:)?\/\//, `${f} loads from outside`);
    assert.doesNotMatch(text, /@import/, f);
    const opens = (text.match(/{/g) || []).length;
    assert.equal(opens, (text.match(/}/g) || []).length, `${f}: unbalanced braces`);
    assert.ok(opens > 0, f);
  }
});
