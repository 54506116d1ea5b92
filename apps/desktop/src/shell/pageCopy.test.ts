import { describe, expect, it, vi } from 'vitest';
import { LEAVING_BODY, askCopy, changes, copyKeeper, inCopy, keptEntries, keptStorage, memoryStorage, tabHeld, tabView } from './pageCopy';

const copy = {
  'halvesta-locale': 'en',
  'halvesta.shortcuts.v1': '{"reject":"d"}',
};
const BASE = 'http://127.5.6.7:1/tok/';
const A = 'aaaaaaaa-0000-4000-8000-000000000001';
const B = 'bbbbbbbb-0000-4000-8000-000000000002';
const own = (tab: string, name: string) => `halvesta.tab.${tab}/${name}`;

/**
 * A core's copy in memory, as page_copy.cpp keeps it: a send changes the entries it names, a
 * refused one changes none; `answer` says how each request is answered (a status, or a throw).
 */
function fakeCore(entries: Record<string, string> = {}) {
  const core = {
    entries: { ...entries },
    posts: [] as { entries: Record<string, string | null>; tab?: string; left?: boolean; order?: number }[],
    gets: [] as string[],
    answer: (_body: { entries: Record<string, string | null> }): number | 'down' => 200,
    fetcher: (async (url: string, init?: RequestInit) => {
      if (init?.method !== 'POST') {
        core.gets.push(String(url));
        const status = core.answer({ entries: {} });
        if (status === 'down') throw new TypeError('Failed to fetch');
        return new Response(JSON.stringify({ entries: core.entries }), { status });
      }
      const body = JSON.parse(String(init.body));
      const status = core.answer(body);
      if (status === 'down') throw new TypeError('Failed to fetch');
      core.posts.push(body);
      if (status === 200)
        for (const [name, value] of Object.entries(body.entries as Record<string, string | null>))
          if (value === null) delete core.entries[name];
          else core.entries[name] = value;
      return new Response(status === 200 ? '{}' : '{"reject":"no"}', { status });
    }) as unknown as typeof fetch,
  };
  return core;
}

describe('the copy of what the page keeps', () => {
  it('keeps in memory only, as a storage does, and tells each change', () => {
    let told = 0;
    const storage = memoryStorage(copy, () => told++);
    expect([storage.length, storage.key(0), storage.key(3), storage.getItem('halvesta-locale'), storage.getItem('none')]).toEqual([
      2, 'halvesta-locale', null, 'en', null,
    ]);
    storage.setItem('halvesta-locale', 'zh');
    storage.setItem('halvesta-locale', 'zh');
    storage.removeItem('halvesta.shortcuts.v1');
    storage.removeItem('halvesta.none');
    expect(told).toBe(2);
    expect(keptEntries(storage)).toEqual({ 'halvesta-locale': 'zh' });
    expect(changes(copy, { 'halvesta-locale': 'zh', 'halvesta.new': '1' })).toEqual({
      'halvesta-locale': 'zh', 'halvesta.new': '1', 'halvesta.shortcuts.v1': null,
    });
    expect(changes(copy, copy)).toEqual({});
  });

  it('shows each tab its own outboxes, drafts and place, takes over those kept before tabs had their own, and sweeps old leaving entries', () => {
    const kept = {
      ...copy,
      [own(A, 'halvesta.edits.pending.v1.p')]: 'a edits',
      [own(A, 'halvesta.place.p')]: 'a place',
      [own(B, 'halvesta.edits.pending.v1.p')]: 'b edits',
      [own(B, 'halvesta.canvas.pending.v3.b1')]: 'b drag',
      'halvesta.publication.draft.v1.pub': 'a draft kept before',
      'halvesta.afresh.0f0f0f0f-0000-4000-8000-000000000000': '{"halvesta.place.p":"x"}',
    };
    const cases: [string, string, Record<string, string>][] = [
      ['tab a', A, { ...copy, 'halvesta.edits.pending.v1.p': 'a edits', 'halvesta.place.p': 'a place', 'halvesta.publication.draft.v1.pub': 'a draft kept before' }],
      ['tab b', B, { ...copy, 'halvesta.edits.pending.v1.p': 'b edits', 'halvesta.canvas.pending.v3.b1': 'b drag', 'halvesta.publication.draft.v1.pub': 'a draft kept before' }],
      ['a new tab', 'cccccccc-0000-4000-8000-000000000003', { ...copy, 'halvesta.publication.draft.v1.pub': 'a draft kept before' }],
    ];
    for (const [what, tab, view] of cases) {
      expect(tabView(kept, tab), what).toEqual(view);
      // what goes at the first send: the old entries moved under the tab, no other tab's touched
      const sent = changes(tabHeld(kept, tab), inCopy(tabView(kept, tab), tab));
      expect(sent, what).toEqual({
        'halvesta.publication.draft.v1.pub': null,
        [own(tab, 'halvesta.publication.draft.v1.pub')]: 'a draft kept before',
        'halvesta.afresh.0f0f0f0f-0000-4000-8000-000000000000': null,
      });
    }
  });

  // The keeper's rules, one sequence of steps each: what the page changes, how the core answers,
  // and what it sent (the entries of each send, by the copy's names).
  type Step = {
    set?: Record<string, string | null>;
    answer?: number | 'down';
    answering?: boolean;
    at?: number;
    sends: Record<string, string | null>[];
    result: boolean;
    refused?: string[];
  };
  const big = 'x'.repeat(200);
  const rules: [string, { held: Record<string, string> | null; core?: Record<string, string>; steps: Step[] }][] = [
    ['sends what changed, again after a failure, nothing while the core is gone, and says the tab is open now and then', {
      held: copy,
      steps: [
        { sends: [{}], result: true },
        { at: 10_000, sends: [], result: true },
        { set: { 'halvesta-locale': 'zh', 'halvesta.edits.pending.v1.p': 'e1' }, answer: 'down', sends: [], result: false },
        { answering: false, sends: [], result: false },
        { sends: [{ 'halvesta-locale': 'zh', [own(A, 'halvesta.edits.pending.v1.p')]: 'e1' }], result: true },
        { set: { 'halvesta.edits.pending.v1.p': null }, sends: [{ [own(A, 'halvesta.edits.pending.v1.p')]: null }], result: true },
        { at: 40_000, sends: [{}], result: true },
      ],
    }],
    ['a page that could not read the copy as it started sends nothing until it has, then never writes over what it read', {
      held: null,
      core: { 'halvesta-locale': 'en', 'halvesta.account.v1': 'name', [own(B, 'halvesta.edits.pending.v1.p')]: 'an earlier page\'s edits' },
      steps: [
        { set: { 'halvesta-locale': 'zh', 'halvesta.edits.pending.v1.p': 'typed now' }, answer: 'down', sends: [], result: false },
        { answer: 503, sends: [], result: false },
        // read now: the language it chose stays, the account name comes in; its own edits are another
        // tab's in the copy (a page that started unread is a tab of its own), so they meet nothing
        { sends: [{ 'halvesta-locale': 'zh', [own(A, 'halvesta.edits.pending.v1.p')]: 'typed now' }], result: true },
      ],
    }],
    ['an entry the core refuses for good is said and holds back none of the others; changed, it is sent again', {
      held: copy,
      steps: [
        { set: { 'halvesta.typed.v1.note': big, 'halvesta-locale': 'zh' }, answer: 400,
          sends: [{ 'halvesta.tab.A/halvesta.typed.v1.note': big, 'halvesta-locale': 'zh' }, { 'halvesta-locale': 'zh' }, { 'halvesta.tab.A/halvesta.typed.v1.note': big }],
          result: true, refused: ['halvesta.tab.A/halvesta.typed.v1.note'] },
        { set: { 'halvesta.shortcuts.v1': '{}' }, sends: [{ 'halvesta.shortcuts.v1': '{}' }], result: true },
        { set: { 'halvesta.typed.v1.note': 'short' }, sends: [{ 'halvesta.tab.A/halvesta.typed.v1.note': 'short' }], result: true, refused: [] },
      ],
    }],
    ['a copy the disk cannot take, and a send the core took a later one of, are sent again', {
      held: copy,
      steps: [
        { set: { 'halvesta-locale': 'zh' }, answer: 503, sends: [{ 'halvesta-locale': 'zh' }], result: false },
        { answer: 409, sends: [{ 'halvesta-locale': 'zh' }], result: false },
        { sends: [{ 'halvesta-locale': 'zh' }], result: true },
      ],
    }],
  ];
  it.each(rules)('%s', async (_what, { held, core: kept, steps }) => {
    const core = fakeCore(kept ?? held ?? {});
    const storage = memoryStorage(held ? tabView(held, A) : {});
    let answering = true;
    let clock = 0;
    const told: string[][] = [];
    // the 400 of a case refuses only the large entry (as the core refuses what is over its limits)
    let status: number | 'down' = 200;
    core.answer = (body) => (status === 400 ? (Object.values(body.entries).includes(big) ? 400 : 200) : status);
    const keeper = copyKeeper({ base: () => BASE, answering: () => answering }, storage, { tab: A, held: held && tabHeld(held, A), refused: (n) => told.push(n) }, core.fetcher, null, () => clock);
    for (const [i, step] of steps.entries()) {
      for (const [name, value] of Object.entries(step.set ?? {})) value === null ? storage.removeItem(name) : storage.setItem(name, value);
      status = step.answer ?? 200;
      answering = step.answering ?? true;
      clock = step.at ?? clock;
      const before = core.posts.length;
      expect(await keeper.send(), `step ${i}`).toBe(step.result);
      const sent = core.posts.slice(before).map((p) => p.entries);
      expect(sent, `step ${i}`).toEqual(step.sends.map((s) => Object.fromEntries(Object.entries(s).map(([n, v]) => [n.replace('halvesta.tab.A/', own(A, '')), v]))));
      if (step.refused) expect(told.at(-1)?.map((n) => n.replace(own(A, ''), 'halvesta.tab.A/')), `step ${i}`).toEqual(step.refused);
    }
    // each send names the page, its tab, and a later place than the one before
    const orders = core.posts.filter((p) => p.order !== undefined).map((p) => p.order!);
    expect(orders).toEqual([...orders].sort((a, b) => a - b));
    expect(new Set(orders).size).toBe(orders.length);
    expect(core.posts.every((p) => p.tab === A)).toBe(true);
  });

  it('sends as the tab closes what fits in the browser\'s last send, saying the tab left; a page that never read the copy sends nothing', () => {
    const core = fakeCore(copy);
    const storage = memoryStorage(tabView(copy, A));
    const tabKept = memoryStorage();
    const keeper = copyKeeper({ base: () => BASE, answering: () => true }, storage, { tab: A, held: tabHeld(copy, A) }, core.fetcher, tabKept);
    // a 75 KB draft changed just before the close does not fit; the language beside it does
    storage.setItem('halvesta.publication.draft.v1.pub', 'd'.repeat(75_000));
    storage.setItem('halvesta-locale', 'zh');
    keeper.sendOnLeave();
    expect(core.posts.map((p) => [p.entries, p.left])).toEqual([[{ 'halvesta-locale': 'zh' }, true]]);
    expect(JSON.stringify(core.posts[0]).length).toBeLessThanOrEqual(LEAVING_BODY);
    expect(JSON.parse(tabKept.getItem('halvesta.leaving')!).order).toBe(core.posts[0].order);
    const unread = fakeCore(copy);
    copyKeeper({ base: () => BASE, answering: () => true }, memoryStorage({ 'halvesta-locale': 'ko' }), { tab: B, held: null }, unread.fetcher, null).sendOnLeave();
    expect(unread.posts).toEqual([]);
  });

  it('takes the core\'s copy only when it is one, asking as the tab after the send the page before it made as it left', async () => {
    const asked: string[] = [];
    const at = (body: unknown, status = 200) =>
      askCopy(BASE, (async (url: string) => (asked.push(url), new Response(JSON.stringify(body), { status }))) as unknown as typeof fetch, { page: A, order: 7 }, B);
    expect(await at({ entries: copy })).toEqual(copy);
    expect(asked).toEqual([`${BASE}kept?page=${A}&order=7&tab=${B}`]);
    for (const [body, status] of [[{ entries: copy }, 404], [{ entries: { a: 1 } }, 200], [{ entries: ['x'] }, 200], [{}, 200]] as const)
      expect(await at(body, status)).toBeNull();
  });

  it('keeps two tabs of one project apart over a reload each, opens a new tab on its own first screen, and carries the tab, what it had not sent and its place to a start after a silence', async () => {
    vi.useFakeTimers();
    const core = fakeCore(copy);
    vi.stubGlobal('fetch', core.fetcher);
    try {
      // the start at BASE falls silent when `silent` is set; a later start answers at another address
      let silent = false;
      const link = (base = BASE, carried?: () => Promise<Record<string, string | null>>) =>
        ({ base: () => base, answering: () => base !== BASE || !silent, carryOver: (h: () => Record<string, string | null>) => void hooks.push(h), carried });
      const hooks: (() => Record<string, string | null>)[] = [];
      const leaving: (() => void)[][] = [];
      const scope = () => {
        const fs: (() => void)[] = [];
        leaving.push(fs);
        return { addEventListener: (type: string, f: () => void) => void (type === 'pagehide' && fs.push(f)) } as unknown as Window;
      };
      const tabOne = memoryStorage(), tabTwo = memoryStorage();
      const one = await keptStorage(link(), scope(), tabOne, null);
      const two = await keptStorage(link(), scope(), tabTwo, null);
      one.setItem('halvesta.edits.pending.v1.p', 'one\'s edits');
      one.setItem('halvesta.place.p', 'board');
      two.setItem('halvesta.edits.pending.v1.p', 'two\'s edits');
      await vi.advanceTimersByTimeAsync(2000);
      // each reload (its tab's storage names the tab) comes back to its own edits and place
      leaving.forEach((fs) => fs.forEach((f) => f()));
      await vi.advanceTimersByTimeAsync(0);
      const oneAgain = await keptStorage(link(), scope(), tabOne, null);
      const twoAgain = await keptStorage(link(), scope(), tabTwo, null);
      expect([oneAgain.getItem('halvesta.edits.pending.v1.p'), oneAgain.getItem('halvesta.place.p')]).toEqual(['one\'s edits', 'board']);
      expect([twoAgain.getItem('halvesta.edits.pending.v1.p'), twoAgain.getItem('halvesta.place.p')]).toEqual(['two\'s edits', null]);
      // a new tab: neither's edits nor place, the language they share; so is a copy of a tab made
      // while its page is open (the browser copies the tab's storage with it)
      const fresh = await keptStorage(link(), scope(), memoryStorage(), null);
      expect(keptEntries(fresh)).toEqual(copy);
      const copied = await keptStorage(link(), scope(), memoryStorage({ 'halvesta.tab': tabTwo.getItem('halvesta.tab')! }), null);
      expect(keptEntries(copied)).toEqual(copy);
      // what the first tab would carry once the core took all it has: its place and its name
      const name = tabOne.getItem('halvesta.tab')!;
      expect(hooks[2]()).toEqual({ 'halvesta.place.p': 'board', 'halvesta.tab': name });
      // its core falls silent: what it types then is not sent, and goes with the tab to the later start
      silent = true;
      const before = core.posts.length;
      oneAgain.setItem('halvesta.place.p', 'grid');
      oneAgain.setItem('halvesta.typed.v1.p', 'typed');
      await vi.advanceTimersByTimeAsync(2000);
      expect(core.posts.length).toBe(before);
      const carried = hooks[2]();
      expect(carried).toEqual({ 'halvesta.place.p': 'grid', 'halvesta.typed.v1.p': 'typed', 'halvesta.tab': name });
      // the page there (a new origin: a tab's storage of its own) goes on as that tab, on its screen
      const later = await keptStorage(link('http://127.5.6.8:1/tok2/', async () => carried), scope(), memoryStorage(), null);
      expect([later.getItem('halvesta.edits.pending.v1.p'), later.getItem('halvesta.place.p'), later.getItem('halvesta.typed.v1.p')]).toEqual(['one\'s edits', 'grid', 'typed']);
      await vi.advanceTimersByTimeAsync(300);
      expect(core.posts.slice(before).map((p) => [p.tab, p.entries])).toEqual([[name, { [own(name, 'halvesta.place.p')]: 'grid', [own(name, 'halvesta.typed.v1.p')]: 'typed' }]]);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it('sends a change soon after it is made, and has the page loaded next in the tab ask once the core took what it sent as it left', async () => {
    vi.useFakeTimers();
    const core = fakeCore(copy);
    vi.stubGlobal('fetch', core.fetcher);
    try {
      const tabKept = memoryStorage();
      const leaving: (() => void)[] = [];
      const storage = await keptStorage({ base: () => BASE, answering: () => true },
        { addEventListener: (type: string, f: () => void) => void (type === 'pagehide' && leaving.push(f)) } as unknown as Window, tabKept, null);
      storage.setItem('halvesta-locale', 'zh');
      await vi.advanceTimersByTimeAsync(300);
      expect(core.posts.map((p) => p.entries)).toEqual([{ 'halvesta-locale': 'zh' }]);
      storage.setItem('halvesta-locale', 'ko');
      leaving.forEach((f) => f());
      const { page, order } = JSON.parse(tabKept.getItem('halvesta.leaving')!);
      await keptStorage({ base: () => BASE, answering: () => true }, { addEventListener: () => {} } as unknown as Window, tabKept, null);
      expect(core.gets.at(-1)).toBe(`${BASE}kept?page=${page}&order=${order}&tab=${tabKept.getItem('halvesta.tab')}`);
      // taken once: the tab's storage no longer names it
      expect(tabKept.getItem('halvesta.leaving')).toBeNull();
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });
});
