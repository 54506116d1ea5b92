// The page's shell kept by the page itself in the browser mode (`halvesta-headless --serve`): the
// core serves the page, so a reload while the core does not answer (stopped, or hanging) would
// wait for it. This service worker serves the origin (its address and scope name no token, and
// neither does anything it keeps: whatever holds the port after the core shares the origin). It
// keeps the page, its script and style sheet and the product mark as the core served them, under
// their names without the token, and answers:
// - the page (a navigation to a guarded address `/TOKEN/`) from the core, or from the kept copy
//   when the core has not answered within `WAIT_MS`, marked so that the page says at once that the
//   core does not answer;
// - the script and the style sheet (`/TOKEN/assets/…`, named by their content) and the product
//   mark from the kept copy, else from the core.
// The core serves this script led by `DIGESTS`, the SHA-256 of each file it serves for the page:
// a file is kept only when its bytes match, and a kept copy that no longer matches (another holder
// of the port may have written the browser's copy) is dropped, never answered. Neither is an
// answer from the port that does not match passed on: whatever holds the port while the core does
// not could answer in the core's place, and a page of its own would run in the page's origin.
// Every other page of the origin (a navigation to any other address of it) is passed on sandboxed
// (`Content-Security-Policy: sandbox`): shown, but never run as the origin's, so nothing that
// answers the port can read what the origin keeps or register a worker of its own.
// Anything else (commands, events, dialogs, local files, the page's probes) is never answered here
// nor kept: it goes to the core as it is.
/* global DIGESTS */
const CACHE = 'halvesta-shell-v2';
const WAIT_MS = 1000;
/** What the kept page carries when it was answered in place of a silent core. */
const SILENT_MARK = 'data-core-silent';

const ORIGIN = self.location.origin;
/** The digest of each file the core serves for the page, by its name ("/index.html", "/assets/…"). */
const KNOWN = typeof DIGESTS === 'object' && DIGESTS !== null ? DIGESTS : {};
const GUARDED = /^\/[0-9a-f]{64}(\/.*)$/;
const PAGE = '/index.html';

/** Answered for a file of the page whose bytes are not the ones its core serves. */
const NOT_THE_CORES = 'not the core\'s file';

/**
 * The name of the kept file a request asks for, NOT_THE_CORES for a file of the page the core has
 * no digest of, or null for one left to the core.
 */
function keptName(url, navigate) {
  if (url.origin !== ORIGIN || url.search !== '') return null;
  const m = GUARDED.exec(url.pathname);
  if (!m) return null;
  const name = m[1] === '/' ? PAGE : m[1];
  if (navigate) return name === PAGE ? PAGE : null;
  const loaded = name.startsWith('/assets/') || name === '/halvesta-mark.png';
  if (!loaded) return null;
  return Object.prototype.hasOwnProperty.call(KNOWN, name) ? name : NOT_THE_CORES;
}

const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
const matches = async (name, bytes) => KNOWN[name] !== undefined && hex(await crypto.subtle.digest('SHA-256', bytes)) === KNOWN[name];
const keyOf = (name) => `${ORIGIN}${name}`;

/** Keeps the core's answer for `name` when its bytes are the ones the core's digest names. */
async function keep(cache, name, response) {
  const bytes = await response.arrayBuffer();
  if (!(await matches(name, bytes))) return;
  // A response of its own: the fetched one would keep the address it came from, token and all.
  const headers = new Headers();
  for (const h of ['Content-Type', 'Content-Security-Policy']) if (response.headers.has(h)) headers.set(h, response.headers.get(h));
  await cache.put(keyOf(name), new Response(bytes, { status: 200, headers }));
}

/**
 * The kept copy of `name` when it still matches its digest. One that does not is never answered
 * (the core's answer, kept meanwhile, takes its place).
 */
async function keptFile(cache, name) {
  const kept = await cache.match(keyOf(name));
  if (!kept) return null;
  const bytes = await kept.arrayBuffer();
  if (!(await matches(name, bytes))) return null;
  return new Response(bytes, { status: 200, headers: kept.headers });
}

/** The files the page loads: its relative `src` and `href` values that the core has digests of. */
function filesOf(html) {
  return [...html.matchAll(/(?:src|href)="\.(\/[^"]*)"/g)].map((m) => m[1]).filter((name) => KNOWN[name] !== undefined);
}

self.addEventListener('install', (event) => {
  event.waitUntil(
    (async () => {
      // The page that registered this worker names the guarded address to fetch the files from.
      const cache = await caches.open(CACHE);
      for (const client of await self.clients.matchAll({ type: 'window', includeUncontrolled: true })) {
        const m = GUARDED.exec(new URL(client.url).pathname);
        if (!m) continue;
        const base = `${ORIGIN}${new URL(client.url).pathname.slice(0, 65)}`;
        try {
          const page = await fetch(`${base}/`, { cache: 'no-store' });
          if (page.status !== 200) continue;
          const html = await page.clone().text();
          await keep(cache, PAGE, page);
          for (const name of filesOf(html)) {
            const file = await fetch(`${base}${name}`, { cache: 'no-store' });
            if (file.status === 200) await keep(cache, name, file);
          }
          break;
        } catch {
          // that page's core does not answer: the files are kept as the page next loads them
        }
      }
      await self.skipWaiting();
    })(),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      // Other caches of the origin (an earlier worker's, under token addresses, or another holder's)
      // and files the core no longer serves go.
      for (const name of await caches.keys()) if (name !== CACHE) await caches.delete(name);
      const cache = await caches.open(CACHE);
      for (const request of await cache.keys()) {
        const name = new URL(request.url).pathname;
        if (new URL(request.url).origin !== ORIGIN || KNOWN[name] === undefined) await cache.delete(request);
      }
      await self.clients.claim();
    })(),
  );
});

const refused = () => new Response(NOT_THE_CORES, { status: 502, headers: { 'Content-Type': 'text/plain; charset=utf-8' } });

/**
 * The core's answer for `name`, kept, when it is a whole one whose bytes match the digest; null
 * for any other (passed on by no one: it may come from whatever holds the port).
 */
async function fromCore(cache, request, name) {
  const response = await fetch(request);
  if (response.status !== 200) return null;
  const bytes = await response.arrayBuffer();
  if (!(await matches(name, bytes))) return null;
  const headers = new Headers(response.headers);
  headers.delete('content-length');
  headers.delete('content-encoding');
  const mine = new Response(bytes, { status: 200, statusText: response.statusText, headers });
  await keep(cache, name, mine.clone());
  return mine;
}

/** The port's answer to a navigation the worker does not know, shown but never run as the origin's. */
async function sandboxed(request) {
  const response = await fetch(request);
  if (response.type === 'opaqueredirect') return response; // where it leads comes back here
  const headers = new Headers(response.headers);
  headers.set('Content-Security-Policy', 'sandbox');
  const empty = [101, 103, 204, 205, 304].includes(response.status);
  return new Response(empty ? null : response.body, { status: response.status, statusText: response.statusText, headers });
}

/** The kept page, marked as answered in place of the core. */
async function markedShell(kept) {
  const html = (await kept.text()).replace(/<html(\s|>)/, `<html ${SILENT_MARK}$1`);
  const headers = new Headers(kept.headers);
  headers.delete('content-length');
  headers.delete('content-encoding');
  return new Response(html, { status: 200, headers });
}

/**
 * The core's page when it comes within WAIT_MS and is the one the digest names; else the kept one,
 * marked. A failed call fails as it is, and without a kept one a page that is not the core's is
 * refused.
 */
async function pageFromCoreOrKept(request) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), WAIT_MS)));
  const cache = await caches.open(CACHE);
  const answer = fromCore(cache, request, PAGE);
  answer.catch(() => {}); // a failed call is answered as it is below, once the kept copy is read
  const kept = await keptFile(cache, PAGE);
  if (!kept) {
    clearTimeout(timer);
    return (await answer) ?? refused();
  }
  const first = await Promise.race([answer, late]);
  clearTimeout(timer);
  return first ?? markedShell(kept);
}

async function keptOrCore(request, name) {
  const cache = await caches.open(CACHE);
  return (await keptFile(cache, name)) ?? (await fromCore(cache, request, name)) ?? refused();
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  const navigate = request.mode === 'navigate';
  const name = keptName(url, navigate);
  if (name === PAGE) event.respondWith(pageFromCoreOrKept(request));
  else if (name === NOT_THE_CORES) event.respondWith(refused());
  else if (name) event.respondWith(keptOrCore(request, name));
  else if (navigate && url.origin === ORIGIN) event.respondWith(sandboxed(request));
});
