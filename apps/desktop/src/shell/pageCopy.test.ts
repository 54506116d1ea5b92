import { describe, expect, it, vi } from 'vitest';
import { askCopy, changes, copyKeeper, keptEntries, keptStorage, memoryStorage } from './pageCopy';

/** The browser's storage of one origin, in memory. */
class MemoryStorage implements Storage {
  private readonly map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(name: string) {
    return this.map.get(name) ?? null;
  }
  setItem(name: string, value: string) {
    this.map.set(name, String(value));
  }
  removeItem(name: string) {
    this.map.delete(name);
  }
  clear() {
    this.map.clear();
  }
  entries() {
    return Object.fromEntries(this.map);
  }
}

const storageOf = (entries: Record<string, string>) => {
  const s = new MemoryStorage();
  for (const [k, v] of Object.entries(entries)) s.setItem(k, v);
  return s;
};

const copy = {
  'halvesta-locale': 'en',
  'halvesta.shortcuts.v1': '{"reject":"d"}',
  'halvesta.edits.pending.v1.p1': '{"box":"…"}',
};

describe('the copy of what the page keeps', () => {
  it('keeps in memory only, as a storage does: each entry, its names in order, its removal', () => {
    const storage = memoryStorage(copy);
    expect([storage.length, storage.key(0), storage.key(3), storage.getItem('halvesta-locale'), storage.getItem('none')]).toEqual([
      3, 'halvesta-locale', null, 'en', null,
    ]);
    storage.setItem('halvesta-locale', 'zh');
    storage.removeItem('halvesta.shortcuts.v1');
    expect(keptEntries(storage)).toEqual({ 'halvesta-locale': 'zh', 'halvesta.edits.pending.v1.p1': '{"box":"…"}' });
    storage.clear();
    expect(storage.length).toBe(0);
  });

  it('lists only the page\'s entries, and what changed between two listings', () => {
    const storage = storageOf({ ...copy, 'other-site': 'x' });
    expect(keptEntries(storage)).toEqual(copy);
    expect(changes(copy, { ...copy, 'halvesta-locale': 'zh', 'halvesta.new': '1' })).toEqual({ 'halvesta-locale': 'zh', 'halvesta.new': '1' });
    expect(changes(copy, { 'halvesta-locale': 'en' })).toEqual({ 'halvesta.shortcuts.v1': null, 'halvesta.edits.pending.v1.p1': null });
    expect(changes(copy, copy)).toEqual({});
  });

  it('sends the core what changed since it last took the copy, again after a failure, and nothing when nothing changed', async () => {
    const storage = storageOf(copy);
    const sent: unknown[] = [];
    let up = true;
    const fetcher = (async (url: string, init: RequestInit) => {
      expect(url).toBe('http://127.5.6.7:1/tok/kept');
      if (!up) throw new TypeError('Failed to fetch');
      const { entries, page, order } = JSON.parse(String(init.body));
      sent.push({ entries });
      places.push([page, order]);
      return new Response('{}');
    }) as unknown as typeof fetch;
    const places: [string, number][] = [];
    let answering = true;
    const keeper = copyKeeper({ base: () => 'http://127.5.6.7:1/tok/', answering: () => answering }, storage, copy, fetcher);
    expect(await keeper.send()).toBe(true);
    expect(sent).toEqual([]);
    storage.setItem('halvesta-locale', 'zh');
    storage.removeItem('halvesta.edits.pending.v1.p1');
    up = false;
    expect(await keeper.send()).toBe(false);
    up = true;
    // while the page knows its core gone, nothing goes (whatever holds the port would get it)
    answering = false;
    expect(await keeper.send()).toBe(false);
    keeper.sendOnLeave();
    expect(sent).toEqual([]);
    answering = true;
    storage.setItem('halvesta.account.v1', '{"box":"name"}');
    // two asked at once go one after the other: the second finds nothing left to send
    const [a, b] = await Promise.all([keeper.send(), keeper.send()]);
    expect([a, b]).toEqual([true, true]);
    expect(sent).toEqual([
      { entries: { 'halvesta-locale': 'zh', 'halvesta.account.v1': '{"box":"name"}', 'halvesta.edits.pending.v1.p1': null } },
    ]);
    // each send names the page and its place in the page's order
    keeper.sendOnLeave();
    storage.setItem('halvesta-locale', 'en');
    keeper.sendOnLeave();
    expect(places.map(([page]) => page).every((p) => /^[0-9a-f-]{36}$/.test(p) && p === places[0][0])).toBe(true);
    expect(places.map(([, order]) => order)).toEqual([...places.map(([, order]) => order)].sort((a, b) => a - b));
    expect(new Set(places.map(([, order]) => order)).size).toBe(places.length);
  });

  it('takes the core\'s copy only when it is one', async () => {
    const at = (body: unknown, status = 200) =>
      askCopy('http://127.5.6.7:1/tok/', (async () => new Response(JSON.stringify(body), { status })) as unknown as typeof fetch);
    expect(await at({ entries: copy })).toEqual(copy);
    for (const [body, status] of [
      [{ entries: copy }, 404],
      [{ entries: { a: 1 } }, 200],
      [{ entries: ['x'] }, 200],
      [{}, 200],
    ] as const)
      expect(await at(body, status)).toBeNull();
  });

  it('starts from the core\'s copy, never removes what only another page kept, and carries what it had not sent and its own place to a start after a silence', async () => {
    vi.useFakeTimers();
    try {
      const posted: string[] = [];
      let refuse = false;
      vi.stubGlobal('fetch', async (_url: string, init?: RequestInit) => {
        if (init?.method === 'POST') posted.push(String(init.body));
        if (init?.method === 'POST' && refuse) return new Response('{"reject":"the disk is full"}', { status: 400 });
        return new Response(JSON.stringify(init?.method === 'POST' ? {} : { entries: copy }));
      });
      let hook: (() => Record<string, string | null>) | null = null;
      const leaving: (() => void)[] = [];
      const storage = await keptStorage(
        { base: () => 'http://127.5.6.7:1/tok/', answering: () => true, carryOver: (h) => void (hook = h) },
        { addEventListener: (_type: string, f: () => void) => void leaving.push(f) } as unknown as Window,
      );
      expect(keptEntries(storage)).toEqual(copy);
      // (no browser storage here to keep anything in: the test runs without one)
      storage.setItem('halvesta.publication.draft.v1.pub', '{"value":"draft"}');
      storage.removeItem('halvesta.shortcuts.v1');
      // what it carries: what the core has not taken yet, and its own place however the copy has it
      expect(hook!()).toEqual({ 'halvesta.publication.draft.v1.pub': '{"value":"draft"}', 'halvesta.shortcuts.v1': null });
      storage.setItem('halvesta.place.p1', '{"screen":"canvas"}');
      await vi.advanceTimersByTimeAsync(2000);
      expect(posted.map((b) => JSON.parse(b).entries)).toEqual([
        { 'halvesta.publication.draft.v1.pub': '{"value":"draft"}', 'halvesta.shortcuts.v1': null, 'halvesta.place.p1': '{"screen":"canvas"}' },
      ]);
      expect(hook!()).toEqual({ 'halvesta.place.p1': '{"screen":"canvas"}' });
      // the page it goes to takes what was carried back, over the copy another tab changed since
      const copyThen = { ...copy, 'halvesta.place.p1': '{"screen":"grid"}' };
      vi.stubGlobal('fetch', async (_url: string, init?: RequestInit) => new Response(JSON.stringify(init?.method === 'POST' ? {} : { entries: copyThen })));
      const there = await keptStorage(
        { base: () => 'http://127.5.6.8:1/tok2/', answering: () => true, carried: async () => hook!() },
        { addEventListener: () => {} } as unknown as Window,
      );
      expect(keptEntries(there)).toEqual({ ...copy, 'halvesta.place.p1': '{"screen":"canvas"}' });
      vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
        if (init?.method === 'POST' && String(url).includes('/tok/')) posted.push(String(init.body));
        if (init?.method === 'POST' && refuse) return new Response('{"reject":"the disk is full"}', { status: 400 });
        return new Response(JSON.stringify(init?.method === 'POST' ? {} : { entries: copy }));
      });
      // a send the core refuses (it could not keep it) is sent again with the next
      refuse = true;
      storage.setItem('halvesta-locale', 'zh');
      await vi.advanceTimersByTimeAsync(2000);
      refuse = false;
      storage.removeItem('halvesta.edits.pending.v1.p1');
      await vi.advanceTimersByTimeAsync(2000);
      expect(posted.slice(1).map((b) => ({ entries: JSON.parse(b).entries }))).toEqual([
        { entries: { 'halvesta-locale': 'zh' } },
        { entries: { 'halvesta-locale': 'zh', 'halvesta.edits.pending.v1.p1': null } },
      ]);
      storage.setItem('halvesta-locale', 'en');
      leaving.forEach((f) => f());
      expect(posted).toHaveLength(4);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it('sends no removal of an entry it never held', async () => {
    const storage = memoryStorage({ 'halvesta.mine': '1' });
    const sent: unknown[] = [];
    const fetcher = (async (_url: string, init: RequestInit) => (sent.push({ entries: JSON.parse(String(init.body)).entries }), new Response('{}'))) as unknown as typeof fetch;
    // the core's copy held another page's entry this page never loaded
    const keeper = copyKeeper({ base: () => 'http://127.5.6.7:1/tok/', answering: () => true }, storage, { 'halvesta.mine': '1' }, fetcher);
    storage.setItem('halvesta.mine', '2');
    await keeper.send();
    expect(sent).toEqual([{ entries: { 'halvesta.mine': '2' } }]);
  });

  it('has the page loaded next in the tab ask for the copy once the core took what the page before it sent as it left', async () => {
    const tab = memoryStorage();
    const asked: string[] = [];
    const fetcher = (async (url: string, init?: RequestInit) => {
      asked.push(`${init?.method ?? 'GET'} ${url}`);
      return new Response(JSON.stringify(init?.method === 'POST' ? {} : { entries: {} }));
    }) as unknown as typeof fetch;
    const storage = memoryStorage();
    const keeper = copyKeeper({ base: () => 'http://127.5.6.7:1/tok/', answering: () => true }, storage, {}, fetcher, tab);
    storage.setItem('halvesta.edits.pending.v1.p', '{"edits":[1]}');
    keeper.sendOnLeave();
    const { page, order } = JSON.parse(tab.getItem('halvesta.leaving')!);
    expect(asked).toEqual(['POST http://127.5.6.7:1/tok/kept']);
    vi.stubGlobal('fetch', fetcher);
    try {
      await keptStorage({ base: () => 'http://127.5.6.7:1/tok/', answering: () => true }, { addEventListener: () => {} } as unknown as Window, tab);
    } finally {
      vi.unstubAllGlobals();
    }
    expect(asked[1]).toBe(`GET http://127.5.6.7:1/tok/kept?page=${page}&order=${order}`);
    // taken once: the tab's storage no longer names it
    expect(tab.getItem('halvesta.leaving')).toBeNull();
  });
});
