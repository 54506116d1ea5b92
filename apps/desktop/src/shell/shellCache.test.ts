import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SILENT_MARK, keepShell } from './shellCache';

// public/shell-cache.js run in a scripted worker scope: its registration's scope, its cache and the
// core behind `fetch`, which answers each address from `core` (or holds it, or fails it).
const ORIGIN = 'http://127.0.0.1:4100';
const SCOPE = `${ORIGIN}/tok/`;
const page = (script: string) => `<!doctype html>\n<html lang="zh-CN"><head><link rel="icon" href="./halvesta-mark.png" /><script type="module" crossorigin src="./assets/${script}.js"></script><link rel="stylesheet" href="./assets/index.css"></head><body></body></html>`;

type Handler = (e: unknown) => void;
let handlers: Map<string, Handler>;
let kept: Map<string, Response>;
let core: Map<string, string | 'held' | 'failed'>;
let asked: string[];

function fakeScope() {
  handlers = new Map();
  kept = new Map();
  asked = [];
  const cache = {
    put: async (key: string, res: Response) => void kept.set(key, res),
    match: async (key: string) => kept.get(key)?.clone(),
    keys: async () => [...kept.keys()].map((url) => ({ url })),
    delete: async (req: { url: string }) => kept.delete(req.url),
    addAll: async (urls: string[]) => {
      for (const url of urls) kept.set(url, await fetch(url));
    },
  };
  vi.stubGlobal('self', {
    registration: { scope: SCOPE },
    addEventListener: (type: string, f: Handler) => handlers.set(type, f),
    skipWaiting: async () => {},
  });
  vi.stubGlobal('caches', { open: async () => cache });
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

async function install() {
  let done: Promise<unknown> = Promise.resolve();
  handlers.get('install')!({ waitUntil: (p: Promise<unknown>) => (done = p) });
  await done;
}

beforeEach(async () => {
  core = new Map([
    [SCOPE, page('index-a')],
    [`${SCOPE}assets/index-a.js`, 'script a'],
    [`${SCOPE}assets/index.css`, 'style'],
    [`${SCOPE}halvesta-mark.png`, 'mark'],
  ]);
  fakeScope();
  vi.resetModules();
  await import('../../public/shell-cache.js' as string);
  await install();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the kept page shell', () => {
  it('keeps the page and what it loads when installed, nothing else', () => {
    expect([...kept.keys()].sort()).toEqual([SCOPE, `${SCOPE}assets/index-a.js`, `${SCOPE}assets/index.css`, `${SCOPE}halvesta-mark.png`].sort());
  });

  it.each([
    ['a command', `${SCOPE}invoke`, { method: 'POST' }],
    ['the event stream', `${SCOPE}events`, {}],
    ['a local file', `${SCOPE}file?path=%2Fcache%2Fp1.jpg`, {}],
    ['the page’s ping of the core', SCOPE, {}],
    ['a page of another address', `${ORIGIN}/other/`, { mode: 'navigate' }],
    ['another origin', 'http://127.0.0.1:4200/tok/', { mode: 'navigate' }],
  ])('leaves %s to the core, unkept', (_what, url, init) => {
    asked = [];
    expect(respond(url, init)).toBeNull();
    expect(asked).toEqual([]);
  });

  it('answers the page from the core while it answers, and keeps its newest page, dropping files it no longer loads', async () => {
    core.set(`${SCOPE}index.html`, page('index-b'));
    core.set(`${SCOPE}assets/index-b.js`, 'script b');
    expect(await (await respond(`${SCOPE}index.html`, { mode: 'navigate' }))!.text()).toBe(page('index-b'));
    expect(await kept.get(SCOPE)!.clone().text()).toBe(page('index-b'));
    expect(kept.has(`${SCOPE}assets/index-a.js`)).toBe(false);
    // the new script is asked of the core once, then answered from the kept copy
    expect(await (await respond(`${SCOPE}assets/index-b.js`))!.text()).toBe('script b');
    asked = [];
    expect(await (await respond(`${SCOPE}assets/index-b.js`))!.text()).toBe('script b');
    expect(asked).toEqual([]);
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

  it('registers for the guarded address only, and where the page has no service workers does nothing', () => {
    const register = vi.fn(async () => ({}) as ServiceWorkerRegistration);
    keepShell(SCOPE, { register });
    expect(register).toHaveBeenCalledWith(`${SCOPE}shell-cache.js`, { scope: SCOPE });
    expect(() => keepShell(SCOPE, undefined)).not.toThrow();
  });
});
