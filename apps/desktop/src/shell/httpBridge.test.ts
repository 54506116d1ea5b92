import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CORE_GONE, ClientFailure } from '../api/errors';
import { createHmac } from 'node:crypto';
import { type GoneWatch, httpShim, probeAddress } from './httpBridge';

/** An event stream the test opens, fails and closes by hand. */
class FakeStream {
  static made: FakeStream[] = [];
  readyState = 1;
  onmessage: ((e: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeStream.made.push(this);
  }
  close() {
    this.readyState = 2;
  }
}

const base = 'http://127.0.0.1:1/token/';
const flush = () => vi.advanceTimersByTimeAsync(0);

function watch(answers: boolean[]): GoneWatch & { gone: number; back: number; probes: number } {
  const w = {
    gone: 0,
    back: 0,
    probes: 0,
    retryMs: 1000,
    onGone: () => void w.gone++,
    onBack: () => void w.back++,
    probe: async () => answers[w.probes++] ?? false,
  };
  return w;
}

describe('the page bridge when the core goes away', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeStream.made = [];
    vi.stubGlobal('EventSource', FakeStream);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('fails calls with the sentence, says so once, and starts afresh once the core answers again', async () => {
    let up = true;
    vi.stubGlobal('fetch', async () => {
      if (!up) throw new TypeError('Failed to fetch');
      return new Response('{"resolve":7}', { status: 200 });
    });
    const w = watch([false, false, true]);
    const shim = httpShim(base, () => null, w);
    expect(await shim.invoke('ping')).toBe(7);
    up = false;
    for (const cmd of ['a', 'b']) {
      const failure = await shim.invoke(cmd).catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(ClientFailure);
      expect(failure).toMatchObject({ message: CORE_GONE, code: 'CORE_GONE' });
      expect(String(failure)).not.toContain('Failed to fetch');
    }
    expect(w.gone).toBe(1);
    await vi.advanceTimersByTimeAsync(2500);
    expect([w.probes, w.back]).toEqual([2, 0]);
    await vi.advanceTimersByTimeAsync(1000);
    expect([w.probes, w.back]).toEqual([3, 1]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.probes).toBe(3); // no probes after the core came back
  });

  it.each([
    ['a core that does not answer has gone', [false], 2, 1, 1],
    ['a closed stream of a core that answers is opened again', [true], 2, 0, 2],
    // the browser's own retry (state 0) would send the token to whatever answers the port now
    ['a stream the browser would retry by itself is closed, and the core gone', [false], 0, 1, 1],
    ['a stream the browser would retry by itself is opened again by the page once the core proves itself', [true], 0, 0, 2],
  ])('%s', async (_what, answers, state, gone, streams) => {
    const w = watch(answers);
    const shim = httpShim(base, () => null, w);
    await shim.listen('project:changed', () => {});
    expect(FakeStream.made.map((s) => s.url)).toEqual([`${base}events`]);
    FakeStream.made[0].readyState = state;
    FakeStream.made[0].onerror?.();
    expect(FakeStream.made[0].readyState).toBe(2);
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.gone).toBe(gone);
    expect(FakeStream.made).toHaveLength(streams);
  });

  /** A shim whose pings the test answers (`pings[n](up)`), telling `told` what the watch says. */
  function pinged(silentAtStart = false) {
    vi.stubGlobal('fetch', async () => new Response('{"resolve":1}', { status: 200 }));
    const pings: ((up: boolean) => void)[] = [];
    const told: string[] = [];
    httpShim(base, () => null, {
      ...watch([]),
      onGone: () => void told.push('gone'),
      silence: {
        ping: () => new Promise<boolean>((resolve) => pings.push(resolve)),
        onSilent: () => void told.push('silent'),
        onAnswering: () => void told.push('answering'),
        everyMs: 1000,
        silentMs: 3500,
        silentAtStart,
      },
    });
    return { pings, told };
  }

  it('says once that a core still there stops answering, and once that it answers again; a ping that cannot reach it means gone', async () => {
    const { pings, told } = pinged();
    await vi.advanceTimersByTimeAsync(1000);
    pings[0](true);
    await vi.advanceTimersByTimeAsync(1000 + 3400);
    expect([pings.length, told]).toEqual([2, []]);
    // the second ping is held past the limit: told once, however long it is held
    await vi.advanceTimersByTimeAsync(200 + 10000);
    expect(told).toEqual(['silent']);
    pings[1](true);
    await flush();
    expect(told).toEqual(['silent', 'answering']);
    await vi.advanceTimersByTimeAsync(1000);
    pings[2](false);
    await flush();
    expect(told).toEqual(['silent', 'answering', 'gone']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(pings).toHaveLength(3);
  });

  it('a page answered in place of a silent core says so at once and pings at once; the answer takes it back', async () => {
    const { pings, told } = pinged(true);
    expect([pings.length, told]).toEqual([1, ['silent']]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(told).toEqual(['silent']);
    pings[0](true);
    await flush();
    expect(told).toEqual(['silent', 'answering']);
  });

  it('reads the calls whose last reply was large through the reply reader, the others on the page thread', async () => {
    // real timers: the body of a large reply is read as a stream
    vi.useRealTimers();
    const big = JSON.stringify({ resolve: 'x'.repeat(300 * 1024) });
    // the windows and a whole project answer large, an edit once (its photos were many), then small again
    let edits = 0;
    const answer = (body: string) => {
      const { cmd, args } = JSON.parse(body) as { cmd: string; args: { reply?: string } };
      const large = cmd === 'get_project_window' || (cmd === 'get_project' && !args.reply) || (cmd === 'execute_gui_command' && edits++ === 1);
      return { cmd, text: large ? big : '{"resolve":1}' };
    };
    const onPage: string[] = [];
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      const { cmd, text } = answer(init.body as string);
      onPage.push(cmd);
      return new Response(text, { status: 200 });
    });
    const read: string[] = [];
    const reader = {
      ready: true,
      post: async (_url: string, body: string) => {
        const { cmd, text } = answer(body);
        read.push(cmd);
        return { status: 200, text };
      },
    };
    const shim = httpShim(base, () => reader, watch([]));
    const call = async (cmd: string, args: Record<string, unknown> = {}) => {
      let done = false;
      void shim.invoke(cmd, args).then(() => (done = true));
      for (let i = 0; i < 100 && !done; i++) await new Promise((r) => setTimeout(r, 2));
      expect(done).toBe(true);
    };
    await call('get_project_window');
    // the reader starts once the page is idle after the first large reply
    await new Promise((r) => setTimeout(r, 10));
    const changes = { reply: 'changes' };
    await call('execute_gui_command', changes);
    await call('get_project_window');
    for (let i = 0; i < 3; i++) await call('execute_gui_command', changes);
    // the large edit's next call goes through the reader; its small reply brings the one after back to the page
    expect(onPage).toEqual(['get_project_window', 'execute_gui_command', 'execute_gui_command', 'execute_gui_command']);
    expect(read).toEqual(['get_project_window', 'execute_gui_command']);
    // a whole project read stays with the reader past a small read of its events' changes
    onPage.length = read.length = 0;
    for (const args of [{}, { reply: 'eventChanges' }, {}, { reply: 'eventChanges' }]) await call('get_project', args);
    expect([onPage, read]).toEqual([['get_project', 'get_project', 'get_project'], ['get_project']]);
  });

  it('keeps a rejection of the core as the core sent it', async () => {
    vi.stubGlobal('fetch', async () => new Response('{"reject":{"code":"NOT_FOUND","message":"项目不存在","retriable":false}}'));
    const w = watch([]);
    const failure = await httpShim(base, () => null, w).invoke('get_project').catch((e: unknown) => e);
    expect(failure).toEqual({ code: 'NOT_FOUND', message: '项目不存在', retriable: false });
    expect(w.gone).toBe(0);
  });
});

describe('the probe of the core behind the page', () => {
  const token = 'ab'.repeat(32);
  const guarded = `http://127.0.0.1:4100/${token}/`;
  const proofOf = (key: string, challenge: string) => createHmac('sha256', key).update(challenge).digest('hex');
  const answering = (answer: (challenge: string) => Response | Promise<Response>) => {
    const asked: string[] = [];
    const fetcher = (async (url: string) => {
      asked.push(url);
      return answer(new URL(url).searchParams.get('challenge') ?? '');
    }) as unknown as typeof fetch;
    return { asked, fetcher };
  };
  const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

  it.each([
    ['the core that holds the token', (c: string) => json({ proof: proofOf(token, c) }), true],
    ['a server that proves another token', (c: string) => json({ proof: proofOf('cd'.repeat(32), c) }), false],
    ['a server that answers an old proof', () => json({ proof: proofOf(token, '00'.repeat(32)) }), false],
    ['a server that answers 200 with anything else', () => json({ ok: true }), false],
    ['a server that answers 404', () => json({ reject: 'not found' }, 404), false],
    ['nothing listening', () => Promise.reject(new TypeError('Failed to fetch')), false],
  ])('%s: %s', async (_what, answer, up) => {
    const { asked, fetcher } = answering(answer);
    expect(await probeAddress(guarded, fetcher)()).toBe(up);
    // one request, to the open address of the same port, never carrying the token
    expect(asked).toHaveLength(1);
    expect(asked[0]).toMatch(/^http:\/\/127\.0\.0\.1:4100\/alive\?challenge=[0-9a-f]{64}$/);
    expect(asked[0]).not.toContain(token);
  });

  it('asks a new challenge each time', async () => {
    const { asked, fetcher } = answering((c) => json({ proof: proofOf(token, c) }));
    const probe = probeAddress(guarded, fetcher);
    await probe();
    await probe();
    expect(new Set(asked).size).toBe(2);
  });
});
