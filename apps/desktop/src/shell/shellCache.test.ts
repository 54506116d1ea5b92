import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SILENT_MARK, dropWorkers, keepShell } from './shellCache';

// public/shell-cache.js run in a scripted worker scope: the origin's clients, its cache and the
// core behind `fetch`, which answers each address from `core` (or holds it, or fails it), and the
// digests the core serves the worker with.
const ORIGIN = 'http://127.0.0.1:4100';
const TOKEN = '5a'.repeat(32);
const SCOPE = `${ORIGIN}/${TOKEN}/`;
const page = (script: string) => `<!doctype html>\n<html lang="zh-CN"><head><link rel="icon" href="./halvesta-mark.png" /><script type="module" crossorigin src="./assets/${script}.js"></script><link rel="stylesheet" href="./assets/index.css"></head><body></body></html>`;
const sha = (text: string) => createHash('sha256').update(text).digest('hex');

type Handler = (e: unknown) => void;
let handlers: Map<string, Handler>;
let kept: Map<string, Response>;
let otherCaches: Set<string>;
let core: Map<string, string | 'held' | 'failed'>;
let digests: Record<string, string>;
let asked: string[];

function fakeScope() {
  handlers = new Map();
  kept = new Map();
  otherCaches = new Set(['halvesta-shell-v1']);
  asked = [];
  const cache = {
    put: async (key: string, res: Response) => void kept.set(key, res),
    match: async (key: string) => kept.get(key)?.clone(),
    keys: async () => [...kept.keys()].map((url) => ({ url })),
    delete: async (req: string | { url: string }) => kept.delete(typeof req === 'string' ? req : req.url),
  };
  vi.stubGlobal('self', {
    location: { origin: ORIGIN },
    clients: { matchAll: async () => [{ url: `${SCOPE}#/projects` }], claim: async () => {} },
    addEventListener: (type: string, f: Handler) => handlers.set(type, f),
    skipWaiting: async () => {},
  });
  vi.stubGlobal('DIGESTS', digests);
  vi.stubGlobal('caches', {
    open: async () => cache,
    keys: async () => ['halvesta-shell-v2', ...otherCaches],
    delete: async (name: string) => otherCaches.delete(name),
  });
  vi.stubGlobal('fetch', (request: string | { url: string }) => {
    const url = typeof request === 'string' ? request : request.url;
    asked.push(url);
    const answer = core.get(url);
    if (answer === 'held') return new Promise(() => {});
    if (answer === 'failed' || answer === undefined) return Promise.reject(new TypeError('Failed to fetch'));
    return Promise.resolve(new Response(answer, { status: 200, headers: { 'Content-Type': 'text/html', 'Content-Security-Policy': "default-src 'self'" } }));
  });
}

/** The worker's answer to a request, or null when it leaves the request to the core. */
function respond(url: string, init: { method?: string; mode?: string } = {}): Promise<Response> | null {
  let answer: Promise<Response> | null = null;
  handlers.get('fetch')!({ request: { url, method: init.method ?? 'GET', mode: init.mode ?? 'cors' }, respondWith: (p: Promise<Response>) => (answer = p) });
  return answer;
}

async function lifecycle(type: 'install' | 'activate') {
  let done: Promise<unknown> = Promise.resolve();
  handlers.get(type)!({ waitUntil: (p: Promise<unknown>) => (done = p) });
  await done;
}

const FILES: [string, string][] = [
  ['/index.html', page('index-a')],
  ['/assets/index-a.js', 'script a'],
  ['/assets/index.css', 'style'],
  ['/halvesta-mark.png', 'mark'],
];

beforeEach(async () => {
  core = new Map(FILES.map(([name, text]) => [name === '/index.html' ? SCOPE : `${SCOPE}${name.slice(1)}`, text]));
  digests = Object.fromEntries(FILES.map(([name, text]) => [name, sha(text)]));
  fakeScope();
  vi.resetModules();
  await import('../../public/shell-cache.js' as string);
  await lifecycle('install');
  await lifecycle('activate');
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the kept page shell', () => {
  it('keeps the page and what it loads under names without the token, in responses that name no address', async () => {
    expect([...kept.keys()].sort()).toEqual(FILES.map(([name]) => `${ORIGIN}${name}`).sort());
    for (const res of kept.values()) expect(res.url).toBe('');
    // an earlier worker's cache, under token addresses, went
    expect(otherCaches.size).toBe(0);
  });

  it.each([
    ['a command', `${SCOPE}invoke`, { method: 'POST' }],
    ['the event stream', `${SCOPE}events`, {}],
    ['a local file', `${SCOPE}file?path=%2Fcache%2Fp1.jpg`, {}],
    ['a fetch of the page that is no navigation', SCOPE, {}],
    ['another origin', `http://127.0.0.1:4200/${TOKEN}/`, { mode: 'navigate' }],
  ])('leaves %s to the core, unkept', (_what, url, init) => {
    asked = [];
    expect(respond(url, init)).toBeNull();
    expect(asked).toEqual([]);
  });

  it('answers the page from the core while it answers, and keeps a new script once its digest is known', async () => {
    const later = '7b'.repeat(32);
    core.set(`${ORIGIN}/${later}/index.html`, page('index-b'));
    core.set(`${ORIGIN}/${later}/assets/index-b.js`, 'script b');
    digests['/index.html'] = sha(page('index-b'));
    digests['/assets/index-b.js'] = sha('script b');
    expect(await (await respond(`${ORIGIN}/${later}/index.html`, { mode: 'navigate' }))!.text()).toBe(page('index-b'));
    expect(await kept.get(`${ORIGIN}/index.html`)!.clone().text()).toBe(page('index-b'));
    // the new script is asked of the core once, then answered from the kept copy, whatever the token
    expect(await (await respond(`${ORIGIN}/${later}/assets/index-b.js`))!.text()).toBe('script b');
    asked = [];
    expect(await (await respond(`${SCOPE}assets/index-b.js`))!.text()).toBe('script b');
    expect(asked).toEqual([]);
  });

  it('never answers or keeps a copy whose bytes are not the ones the core served', async () => {
    // another holder of the port wrote the kept script and page
    kept.set(`${ORIGIN}/assets/index-a.js`, new Response('planted()'));
    kept.set(`${ORIGIN}/index.html`, new Response(page('index-a').replace('</head>', '<script>planted()</script></head>')));
    expect(await (await respond(`${SCOPE}assets/index-a.js`))!.text()).toBe('script a');
    expect(await kept.get(`${ORIGIN}/assets/index-a.js`)!.clone().text()).toBe('script a');
    // and a page from whatever answers a reload is not kept
    core.set(SCOPE, page('index-a').replace('</head>', '<script>answered()</script></head>'));
    await (await respond(SCOPE, { mode: 'navigate' }))!.text();
    expect(await kept.get(`${ORIGIN}/index.html`)!.clone().text()).not.toContain('answered()');
    // with no kept page, a core that does not answer is waited for
    vi.useFakeTimers();
    core.set(SCOPE, 'held');
    let settled = false;
    void respond(SCOPE, { mode: 'navigate' })!.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(5000);
    expect(settled).toBe(false);
  });

  it('passes on no page or file of the page from the port that is not the core’s, and shows every other page of the origin sandboxed', async () => {
    const planted = page('index-a').replace('</head>', '<script>planted()</script></head>');
    core.set(SCOPE, planted);
    core.set(`${SCOPE}assets/index.css`, 'planted style');
    kept.delete(`${ORIGIN}/assets/index.css`);
    core.set(`${SCOPE}assets/unknown.js`, 'planted()');
    core.set(`${ORIGIN}/steal`, '<script>planted()</script>');
    core.set(`${SCOPE}file?path=%2Fp.jpg`, 'jpeg');
    // the page: the kept one, marked, at once (not after the core's second); without one, refused
    const shell = await respond(SCOPE, { mode: 'navigate' })!;
    expect(await shell.text()).toBe(page('index-a').replace('<html lang', `<html ${SILENT_MARK} lang`));
    kept.delete(`${ORIGIN}/index.html`);
    const bare = await respond(SCOPE, { mode: 'navigate' })!;
    expect([bare.status, await bare.text()]).toEqual([502, 'not the core\'s file']);
    // a file of the page: refused, and not kept
    for (const url of [`${SCOPE}assets/index.css`, `${SCOPE}assets/unknown.js`]) {
      const res = await respond(url)!;
      expect([url, res.status, await res.text()]).toEqual([url, 502, 'not the core\'s file']);
    }
    expect(kept.has(`${ORIGIN}/assets/index.css`)).toBe(false);
    // any other page of the origin, with or without a token: shown, never run as the origin's
    for (const url of [`${ORIGIN}/steal`, `${SCOPE}file?path=%2Fp.jpg`]) {
      const res = await respond(url, { mode: 'navigate' })!;
      expect([url, res.headers.get('Content-Security-Policy')]).toEqual([url, 'sandbox']);
      expect(await res.text()).toBe(core.get(url));
    }
    core.set(`${ORIGIN}/gone`, 'failed');
    await expect(respond(`${ORIGIN}/gone`, { mode: 'navigate' })!).rejects.toThrow('Failed to fetch');
  });

  it('answers the kept page, marked, when the core has not answered within a second, and what it loads at once', async () => {
    vi.useFakeTimers();
    for (const url of core.keys()) core.set(url, 'held');
    const answer = respond(SCOPE, { mode: 'navigate' })!;
    await vi.advanceTimersByTimeAsync(999);
    let settled = false;
    void answer.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const res = await answer;
    expect(await res.text()).toBe(page('index-a').replace('<html lang', `<html ${SILENT_MARK} lang`));
    expect(res.headers.get('Content-Security-Policy')).toBe("default-src 'self'");
    expect(await (await respond(`${SCOPE}assets/index-a.js`))!.text()).toBe('script a');
    expect(await (await respond(`${SCOPE}halvesta-mark.png`, { mode: 'no-cors' }))!.text()).toBe('mark');
  });

  it('a core that has gone fails the page as it is', async () => {
    core.set(SCOPE, 'failed');
    await expect(respond(SCOPE, { mode: 'navigate' })!).rejects.toThrow('Failed to fetch');
  });

  it('registers the origin’s worker at the address its core named, drops every other registration, and where the page has no service workers does nothing', async () => {
    const worker = `/shell-cache.js?v=${'3c'.repeat(16)}`;
    const unregistered: string[] = [];
    type Workers = { active?: string; waiting?: string; installing?: string };
    const registration = (name: string, scope: string, workers: Workers) => ({
      scope,
      ...Object.fromEntries(Object.entries(workers).map(([state, scriptURL]) => [state, { scriptURL }])),
      unregister: async () => void unregistered.push(name),
    });
    const register = vi.fn(async () => ({}) as ServiceWorkerRegistration);
    const getRegistrations = async () =>
      [
        registration('ours', `${ORIGIN}/`, { active: `${ORIGIN}${worker}` }),
        registration('an earlier page’s, under its token', SCOPE, { active: `${SCOPE}shell-cache.js` }),
        registration('planted elsewhere', `${ORIGIN}/`, { active: `${ORIGIN}/planted.js` }),
        registration('planted at the plain address', `${ORIGIN}/`, { active: `${ORIGIN}/shell-cache.js` }),
        registration('another key’s', `${ORIGIN}/`, { active: `${ORIGIN}/shell-cache.js?v=${'00'.repeat(16)}` }),
        registration('ours with a planted one waiting', `${ORIGIN}/`, { active: `${ORIGIN}${worker}`, waiting: `${ORIGIN}/planted.js` }),
        registration('ours with a planted one installing', `${ORIGIN}/`, { active: `${ORIGIN}${worker}`, installing: `${ORIGIN}/planted.js` }),
      ] as unknown as ServiceWorkerRegistration[];
    keepShell(ORIGIN, worker, { register, getRegistrations });
    await vi.waitFor(() => expect(register).toHaveBeenCalled());
    expect(register).toHaveBeenCalledWith(`${ORIGIN}${worker}`, { scope: `${ORIGIN}/`, updateViaCache: 'all' });
    expect(unregistered).toEqual([
      'an earlier page’s, under its token', 'planted elsewhere', 'planted at the plain address', 'another key’s',
      'ours with a planted one waiting', 'ours with a planted one installing',
    ]);
    expect(() => keepShell(ORIGIN, worker, undefined)).not.toThrow();
    // before the page goes to a token's address, every registration goes, its own too
    unregistered.length = 0;
    await dropWorkers(undefined, { getRegistrations });
    expect(unregistered).toHaveLength(7);
  });
});
