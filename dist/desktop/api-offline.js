// The desktop page's data access: answers the page's API from what the host keeps on this
// PC (the last baseline snapshot and the local store of saved calculations), and shows the
// offline status bar. Only this script talks to the host, and only through four commands.
'use strict';

const SITE_URL = 'https://www.quorvel.com/';

const { invoke, ready, persist, API } = (() => {
  const MSG_OFFLINE = '오프라인에서는 쓸 수 없는 기능입니다. 인터넷에 연결되면 다시 시도해 주세요.';
  const MSG_STORE = '이 PC 저장소를 읽거나 쓰지 못했습니다.';
  const SAVED_LIMIT = 500;
  const HIST_LIMIT = 20;
  const ACTS_LIMIT = 50;
  const FOLDER_UNITS = 10;
  const MEMO_UNITS = 200;
  const TAGS_MAX = 8;
  const TAG_CHARS = 12;

  const isObject = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);
  const clone = (x) => (x === undefined ? undefined : JSON.parse(JSON.stringify(x)));
  const failure = (status, code, message) => ({ ok: false, status, code, message });
  const offline = () => failure(0, 'OFFLINE', MSG_OFFLINE);
  const storeFailure = () => failure(0, 'OFFLINE', MSG_STORE);
  const emptyStore = () => ({ version: 1, seq: 0, saved: [], trash: [], acts: [] });

  // Outside the host (a plain browser) the browser's own storage stands in for the files.
  function browserCommand(cmd, args) {
    switch (cmd) {
      case 'get_snapshot': return localStorage.getItem('quorvel.snapshot');
      case 'load_local': return localStorage.getItem('quorvel.local');
      case 'save_local':
        if (typeof args.data !== 'string') throw new Error('save_local: data 텍스트가 없습니다');
        localStorage.setItem('quorvel.local', args.data);
        return null;
      default: throw new Error(`${cmd}: 이 환경에서 쓸 수 없는 명령입니다`);
    }
  }

  function invoke(cmd, args) {
    const a = args === undefined || args === null ? {} : args;
    try {
      if (typeof hostBridge !== 'undefined' && hostBridge && typeof hostBridge.invoke === 'function') {
        return Promise.resolve(hostBridge.invoke(cmd, a));
      }
      return Promise.resolve(browserCommand(cmd, a));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // A lone UTF-16 surrogate has no UTF-8 form, and the host refuses a store that holds
  // one; each becomes U+FFFD before a text is kept. Pairs stay.
  const SURROGATES = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;
  const wellFormed = (text) => text.replace(SURROGATES, (m) => (m.length === 2 ? m : '\ufffd'));
  function wellFormedValue(x) {
    if (typeof x === 'string') return wellFormed(x);
    if (Array.isArray(x)) return x.map(wellFormedValue);
    if (isObject(x)) return Object.fromEntries(Object.entries(x).map(([k, v]) => [wellFormed(k), wellFormedValue(v)]));
    return x;
  }

  // `issued`: the last local number handed out, exactly (a BigInt).
  const state = { snapshot: null, store: emptyStore(), issued: 0n };

  const validSeq = (seq) => typeof seq === 'number' && Number.isFinite(seq) && seq >= 0;

  // The highest number a stored `seq` may stand for. Above 2^53 a number is known only to
  // the nearest double: every whole number up to half a step above it reads as it too (a
  // tie goes to the double whose last bit is even), so the count goes on past them all.
  function seqBound(seq) {
    if (!validSeq(seq)) return 0n;
    const whole = Math.ceil(seq);
    const n = BigInt(whole);
    if (Number.isSafeInteger(whole)) return n;
    const step = 1n << BigInt(n.toString(2).length - 53);
    const half = step >> 1n;
    return (n / step) % 2n === 0n ? n + half : n + half - 1n;
  }

  // `seq` as stored: the double nearest to the count, which stands for it (see seqBound).
  // Past the largest double no number can; the largest is kept, and no new number is
  // handed out (saveNew).
  const storedSeq = (issued) => Math.min(Number(issued), Number.MAX_VALUE);
  const canStore = (issued) => Number.isFinite(Number(issued));

  function highestId(items) {
    let highest = 0n;
    for (const item of items) {
      const m = isObject(item) && typeof item.id === 'string' ? /^L(\d+)$/.exec(item.id) : null;
      if (m && BigInt(m[1]) > highest) highest = BigInt(m[1]);
    }
    return highest;
  }

  // Fills what an older or hand-edited store may lack; keeps every key it has. Local
  // numbers are never reused, whatever `seq` and the ids hold.
  function takeStore(doc) {
    if (!Array.isArray(doc.trash)) doc.trash = [];
    if (!Array.isArray(doc.acts)) doc.acts = [];
    const fromSeq = seqBound(doc.seq);
    const fromIds = highestId([...doc.saved, ...doc.trash]);
    state.issued = fromSeq > fromIds ? fromSeq : fromIds;
    // A missing or lagging `seq` is mended; one that is only imprecise stays as written.
    if (!validSeq(doc.seq) || fromSeq < fromIds) doc.seq = storedSeq(state.issued);
    return doc;
  }

  const textOf = (settled) =>
    settled.status === 'fulfilled' && typeof settled.value === 'string' ? settled.value : '';

  const ready = Promise.allSettled([invoke('get_snapshot'), invoke('load_local')]).then(([snap, local]) => {
    const snapText = textOf(snap);
    const localText = textOf(local);
    // A text that does not parse makes `ready` fail: nothing may overwrite a store we could not read.
    const snapDoc = snapText === '' ? null : JSON.parse(snapText);
    const localDoc = localText === '' ? null : JSON.parse(localText);
    if (isObject(snapDoc)) state.snapshot = snapDoc;
    if (isObject(localDoc) && localDoc.version === 1 && Array.isArray(localDoc.saved)) {
      state.store = takeStore(wellFormedValue(localDoc));
    }
  });
  ready.catch(() => {});

  // Writes go out one after the other, each with the whole store as it was when asked.
  let writes = Promise.resolve();
  function persist() {
    const data = JSON.stringify(state.store);
    const done = writes.then(() => invoke('save_local', { data }));
    writes = done.catch(() => {});
    return done;
  }

  // --- texts of a saved calculation ---

  const cleanText = (x) => (typeof x === 'string' ? wellFormed(x).replace(/\s+/g, ' ').trim() : '');

  // Cuts to `units` UTF-16 code units without leaving half of a surrogate pair behind.
  function cutUnits(text, units) {
    if (text.length <= units) return text;
    const cut = text.slice(0, units);
    const last = cut.charCodeAt(cut.length - 1);
    return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
  }

  function cleanTags(x) {
    const tags = [];
    for (const t of Array.isArray(x) ? x : []) {
      const tag = Array.from(cleanText(t)).slice(0, TAG_CHARS).join('').trimEnd();
      if (tag && !tags.includes(tag)) tags.push(tag);
      if (tags.length === TAGS_MAX) break;
    }
    return tags;
  }

  function cleanAlert(x, prev) {
    const base = isObject(prev) ? prev : {};
    const on = isObject(x) && typeof x.on === 'boolean' ? x.on : base.on === true;
    const pick = (d) => (typeof d === 'number' && Number.isFinite(d) && d >= 0 ? Math.floor(d) : null);
    const days = (isObject(x) ? pick(x.days) : null) ?? pick(base.days) ?? 0;
    return { on, days };
  }

  const inputsOf = (v) => (isObject(v) ? wellFormedValue(clone(v)) : {});

  function pad(n) { return String(n).padStart(2, '0'); }
  function today() {
    const d = new Date();
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  }
  const now = () => new Date().toISOString();

  function addAct(type, text) {
    state.store.acts.unshift({ at: now(), type, text, go: '/me' });
    state.store.acts.length = Math.min(state.store.acts.length, ACTS_LIMIT);
  }

  const nameRequired = () => failure(400, 'NAME_REQUIRED', '셈 이름을 입력해 주세요.');
  const notFound = () => failure(404, 'NOT_FOUND', '저장한 셈을 찾을 수 없습니다.');

  // The changes a body asks for, checked before anything is touched.
  function changesOf(body, item) {
    const has = (k) => Object.hasOwn(body, k);
    const changes = {};
    if (has('name')) {
      changes.name = cleanText(body.name);
      if (!changes.name) return { error: nameRequired() };
    }
    if (has('folder')) changes.folder = cutUnits(cleanText(body.folder), FOLDER_UNITS);
    if (has('memo')) changes.memo = cutUnits(cleanText(body.memo), MEMO_UNITS);
    if (has('pinned')) changes.pinned = body.pinned === true;
    if (has('inFlow')) changes.inFlow = body.inFlow === true;
    if (has('tags')) changes.tags = cleanTags(body.tags);
    if (has('alert')) changes.alert = cleanAlert(body.alert, item.alert);
    return { changes };
  }

  async function commit(answer) {
    try {
      await persist();
    } catch {
      return storeFailure();
    }
    return answer;
  }

  const written = (item) => ({ ok: true, status: 200, item: clone(item), savedList: clone(state.store.saved) });

  function saveNew(body) {
    const store = state.store;
    if (store.saved.length >= SAVED_LIMIT) {
      return failure(409, 'SAVED_LIMIT',
        `셈은 ${SAVED_LIMIT}개까지 저장할 수 있습니다. 쓰지 않는 셈을 지운 뒤 다시 저장해 주세요.`);
    }
    const name = cleanText(body.name);
    if (!name) return nameRequired();
    if (!canStore(state.issued + 1n)) {
      return failure(409, 'SEQ_LIMIT', '셈 번호가 한계에 이르러 이 PC에는 새 셈을 저장할 수 없습니다.');
    }
    state.issued += 1n;
    store.seq = storedSeq(state.issued);
    const day = today();
    const item = {
      id: `L${state.issued}`,
      calcId: typeof body.calcId === 'string' ? wellFormed(body.calcId) : '',
      name,
      folder: cutUnits(cleanText(body.folder), FOLDER_UNITS),
      v: inputsOf(body.v),
      memo: cutUnits(cleanText(body.memo), MEMO_UNITS),
      created: day,
      updated: day,
      pinned: false,
      inFlow: body.inFlow === true,
      alert: cleanAlert(body.alert, null),
      share: null,
      hist: [],
      tags: cleanTags(body.tags),
      uploaded: false,
    };
    store.saved.unshift(item);
    addAct('save', `'${name}' 셈을 저장했습니다`);
    return commit(written(item));
  }

  function overwrite(item, body) {
    const { error, changes } = changesOf(body, item);
    if (error) return error;
    const hist = Array.isArray(item.hist) ? item.hist : [];
    hist.unshift({ at: now(), note: cleanText(body.note), v: isObject(item.v) ? item.v : {} });
    item.hist = hist.slice(0, HIST_LIMIT);
    item.v = inputsOf(body.v);
    Object.assign(item, changes, { updated: today() });
    addAct('update', `'${item.name}' 셈을 덮어썼습니다`);
    return commit(written(item));
  }

  function change(item, body) {
    const { error, changes } = changesOf(body, item);
    if (error) return error;
    Object.assign(item, changes, { updated: today() });
    addAct('change', `'${item.name}' 셈을 고쳤습니다`);
    return commit(written(item));
  }

  function remove(index) {
    const store = state.store;
    const [item] = store.saved.splice(index, 1);
    store.trash.unshift(Object.assign(item, { deletedAt: today(), share: null }));
    addAct('delete', `'${item.name}' 셈을 휴지통으로 옮겼습니다`);
    return commit(written(item));
  }

  function session() {
    const store = state.store;
    return {
      ok: true,
      status: 200,
      user: {
        id: 'local', nick: '이 PC', email: '', provider: 'local', joined: '',
        notify: {}, noti: [], prefs: {}, profiles: [],
        saved: clone(store.saved), trash: clone(store.trash), acts: clone(store.acts),
      },
    };
  }

  function bootstrap() {
    const snap = state.snapshot;
    if (!snap || snap.ok === false) return offline();
    return Object.assign(clone(snap), { ok: true, status: 200 });
  }

  async function respond(method, path, body) {
    try {
      await ready;
    } catch {
      return storeFailure();
    }
    const route = path.split(/[?#]/)[0];
    const b = isObject(body) ? body : {};
    if (method === 'GET' && route === '/api/me') return session();
    if (method === 'GET' && route === '/api/public/bootstrap') return bootstrap();
    if (method === 'POST' && route === '/api/public/events') return { ok: true, status: 200 };
    if (method === 'POST' && route === '/api/me/calcs') return saveNew(b);
    const m = /^\/api\/me\/calcs\/([^/]+)$/.exec(route);
    if (m && (method === 'PUT' || method === 'PATCH' || method === 'DELETE')) {
      let id;
      try { id = decodeURIComponent(m[1]); } catch { return notFound(); }
      const index = state.store.saved.findIndex((s) => isObject(s) && s.id === id);
      if (index < 0) return notFound();
      const item = state.store.saved[index];
      if (method === 'PUT') return overwrite(item, b);
      if (method === 'PATCH') return change(item, b);
      return remove(index);
    }
    return offline();
  }

  let csrf = '';
  function finish(answer) {
    if (typeof answer.csrf === 'string') csrf = answer.csrf;
    if (answer.status === 401) {
      try { API.onUnauthorized(answer); } catch { /* the page's handler is its own business */ }
    }
    return answer;
  }

  const API = {
    async request(method, path, body) {
      let answer;
      try {
        answer = await respond(String(method || 'GET').toUpperCase(), String(path || ''), body);
      } catch {
        answer = storeFailure();
      }
      return finish(answer);
    },
    get: (path) => API.request('GET', path),
    post: (path, body) => API.request('POST', path, body),
    put: (path, body) => API.request('PUT', path, body),
    patch: (path, body) => API.request('PATCH', path, body),
    del: (path) => API.request('DELETE', path),
    setCsrf(token) { csrf = typeof token === 'string' ? token : ''; },
    getCsrf: () => csrf,
    // Replaced by the member area; called with the answer of every 401.
    onUnauthorized() {},
  };

  return { invoke, ready, persist, API };
})();

// The offline status bar: tells where saved calculations stay and, once the site can be
// reached again, offers the way back to it.
(() => {
  let asked = 0;
  async function checkSite(link) {
    const mine = ++asked;
    let online = false;
    try {
      online = (await invoke('site_online')) === true;
    } catch {
      online = false;
    }
    // A slow answer must not overrule a newer one.
    if (mine === asked) link.hidden = !online;
  }

  document.addEventListener('DOMContentLoaded', () => {
    const bar = document.createElement('div');
    bar.id = 'offBar';
    bar.className = 'offBar';
    bar.setAttribute('role', 'status');
    bar.innerHTML =
      '<span class="offText"><strong>오프라인</strong> 저장한 셈은 이 PC에 보관되고, 로그인하면 계정으로 옮길 수 있습니다.</span>' +
      `<a id="offLink" class="offLink" href="${SITE_URL}" hidden>인터넷에 연결되었습니다 · 온라인으로 전환</a>`;
    const footer = document.querySelector('footer');
    if (footer) footer.before(bar); else document.body.append(bar);
    const link = bar.querySelector('#offLink');
    checkSite(link);
    setInterval(() => checkSite(link), 30000);
  });
})();
