// Loads a real page shell of dist/ into a DOM, with its scripts fetched from dist/ in the
// order the shell names them, a stand-in host bridge, stand-in timers and a fixed clock.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { JSDOM, ResourceLoader, VirtualConsole } = require('jsdom');

const DIST = path.resolve(__dirname, '..', '..', 'dist');
const ORIGIN = 'http://qvapp.localhost';
// The host's initialization script, as the host puts it into every page.
const INIT_SCRIPT =
  "\ndocument.addEventListener('DOMContentLoaded', function () {\n" +
  "  document.querySelectorAll('.desktopDl').forEach(function (el) { el.style.display = 'none'; });\n" +
  '});\n';
// The host's quick-find script.
const PALETTE_SCRIPT =
  "(function(){var p=document.getElementById('palette');if(p&&p.classList.contains('on'))return;" +
  "if(typeof openPalette==='function'){openPalette();return;}var q=document.getElementById('hq');if(q)q.focus();})();";
// A local noon, so that the day does not depend on the machine's time zone.
const NOW = new Date(2025, 2, 9, 12, 0, 0).getTime();

class DistLoader extends ResourceLoader {
  fetch(url) {
    const u = new URL(url);
    if (u.origin !== ORIGIN) return Promise.reject(new Error(`outside the bundle: ${url}`));
    const file = path.join(DIST, decodeURIComponent(u.pathname));
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file)) {
      return Promise.reject(new Error(`not in dist: ${url}`));
    }
    return Promise.resolve(fs.readFileSync(file));
  }
}

// Timers run only when a test says how much time passes.
function fakeTimers() {
  const timers = new Map();
  let id = 0;
  let now = 0;
  const add = (fn, ms, every) => {
    id += 1;
    timers.set(id, { fn, at: now + Math.max(0, Number(ms) || 0), every: every ? Math.max(1, Number(ms) || 0) : 0 });
    return id;
  };
  return {
    setTimeout: (fn, ms) => add(fn, ms, false),
    setInterval: (fn, ms) => add(fn, ms, true),
    clear: (n) => { timers.delete(n); },
    intervals: () => [...timers.values()].filter((t) => t.every).map((t) => t.every),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [key, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [key, t];
        if (!next) break;
        const [key, t] = next;
        now = t.at;
        if (t.every) t.at += t.every; else timers.delete(key);
        t.fn();
      }
      now = end;
    },
  };
}

// A stand-in for the host's four commands. `files` holds the texts the host would read
// (null: no file); `refuse` decides which calls reject. All three may change while a test runs.
function fakeHost({ snapshot = null, local = null, online = false, refuse = () => false, delay = null } = {}) {
  const host = { calls: [], files: { snapshot, local }, online, refuse };
  host.invoke = (name, args) => {
    host.calls.push({ name, args });
    const answer = () => {
      if (host.refuse(name, args)) return Promise.reject('거부됨');
      switch (name) {
        case 'get_snapshot': return Promise.resolve(host.files.snapshot);
        case 'load_local': return Promise.resolve(host.files.local);
        case 'save_local': host.files.local = args.data; return Promise.resolve(null);
        case 'site_online': return Promise.resolve(host.online);
        default: return Promise.reject(`unknown command ${name}`);
      }
    };
    return delay ? delay(name).then(answer) : answer();
  };
  host.count = (name) => host.calls.filter((c) => c.name === name).length;
  return host;
}

// Opens a shell ("/index.html" or "/assets/index.html") at `at` and waits for its load.
// `host`: a fakeHost (or null for no bridge); `fetch`: a stand-in for the online client;
// `init`: whether the host's initialization script runs in the page.
async function openPage({ shell = '/index.html', at = '/', host = null, fetch = null, storage = null, init = true } = {}) {
  const html = fs.readFileSync(path.join(DIST, shell), 'utf8');
  const timers = fakeTimers();
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => errors.push(e));
  const dom = new JSDOM(html, {
    url: ORIGIN + at,
    runScripts: 'dangerously',
    resources: new DistLoader(),
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      window.setTimeout = timers.setTimeout;
      window.setInterval = timers.setInterval;
      window.clearTimeout = timers.clear;
      window.clearInterval = timers.clear;
      const RealDate = window.Date;
      window.Date = class extends RealDate {
        constructor(...a) { if (a.length) super(...a); else super(NOW); }
        static now() { return NOW; }
      };
      if (storage) for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
      if (host) window.hostBridge = { invoke: host.invoke };
      if (fetch) window.fetch = fetch;
      if (init) window.eval(INIT_SCRIPT);
    },
  });
  const { window } = dom;
  await new Promise((resolve) => window.addEventListener('load', resolve));
  await settle();
  const page = {
    window,
    document: window.document,
    timers,
    errors,
    host,
    run: (code) => window.eval(code),
    $: (sel) => window.document.querySelector(sel),
    $$: (sel) => [...window.document.querySelectorAll(sel)],
    key(target, key, opts = {}) {
      target.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...opts }));
    },
    click(target) {
      target.dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true }));
    },
    type(input, text) {
      input.value = text;
      input.dispatchEvent(new window.Event('input', { bubbles: true }));
    },
    close: () => window.close(),
  };
  return page;
}

// Lets pending promise callbacks (and the stand-ins' answers) run.
async function settle() {
  for (let i = 0; i < 20; i += 1) await new Promise((r) => setImmediate(r));
}

// Runs the given dist/ scripts in an empty, already loaded document: quicker than a whole
// page, for the data-access scripts alone.
async function loadScripts(files, { host = null, fetch = null, url = ORIGIN + '/', storage = null } = {}) {
  const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { url, runScripts: 'outside-only' });
  const { window } = dom;
  await new Promise((resolve) => window.addEventListener('load', resolve));
  const RealDate = window.Date;
  window.Date = class extends RealDate {
    constructor(...a) { if (a.length) super(...a); else super(NOW); }
    static now() { return NOW; }
  };
  if (storage) for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
  if (host) window.hostBridge = { invoke: host.invoke };
  if (fetch) window.fetch = fetch;
  // As separate scripts, so that their top-level names are shared the way script elements share them.
  const context = dom.getInternalVMContext();
  const run = (code, filename = 'test') => new vm.Script(code, { filename }).runInContext(context);
  for (const f of files) run(fs.readFileSync(path.join(DIST, f), 'utf8'), f);
  return { window, run, close: () => window.close() };
}

const store = (saved = [], extra = {}) => JSON.stringify({ version: 1, seq: saved.length, saved, trash: [], acts: [], ...extra });

module.exports = { DIST, ORIGIN, INIT_SCRIPT, PALETTE_SCRIPT, NOW, openPage, loadScripts, fakeHost, settle, store };
