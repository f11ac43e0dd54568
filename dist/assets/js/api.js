// The site's data access: the page's API over its own origin. Every call resolves to one
// answer object (ok, status, the answer's keys, and on failure code and message).
'use strict';

const API = (() => {
  const WRITING = new Set(['POST', 'PUT', 'PATCH', 'DELETE']);
  const MSG = {
    NETWORK: '서버에 연결하지 못했습니다. 인터넷 연결을 확인한 뒤 다시 시도해 주세요.',
    BAD_RESPONSE: '서버 응답을 읽지 못했습니다. 잠시 후 다시 시도해 주세요.',
    FAILED: '일시적인 오류가 발생했습니다. 잠시 후 다시 시도해 주세요.',
    FOREIGN: '이 사이트 밖의 주소로는 요청하지 않습니다.',
  };
  const isObject = (x) => x !== null && typeof x === 'object' && !Array.isArray(x);
  const text = (x) => (typeof x === 'string' && x !== '' ? x : null);

  let csrf = '';

  function finish(answer) {
    if (typeof answer.csrf === 'string') csrf = answer.csrf;
    if (answer.status === 401) {
      try { API.onUnauthorized(answer); } catch { /* the page's handler is its own business */ }
    }
    return answer;
  }

  // The held token and the session cookies go to this origin only.
  function ownUrl(path) {
    try {
      const url = new URL(String(path), location.href);
      return url.origin === location.origin ? url : null;
    } catch {
      return null;
    }
  }

  async function request(method, path, body) {
    const verb = String(method || 'GET').toUpperCase();
    const url = ownUrl(path);
    if (!url) return finish({ ok: false, status: 0, code: 'BAD_REQUEST', message: MSG.FOREIGN });

    const headers = { Accept: 'application/json' };
    const init = { method: verb, credentials: 'include', headers };
    if (body !== undefined && verb !== 'GET' && verb !== 'HEAD') {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (WRITING.has(verb) && csrf) headers['X-CSRF-Token'] = csrf;

    let res;
    let raw;
    try {
      res = await fetch(url.href, init);
      raw = await res.text();
    } catch {
      return finish({ ok: false, status: res ? res.status : 0, code: 'NETWORK', message: MSG.NETWORK });
    }

    let data = {};
    if (raw.trim() !== '') {
      try {
        data = JSON.parse(raw);
      } catch {
        return finish({ ok: false, status: res.status, code: 'BAD_RESPONSE', message: MSG.BAD_RESPONSE });
      }
    }
    if (!isObject(data)) data = { data };

    const answer = { ...data, ok: typeof data.ok === 'boolean' ? data.ok : res.ok, status: res.status };
    if (Object.hasOwn(data, 'status')) answer.serverStatus = data.status;
    if (!answer.ok) {
      answer.code = text(data.code) || 'BAD_RESPONSE';
      answer.message = text(data.message) || MSG.FAILED;
    }
    return finish(answer);
  }

  const API = {
    request,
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
  return API;
})();
