// Start of the page: the address, the public bootstrap, the session, then the first screen.
'use strict';

(async () => {
  // An old hash address (#/me) becomes the path it names.
  if (location.hash.startsWith('#/')) history.replaceState(null, '', location.hash.slice(1));
  setupSearch();
  const boot = await API.get('/api/public/bootstrap');
  if (boot.ok) applyBootstrap(boot);
  else toast('기준값을 불러오지 못했습니다. 내장 기본값으로 계산합니다');
  await loadSession();
  route();
})();
