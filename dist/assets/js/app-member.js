// The member area: the session, "내 셈" (the saved calculations: rename, move to a folder,
// pin, delete to the trash) and the quick-find palette.
'use strict';

async function loadSession() {
  const res = await API.get('/api/me');
  STATE.user = res.ok && res.user && typeof res.user === 'object' ? res.user : null;
  renderAuthArea();
  return res;
}

function renderAuthArea() {
  const area = document.getElementById('authArea');
  if (!area) return;
  area.innerHTML = STATE.user
    ? `<button type="button" class="who" data-go="/me">${esc(STATE.user.nick || '내 계정')}</button>`
    : '';
}

function savedList() {
  return STATE.user && Array.isArray(STATE.user.saved)
    ? STATE.user.saved.filter((s) => s && typeof s === 'object' && typeof s.id === 'string')
    : [];
}

const savedPath = (id) => `/me?c=${encodeURIComponent(id)}`;

pageEntries = ((base) => function pageEntries() {
  const saved = savedList().map((s) => ({
    label: s.name,
    hint: s.folder ? `내 셈 · ${s.folder}` : '내 셈',
    kw: [s.calcId, s.memo, ...(Array.isArray(s.tags) ? s.tags : [])].join(' '),
    go: savedPath(s.id),
  }));
  return [...base(), { label: '내 셈', hint: '저장한 셈 목록', kw: 'saved 보관함 저장', go: '/me' }, ...saved];
})(pageEntries);

// --- 내 셈 ---

ROUTES['/me'] = renderMe;

function renderMe(app, params) {
  setTitle('내 셈');
  if (!STATE.user) {
    app.innerHTML = '<section class="card empty"><h1>내 셈</h1><p>로그인하면 저장한 셈을 볼 수 있습니다.</p></section>';
    return;
  }
  // Pinned ones first; otherwise the list keeps its own order, newest first.
  const list = savedList();
  const items = [...list.filter((s) => s.pinned === true), ...list.filter((s) => s.pinned !== true)];
  const focus = params.get('c');
  const rows = items.map((s) => {
    const tags = (Array.isArray(s.tags) ? s.tags : []).map((t) => `<span class="tag">#${esc(t)}</span>`).join('');
    return `
      <li class="savedItem${s.pinned === true ? ' pinned' : ''}${s.id === focus ? ' hl' : ''}" data-id="${esc(s.id)}">
        <div class="savedMain">
          <strong class="savedName">${esc(s.name)}</strong>
          ${s.folder ? `<span class="folder">${esc(s.folder)}</span>` : ''}
          <div class="savedMeta">${s.calcId ? `${esc(s.calcId)} · ` : ''}${esc(s.updated || s.created || '')}</div>
          ${s.memo ? `<p class="memo">${esc(s.memo)}</p>` : ''}
          ${tags ? `<div class="tags">${tags}</div>` : ''}
        </div>
        <div class="savedActs">
          <button type="button" class="btn sm" data-act="pin">${s.pinned === true ? '고정 해제' : '고정'}</button>
          <button type="button" class="btn sm" data-act="rename">이름 바꾸기</button>
          <button type="button" class="btn sm" data-act="move">폴더 옮기기</button>
          <button type="button" class="btn sm danger" data-act="delete">삭제</button>
        </div>
      </li>`;
  }).join('');
  app.innerHTML = `
    <section class="me">
      <h1>내 셈 <small class="muted">${items.length}개</small></h1>
      ${rows ? `<ul class="savedList">${rows}</ul>`
        : '<p class="card empty">아직 저장한 셈이 없습니다. 계산기에서 셈을 저장하면 여기에 모입니다.</p>'}
    </section>`;
  const hl = app.querySelector('.savedItem.hl');
  if (hl && typeof hl.scrollIntoView === 'function') hl.scrollIntoView({ block: 'center' });
}

// Takes the list of a successful write, or asks again for what the store now holds.
async function refreshSaved(res) {
  if (res.ok && STATE.user && Array.isArray(res.savedList)) STATE.user.saved = res.savedList;
  else await loadSession();
  if (currentPath() === '/me') route();
}

async function changeSaved(id, patch) {
  const path = `/api/me/calcs/${encodeURIComponent(id)}`;
  const res = patch === null ? await API.del(path) : await API.patch(path, patch);
  if (!res.ok && res.status !== 400) toast(res.message);
  if (res.status !== 400) await refreshSaved(res);
  return res;
}

// A one-field dialog; a refused value keeps it open with the answer's message.
function editDialog({ title, label, value, maxlength, submit, apply }) {
  const box = openModal(`
    <form class="mForm">
      <h2>${esc(title)}</h2>
      <label>${esc(label)}<input name="field" value="${esc(value)}"${maxlength ? ` maxlength="${maxlength}"` : ''} autocomplete="off"></label>
      <p class="err" role="alert"></p>
      <div class="mActs"><button type="button" class="btn" data-close>취소</button><button type="submit" class="btn brand">${esc(submit)}</button></div>
    </form>`);
  const form = box.querySelector('form');
  box.querySelector('[data-close]').addEventListener('click', closeModal);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const res = await apply(form.elements.field.value);
    if (res.status === 400) box.querySelector('.err').textContent = res.message;
    else closeModal();
  });
}

function confirmDelete(item) {
  const box = openModal(`
    <h2>셈 삭제</h2>
    <p>'${esc(item.name)}' 셈을 휴지통으로 옮길까요?</p>
    <div class="mActs"><button type="button" class="btn" data-close>취소</button><button type="button" class="btn danger" data-yes>삭제</button></div>`);
  box.querySelector('[data-close]').addEventListener('click', closeModal);
  box.querySelector('[data-yes]').addEventListener('click', async () => {
    closeModal();
    await changeSaved(item.id, null);
  });
}

document.addEventListener('click', (e) => {
  const button = e.target instanceof Element ? e.target.closest('[data-act]') : null;
  const row = button && button.closest('.savedItem');
  if (!row) return;
  const item = savedList().find((s) => s.id === row.dataset.id);
  if (!item) return;
  const act = button.dataset.act;
  if (act === 'pin') changeSaved(item.id, { pinned: item.pinned !== true });
  else if (act === 'rename') {
    editDialog({ title: '이름 바꾸기', label: '셈 이름', value: item.name, submit: '바꾸기',
      apply: (name) => changeSaved(item.id, { name }) });
  } else if (act === 'move') {
    editDialog({ title: '폴더 옮기기', label: '폴더 이름 (비우면 폴더 없음)', value: item.folder || '', maxlength: 10,
      submit: '옮기기', apply: (folder) => changeSaved(item.id, { folder }) });
  } else if (act === 'delete') confirmDelete(item);
});

// --- quick-find palette ---

const PAL = { sel: 0, items: [], back: null };

function paletteOpen() {
  const p = document.getElementById('palette');
  return Boolean(p && p.classList.contains('on'));
}

function buildPalette() {
  const p = document.createElement('div');
  p.id = 'palette';
  p.className = 'palDim';
  p.innerHTML = `
    <div class="palBox" role="dialog" aria-modal="true" aria-label="빠른 찾기">
      <input id="palQ" type="search" placeholder="화면이나 저장한 셈 이름" autocomplete="off" aria-controls="palList">
      <ul id="palList" role="listbox"></ul>
      <p class="palHint">↑↓ 고르기 · Enter 열기 · Esc 닫기</p>
    </div>`;
  p.addEventListener('click', (e) => { if (e.target === p) closePalette(); });
  p.addEventListener('keydown', paletteKey);
  p.querySelector('#palQ').addEventListener('input', () => { PAL.sel = 0; drawPalette(); });
  p.querySelector('#palList').addEventListener('click', (e) => {
    const li = e.target instanceof Element ? e.target.closest('[data-i]') : null;
    if (li) runPalette(Number(li.dataset.i));
  });
  document.body.append(p);
  return p;
}

function drawPalette() {
  const q = document.getElementById('palQ');
  const list = document.getElementById('palList');
  if (!q || !list) return;
  PAL.items = findEntries(q.value, 30);
  PAL.sel = Math.min(PAL.sel, Math.max(PAL.items.length - 1, 0));
  list.innerHTML = PAL.items.length
    ? PAL.items.map((e, i) => `<li role="option" data-i="${i}" aria-selected="${i === PAL.sel}"${i === PAL.sel ? ' class="sel"' : ''}>` +
        `${esc(e.label)} <small>${esc(e.hint)}</small></li>`).join('')
    : '<li class="none">맞는 항목이 없습니다.</li>';
}

function paletteKey(e) {
  const n = PAL.items.length;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    if (n) PAL.sel = (PAL.sel + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
    drawPalette();
  } else if (e.key === 'Enter') {
    e.preventDefault();
    runPalette(PAL.sel);
  } else if (e.key === 'Escape') {
    e.preventDefault();
    closePalette();
  }
}

function runPalette(index) {
  const entry = PAL.items[index];
  if (!entry) return;
  closePalette();
  go(entry.go);
}

function openPalette() {
  if (!document.body) return;
  closeModal();
  const p = document.getElementById('palette') || buildPalette();
  const q = document.getElementById('palQ');
  if (!paletteOpen()) PAL.back = document.activeElement;
  p.classList.add('on');
  q.value = '';
  PAL.sel = 0;
  drawPalette();
  setTimeout(() => q.focus(), 10);
}

function closePalette() {
  const p = document.getElementById('palette');
  if (!p || !p.classList.contains('on')) return;
  p.classList.remove('on');
  const back = PAL.back;
  PAL.back = null;
  if (back && back.isConnected && typeof back.focus === 'function' && p.contains(document.activeElement)) back.focus();
}

document.addEventListener('keydown', (e) => {
  const k = e.key === 'k' || e.key === 'K' || e.code === 'KeyK';
  if (!k || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
  e.preventDefault();
  if (paletteOpen()) closePalette(); else openPalette();
});
