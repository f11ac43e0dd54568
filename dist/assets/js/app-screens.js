// The page shell: the router and its screens, the header search, the modal and the toast.
// In-page navigation uses buttons with `data-go`; the page makes no links of its own.
'use strict';

const STATE = { user: null, site: null };

function esc(s) {
  const map = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  return String(s ?? '').replace(/[&<>"']/g, (c) => map[c]);
}

function setTitle(title) {
  document.title = title ? `${title} · 다온비` : '다온비 — 생활 계산기';
}

function toast(message) {
  const box = document.getElementById('toast');
  if (!box) return;
  box.textContent = message;
  box.classList.add('on');
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => box.classList.remove('on'), 3200);
}

// --- modal ---

function openModal(html) {
  let dim = document.getElementById('dim');
  if (!dim) {
    dim = document.createElement('div');
    dim.id = 'dim';
    dim.className = 'dim';
    dim.addEventListener('click', (e) => { if (e.target === dim) closeModal(); });
    dim.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeModal(); });
    document.body.append(dim);
  }
  dim.innerHTML = `<div class="modal" role="dialog" aria-modal="true">${html}</div>`;
  dim.classList.add('on');
  const first = dim.querySelector('input, button');
  if (first) setTimeout(() => first.focus(), 0);
  return dim.firstElementChild;
}

function closeModal() {
  const dim = document.getElementById('dim');
  if (dim) dim.classList.remove('on');
}

// --- where the page can go ---

// The screens and, from the member area on, the saved calculations; shared by the header
// search and the quick-find palette.
function pageEntries() {
  return [{ label: '홈', hint: '다온비 소개', kw: 'home 처음 시작 소개', go: '/' }];
}

function findEntries(query, limit) {
  const norm = (s) => String(s ?? '').toLowerCase().replace(/\s+/g, ' ').trim();
  const words = norm(query).split(' ').filter(Boolean);
  return pageEntries()
    .filter((e) => {
      const hay = norm(`${e.label} ${e.hint || ''} ${e.kw || ''}`);
      return words.every((w) => hay.includes(w));
    })
    .slice(0, limit);
}

// --- router ---

const ROUTES = {
  '/': renderHome,
  '/index.html': renderHome,
  '/assets/index.html': renderHome,
};

function currentPath() {
  return location.pathname.replace(/\/+$/, '') || '/';
}

function route() {
  const app = document.getElementById('app');
  if (!app) return;
  const view = Object.hasOwn(ROUTES, currentPath()) ? ROUTES[currentPath()] : renderNotFound;
  view(app, new URLSearchParams(location.search));
  closeSuggest();
}

function go(path) {
  if (path !== location.pathname + location.search) history.pushState(null, '', path);
  route();
}

window.addEventListener('popstate', route);
document.addEventListener('click', (e) => {
  const target = e.target instanceof Element ? e.target.closest('[data-go]') : null;
  if (!target) return;
  e.preventDefault();
  go(target.dataset.go);
});

// --- screens ---

function renderHome(app) {
  setTitle('');
  const saved = STATE.user && Array.isArray(STATE.user.saved) ? STATE.user.saved.length : 0;
  const asOf = STATE.site && STATE.site.asOf ? `<p class="muted">기준값 ${esc(STATE.site.asOf)} 기준</p>` : '';
  app.innerHTML = `
    <section class="hero">
      <h1>다온비</h1>
      <p class="lead">월급 실수령액, 퇴직금, 대출 이자, 나이와 날짜까지 생활 속 셈을 그해 공식 기준값으로 풀어 주는 계산기 모음입니다.</p>
      ${asOf}
    </section>
    <section class="card">
      <h2>계산기는 사이트에서 불러옵니다</h2>
      <p>이 화면에는 계산기가 들어 있지 않습니다. 인터넷에 연결되면 다온비 사이트에서 계산기를 불러와 쓸 수 있습니다.</p>
    </section>
    <section class="card">
      <h2>내 셈</h2>
      <p>${saved ? `저장한 셈이 ${saved}개 있습니다.` : '아직 저장한 셈이 없습니다.'}</p>
      <button type="button" class="btn" data-go="/me">내 셈 보기</button>
    </section>`;
}

function renderNotFound(app) {
  setTitle('페이지를 찾을 수 없습니다');
  app.innerHTML = `
    <section class="card empty">
      <h1>페이지를 찾을 수 없습니다</h1>
      <p>주소가 바뀌었거나 이 화면에서는 열 수 없는 페이지입니다.</p>
      <button type="button" class="btn brand" data-go="/">홈으로</button>
    </section>`;
}

// --- header search ---

function closeSuggest() {
  const list = document.getElementById('hqs');
  const input = document.getElementById('hq');
  if (list) { list.hidden = true; list.innerHTML = ''; }
  if (input) { input.value = ''; input.setAttribute('aria-expanded', 'false'); }
}

function setupSearch() {
  const input = document.getElementById('hq');
  const list = document.getElementById('hqs');
  if (!input || !list) return;
  let shown = [];
  let sel = 0;

  function draw() {
    const query = input.value.trim();
    shown = query ? findEntries(query, 8) : [];
    sel = Math.min(sel, Math.max(shown.length - 1, 0));
    list.innerHTML = shown.length
      ? shown.map((e, i) => `<li role="option" aria-selected="${i === sel}"${i === sel ? ' class="sel"' : ''}>` +
          `<button type="button" data-go="${esc(e.go)}">${esc(e.label)} <small>${esc(e.hint)}</small></button></li>`).join('')
      : '<li class="none">찾는 화면이 없습니다. 계산기는 다온비 사이트에서 찾을 수 있습니다.</li>';
    list.hidden = !query;
    input.setAttribute('aria-expanded', String(!list.hidden));
  }

  input.addEventListener('input', () => { sel = 0; draw(); });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (!shown.length) return;
      e.preventDefault();
      sel = (sel + (e.key === 'ArrowDown' ? 1 : shown.length - 1)) % shown.length;
      draw();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (shown[sel]) go(shown[sel].go);
    } else if (e.key === 'Escape') {
      closeSuggest();
    }
  });
  document.addEventListener('click', (e) => {
    if (e.target instanceof Element && !e.target.closest('.search')) list.hidden = true;
  });
}

// What the shell keeps of the public bootstrap.
function applyBootstrap(boot) {
  const rates = boot.rates && typeof boot.rates === 'object' ? boot.rates : {};
  STATE.site = {
    asOf: typeof rates.asOf === 'string' ? rates.asOf : '',
    settings: boot.settings && typeof boot.settings === 'object' ? boot.settings : {},
    notices: Array.isArray(boot.notices) ? boot.notices : [],
    today: typeof boot.today === 'string' ? boot.today : '',
  };
}
