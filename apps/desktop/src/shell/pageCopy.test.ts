import { describe, expect, it, vi } from 'vitest';
import { COPY_TAKEN, askCopy, changes, copyKeeper, keepCopy, keptEntries, restoreCopy } from './pageCopy';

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
  it.each([
    ['an origin new to the page takes every entry', {}, copy],
    [
      'what the origin holds already stays as it is',
      { 'halvesta-locale': 'zh', 'other-site': 'x' },
      { ...copy, 'halvesta-locale': 'zh', 'other-site': 'x' },
    ],
    ['an origin that took a copy before takes none again', { [COPY_TAKEN]: '1' }, {}],
  ])('%s', (_what, before, after) => {
    const storage = storageOf(before);
    restoreCopy(storage, { ...copy, 'not-the-pages': 'planted' });
    expect(storage.entries()).toEqual({ ...after, [COPY_TAKEN]: '1' });
    // taken once: what the page removes afterwards is never brought back
    storage.removeItem('halvesta.edits.pending.v1.p1');
    restoreCopy(storage, copy);
    expect(storage.getItem('halvesta.edits.pending.v1.p1')).toBeNull();
  });

  it('lists only the page\'s entries, and what changed between two listings', () => {
    const storage = storageOf({ ...copy, 'other-site': 'x', [COPY_TAKEN]: '1' });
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
      sent.push(JSON.parse(String(init.body)));
      return new Response('{}');
    }) as unknown as typeof fetch;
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

  it('restores before the page reads its storage, and sends what it kept before it leaves for a later start', async () => {
    vi.useFakeTimers();
    try {
      const storage = new MemoryStorage();
      const posted: string[] = [];
      vi.stubGlobal('fetch', async (_url: string, init?: RequestInit) => {
        if (init?.method === 'POST') posted.push(String(init.body));
        return new Response(JSON.stringify(init?.method === 'POST' ? {} : { entries: copy }));
      });
      let hook: (() => Promise<unknown>) | null = null;
      const leaving: (() => void)[] = [];
      await keepCopy(
        { base: () => 'http://127.5.6.7:1/tok/', answering: () => true, beforeAfresh: (h) => void (hook = h) },
        storage,
        { addEventListener: (_type: string, f: () => void) => void leaving.push(f) } as unknown as Window,
      );
      expect(keptEntries(storage)).toEqual(copy);
      storage.setItem('halvesta.publication.draft.v1.pub', '{"box":"draft"}');
      await hook!();
      expect(posted).toEqual([JSON.stringify({ entries: { 'halvesta.publication.draft.v1.pub': '{"box":"draft"}' } })]);
      // and by itself every two seconds, and as the page leaves
      storage.setItem('halvesta-locale', 'zh');
      await vi.advanceTimersByTimeAsync(2000);
      expect(posted).toHaveLength(2);
      storage.setItem('halvesta-locale', 'en');
      leaving.forEach((f) => f());
      expect(posted).toHaveLength(3);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });
});
