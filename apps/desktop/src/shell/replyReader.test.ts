import { describe, expect, it, vi } from 'vitest';
import { type ReadAnswer, type ReadRequest, READER_NAME, isReplyReader, serveReplies, startReader } from './replyReader';

/** A worker and its scope joined in memory; messages are delivered in later tasks, in order. */
function pair(fetcher: typeof fetch, serve = true) {
  const listeners: ((e: { data: ReadRequest }) => void)[] = [];
  const sent: ReadRequest[] = [];
  const worker = {
    onmessage: null as ((e: { data: ReadAnswer }) => void) | null,
    onerror: null as ((e: unknown) => void) | null,
    postMessage(m: ReadRequest) {
      sent.push(m);
      setTimeout(() => listeners.forEach((l) => l({ data: m })));
    },
  };
  const scope = {
    name: READER_NAME,
    postMessage: (m: ReadAnswer) => setTimeout(() => worker.onmessage?.({ data: m })),
    addEventListener: (_: 'message', l: (e: { data: ReadRequest }) => void) => void listeners.push(l),
  };
  if (serve) serveReplies(scope, fetcher);
  return { worker, sent };
}

const tick = () => new Promise((r) => setTimeout(r, 5));

describe('the reply reader', () => {
  it.each([
    [{ name: READER_NAME, postMessage() {} }, true],
    [{ name: READER_NAME, postMessage() {}, document: {} }, false],
    [{ name: 'other', postMessage() {} }, false],
    [{ name: READER_NAME }, false],
  ])('knows the thread it runs in (%#)', (scope, expected) => {
    expect(isReplyReader(scope)).toBe(expected);
  });

  it('is used once ready, answers each call with its own status and text, and carries a failed fetch', async () => {
    const fetcher = (async (url: string, init: RequestInit) => {
      if (url.endsWith('/down')) throw new TypeError('Failed to fetch');
      const { cmd } = JSON.parse(init.body as string);
      // the first call answers last
      if (cmd === 'slow') await tick();
      return new Response(cmd === 'gone' ? 'x' : JSON.stringify({ resolve: cmd }), { status: cmd === 'gone' ? 404 : 200 });
    }) as typeof fetch;
    const { worker, sent } = pair(fetcher);
    const reader = startReader('bundle.js', () => worker)!;
    expect(reader.ready).toBe(false);
    await vi.waitFor(() => expect(reader.ready).toBe(true));
    const [slow, fast, gone, down] = await Promise.allSettled([
      reader.post('/t/invoke', JSON.stringify({ cmd: 'slow' })),
      reader.post('/t/invoke', JSON.stringify({ cmd: 'fast' })),
      reader.post('/t/invoke', JSON.stringify({ cmd: 'gone' })),
      reader.post('/t/down', '{}'),
    ]);
    expect(slow).toEqual({ status: 'fulfilled', value: { status: 200, text: '{"resolve":"slow"}' } });
    expect(fast).toEqual({ status: 'fulfilled', value: { status: 200, text: '{"resolve":"fast"}' } });
    expect(gone).toEqual({ status: 'fulfilled', value: { status: 404, text: '' } });
    expect(down.status === 'rejected' && String(down.reason)).toContain('Failed to fetch');
    expect(sent.map((m) => m.id)).toEqual([1, 2, 3, 4]);
  });

  it('stops on a failure of its worker: the calls it held and later ones fail, and it is not ready', async () => {
    const { worker } = pair((() => new Promise(() => {})) as typeof fetch);
    const reader = startReader('bundle.js', () => worker)!;
    await tick();
    const held = reader.post('/t/invoke', '{}');
    worker.onerror?.(new Event('error'));
    await expect(held).rejects.toThrow('stopped');
    await expect(reader.post('/t/invoke', '{}')).rejects.toThrow('stopped');
    expect(reader.ready).toBe(false);
  });

  it('is never ready when the bundle does not serve in the worker, and is absent without workers', async () => {
    const { worker } = pair(fetch, false);
    const reader = startReader('bundle.js', () => worker)!;
    await tick();
    expect(reader.ready).toBe(false);
    expect(startReader('bundle.js', () => {
      throw new Error('refused by the policy');
    })).toBeNull();
  });
});
