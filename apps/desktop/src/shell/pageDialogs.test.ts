import { afterEach, describe, expect, it, vi } from 'vitest';
import { type DialogRequest, harnessDialogs } from './pageDialogs';

const save = { kind: 'save', title: '导出', filters: [{ name: 'CSV', extensions: ['csv'] }], defaultName: 'a.csv' };

describe('the harness dialogs', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('follows dialogs that wait already, open and close, and answers one by its number', async () => {
    const calls: [string, unknown][] = [];
    vi.stubGlobal('fetch', async (url: string, init?: { body?: string }) => {
      calls.push([url, init?.body === undefined ? undefined : JSON.parse(init.body)]);
      if (url.endsWith('dialogs')) return new Response(JSON.stringify({ resolve: [{ ...save, id: 1, multiple: false }, { bad: true }] }));
      return new Response('{}', { status: (calls.length > 2 ? 409 : 200) });
    });
    let connected = 0;
    const { dialogs, line } = harnessDialogs('http://h/t/', () => connected++);
    const opened: DialogRequest[] = [];
    const closed: number[] = [];
    const stop = dialogs.watch((r) => opened.push(r), (id) => closed.push(id));
    await vi.waitFor(() => expect(opened).toHaveLength(1));
    expect(connected).toBe(1);
    line({ dialogOpened: { ...save, kind: 'openFiles', id: 2, multiple: true } });
    line({ dialogOpened: { ...save, id: 3 } }); // an older core's line, without "multiple"
    line({ dialogClosed: { id: 2 } });
    expect(opened.map((r) => [r.id, r.kind, r.multiple])).toEqual([[1, 'save', false], [2, 'openFiles', true], [3, 'save', false]]);
    expect(closed).toEqual([2]);

    expect(await dialogs.answer(3, ['/x/a.csv'])).toBe(true);
    expect(await dialogs.answer(3, null)).toBe(false); // no longer open
    expect(calls.slice(1)).toEqual([['http://h/t/dialog', { dialog: ['/x/a.csv'], id: 3 }], ['http://h/t/dialog', { dialog: null, id: 3 }]]);
    stop();
    line({ dialogClosed: { id: 3 } });
    expect(closed).toEqual([2]);
  });

  it('hands on the core refusal of a folder listing', async () => {
    const refusal = { code: 'FOLDER_UNREADABLE', message: '没有权限读取这个文件夹。', retriable: false };
    vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ reject: refusal })));
    const { dialogs } = harnessDialogs('http://h/t/', () => {});
    await expect(dialogs.list({ path: '/root' })).rejects.toEqual(refusal);
  });

  it('cancels, as the page closes, the dialogs opened while it lived and still open', async () => {
    const calls: [string, unknown, boolean][] = [];
    vi.stubGlobal('fetch', async (url: string, init?: { body?: string; keepalive?: boolean }) => {
      calls.push([url, init?.body === undefined ? undefined : JSON.parse(init.body), init?.keepalive === true]);
      return new Response(JSON.stringify({ resolve: [] }));
    });
    const page = new EventTarget();
    const { line } = harnessDialogs('http://h/t/', () => {}, page as unknown as Window);
    line({ dialogOpened: { ...save, id: 4 } });
    line({ dialogOpened: { ...save, id: 5 } });
    line({ dialogClosed: { id: 4 } });
    page.dispatchEvent(new Event('pagehide'));
    await vi.waitFor(() => expect(calls).toEqual([['http://h/t/dialog', { dialog: null, id: 5 }, true]]));
  });

  it('has the page loaded next in the tab cancel what the closed page left open, never showing it, when the same core start serves it', async () => {
    const calls: [string, unknown][] = [];
    const waiting = [{ ...save, id: 5 }, { ...save, id: 6 }];
    vi.stubGlobal('fetch', async (url: string, init?: { body?: string }) => {
      calls.push([url, init?.body === undefined ? undefined : JSON.parse(init.body)]);
      return new Response(JSON.stringify({ resolve: url.endsWith('dialogs') ? waiting : {} }));
    });
    const kept = new Map<string, string>();
    const tab = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v), removeItem: (k: string) => void kept.delete(k) };
    const page = new EventTarget();
    const first = harnessDialogs('http://h/t/', () => {}, page as unknown as Window, tab);
    first.line({ dialogOpened: { ...save, id: 5 } });
    page.dispatchEvent(new Event('pagehide')); // its own cancel is lost on the way
    calls.length = 0;

    // the reloaded page: dialog 5 is cancelled at once and not shown; 6, opened by another tab, is
    const { dialogs } = harnessDialogs('http://h/t/', () => {}, new EventTarget() as unknown as Window, tab);
    const shown: number[] = [];
    dialogs.watch((r) => shown.push(r.id), () => {});
    await vi.waitFor(() => expect(shown).toEqual([6]));
    expect(calls).toContainEqual(['http://h/t/dialog', { dialog: null, id: 5 }]);
    expect(kept.size).toBe(0); // taken once

    // the numbers of another core start are not this one's: nothing is cancelled
    first.line({ dialogOpened: { ...save, id: 5 } });
    page.dispatchEvent(new Event('pagehide'));
    calls.length = 0;
    harnessDialogs('http://h/other/', () => {}, new EventTarget() as unknown as Window, tab);
    await Promise.resolve();
    expect(calls.filter(([url]) => url.endsWith('/dialog'))).toEqual([]);
  });
});
