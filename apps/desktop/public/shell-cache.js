// The page's shell kept by the page itself in the browser mode (`halvesta-headless --serve`): the
// core serves the page, so a reload while the core does not answer (stopped, or hanging) would
// wait for it. This service worker is registered for the guarded address only (its scope is
// `/TOKEN/`). It keeps the page, its script and style sheet and the product mark as the core last
// served them, and answers:
// - the page (a navigation to the scope) from the core, or from the kept copy when the core has
//   not answered within `WAIT_MS`, marked so that the page says at once that the core does not
//   answer;
// - the script and the style sheet (`assets/…` under the scope, named by their content) and the
//   product mark from the kept copy, else from the core.
// Anything else (commands, events, dialogs, local files, the page's pings) is never answered here
// nor kept: it goes to the core as it is.
const CACHE = 'halvesta-shell-v1';
const WAIT_MS = 1000;
/** What the kept page carries when it was answered in place of a silent core. */
const SILENT_MARK = 'data-core-silent';

const scope = new URL(self.registration.scope);
const shellUrl = scope.href;

/** The addresses under the scope that the page loads: its relative `src` and `href` values. */
function assetsOf(html) {
  return [...html.matchAll(/(?:src|href)="(\.\/[^"]*)"/g)].map((m) => new URL(m[1], shellUrl).href);
}

/** Keeps the page as the core served it, and drops the kept files it no longer loads. */
async function keepShell(cache, response) {
  const html = await response.clone().text();
  await cache.put(shellUrl, response);
  const wanted = new Set(assetsOf(html));
  for (const request of await cache.keys()) if (request.url !== shellUrl && !wanted.has(request.url)) await cache.delete(request);
  return wanted;
}

self.addEventListener('install', (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(CACHE);
      const response = await fetch(shellUrl, { cache: 'no-store' });
      if (!response.ok) throw new Error(`the page answered ${response.status}`);
      await cache.addAll([...(await keepShell(cache, response))]);
      await self.skipWaiting();
    })(),
  );
});

/** The core's answer, kept when it is a whole one. */
async function fromCore(cache, request, key) {
  const response = await fetch(request);
  if (response.ok && response.status === 200) {
    if (key === shellUrl) await keepShell(cache, response.clone());
    else await cache.put(key, response.clone());
  }
  return response;
}

/** The kept page, marked as answered in place of the core. */
async function markedShell(kept) {
  const html = (await kept.text()).replace(/<html(\s|>)/, `<html ${SILENT_MARK}$1`);
  const headers = new Headers(kept.headers);
  headers.delete('content-length');
  headers.delete('content-encoding');
  return new Response(html, { status: kept.status, statusText: kept.statusText, headers });
}

/** The core's page when it comes within WAIT_MS; else the kept one, marked. A failed call fails as it is. */
async function pageFromCoreOrKept(request) {
  const cache = await caches.open(CACHE);
  const answer = fromCore(cache, request, shellUrl);
  const kept = await cache.match(shellUrl);
  if (!kept) return answer;
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), WAIT_MS)));
  const first = await Promise.race([answer, late]);
  clearTimeout(timer);
  return first ?? markedShell(kept);
}

async function keptOrCore(request, key) {
  const cache = await caches.open(CACHE);
  return (await cache.match(key)) ?? fromCore(cache, request, key);
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== scope.origin || url.search !== '') return;
  if (request.mode === 'navigate' && (url.pathname === scope.pathname || url.pathname === `${scope.pathname}index.html`)) {
    event.respondWith(pageFromCoreOrKept(request));
  } else if (url.pathname.startsWith(`${scope.pathname}assets/`) || url.pathname === `${scope.pathname}halvesta-mark.png`) {
    event.respondWith(keptOrCore(request, url.href));
  }
});
