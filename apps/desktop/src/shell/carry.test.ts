import { describe, expect, it, vi } from 'vitest';
import { openCarry, sealCarry, splitCarry, withCarry } from './carry';
import { type GoneWatch, httpShim } from './httpBridge';
import { keptEntries, keptStorage } from './pageCopy';

const KEY = 'ab'.repeat(32);
const typed = { 'halvesta.photo-note.p1': '逆光，再等一刻', 'halvesta.place.demo': '{"activeId":"p1"}', 'halvesta.gone': null };

describe('what a page a stranger\'s worker took carries to the next start', () => {
  it('is read only under the page key it was sealed under, and whole', async () => {
    const sealed = await sealCarry(KEY, typed);
    expect(sealed).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(sealed).not.toContain(Buffer.from('逆光').toString('base64'));
    expect(await openCarry(KEY, sealed)).toEqual(typed);
    expect(await sealCarry(KEY, typed)).not.toBe(sealed); // a fresh nonce each time
    const flipped = `${sealed.slice(0, 20)}${sealed[20] === 'A' ? 'B' : 'A'}${sealed.slice(21)}`;
    for (const [key, text] of [['cd'.repeat(32), sealed], [KEY, flipped], [KEY, sealed.slice(0, -4)], [KEY, '']]) expect(await openCarry(key, text)).toBeNull();
    // only the page's own entries
    expect(await openCarry(KEY, await sealCarry(KEY, { other: 'x' } as never))).toBeNull();
  });

  it.each([
    ['#/project/demo', '#/project/demo'],
    ['', ''],
    ['#', ''],
  ])('rides before the route %j, which the page keeps', (route, kept) => {
    expect(splitCarry(withCarry(route, 'S3a_-'))).toEqual({ sealed: 'S3a_-', hash: kept });
    expect(splitCarry(route)).toEqual({ sealed: null, hash: route });
  });

  it('goes, sealed, to the later start\'s own origin only, and sends nothing on the way; the page there takes it back', async () => {
    vi.stubGlobal('EventSource', class {
      close() {}
      addEventListener() {}
    });
    try {
      for (const home of ['http://127.9.8.7:1', 'http://127.0.0.1:1']) {
        const asked: string[] = [];
        vi.stubGlobal('fetch', async (url: string) => (asked.push(String(url)), new Response(JSON.stringify({ key: KEY }))));
        const listeners: (() => void)[] = [];
        const container = { controller: null as unknown, addEventListener: (_: string, f: () => void) => void listeners.push(f) };
        vi.stubGlobal('navigator', { serviceWorker: container });
        const went: [string, string][] = [];
        let probes = 0;
        const watch: GoneWatch = {
          onGone() {},
          retryMs: 1000,
          probe: async () => (probes++, { token: 'later', home }),
          carry: (address, sealed) => void went.push([address, sealed]),
        };
        const shim = httpShim('http://127.0.0.1:1/tok/', () => null, watch);
        await shim.pageKey;
        shim.keptCopy!.carryOver!(() => typed);
        container.controller = { scriptURL: 'http://127.0.0.1:1/planted.js' };
        for (const f of listeners) f();
        await vi.waitFor(() => expect(probes).toBe(1));
        await vi.waitFor(() => expect(went.length > 0 || home.includes('127.0.0.1')).toBe(true));
        await new Promise((r) => setTimeout(r, 0));
        expect(asked).toEqual(['http://127.0.0.1:1/tok/session']);
        if (home.includes('127.0.0.1')) {
          expect(went).toEqual([]); // never back to the origin the worker holds
          continue;
        }
        expect(went.map(([a]) => a)).toEqual(['http://127.9.8.7:1/later/']);
        // the page loaded there opens it with its key and keeps it as what it changed
        const [, sealed] = went[0];
        const posted: { tab: string; entries: unknown }[] = [];
        vi.stubGlobal('fetch', async (_url: string, init?: RequestInit) => {
          if (init?.method === 'POST') posted.push(JSON.parse(String(init.body)));
          return new Response(JSON.stringify(init?.method === 'POST' ? {} : { entries: { 'halvesta.gone': 'old', 'halvesta-locale': 'en' } }));
        });
        const storage = await keptStorage(
          { base: () => 'http://127.9.8.7:1/later/', answering: () => true, carried: () => openCarry(KEY, sealed) },
          { addEventListener: () => {} } as unknown as Window,
          null,
        );
        expect(keptEntries(storage)).toEqual({ 'halvesta-locale': 'en', 'halvesta.photo-note.p1': '逆光，再等一刻', 'halvesta.place.demo': '{"activeId":"p1"}' });
        // (its place is the tab's own: the copy keeps it under the tab's name)
        await vi.waitFor(() => expect(posted.length).toBe(1));
        const { 'halvesta.place.demo': place, ...shared } = typed;
        expect(posted[0].entries).toEqual({ ...shared, [`halvesta.tab.${posted[0].tab}/halvesta.place.demo`]: place });
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
