import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CORE_GONE, ClientFailure, PAGE_KEYLESS, PAGE_TAKEN } from '../api/errors';
import { makeTranslate } from '../i18n/dictionaries';
import { HTML_LANG } from '../i18n/locale';
import { createHmac } from 'node:crypto';
import { openCarry, withCarry } from './carry';
import { type Found, type GoneWatch, askSession, fencePolicy, fromHex, hex, hmac, httpShim, pageWatch, probeAddress, readerScript } from './httpBridge';

/** An event stream the test opens, fails and closes by hand. */
class FakeStream {
  static made: FakeStream[] = [];
  readyState = 1;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  readonly named = new Map<string, () => void>();
  constructor(readonly url: string) {
    FakeStream.made.push(this);
  }
  addEventListener(type: string, f: () => void) {
    this.named.set(type, f);
  }
  close() {
    this.readyState = 2;
  }
}

const base = 'http://127.0.0.1:1/token/';
const KEY = 'ab'.repeat(32);
const flush = () => vi.advanceTimersByTimeAsync(0);

/** The core's fetch: the page key at the guarded address, `reply` for a call. */
const core = (reply: () => Promise<Response> | Response) => async (url: string) =>
  String(url).endsWith('/session') ? new Response(JSON.stringify({ key: KEY })) : reply();

/** A start found at the page's own origin, or (`found`) one that printed another origin. */
const at = (answer: string | Found | null): Found | null =>
  typeof answer === 'string' ? { token: answer, home: new URL(base).origin } : answer;

function watch(answers: (string | Found | null)[]): GoneWatch & { gone: number; fenced: string[]; went: [string, string][]; probes: number; keys: string[] } {
  const w = {
    gone: 0,
    fenced: [] as string[],
    went: [] as [string, string][],
    probes: 0,
    keys: [] as string[],
    retryMs: 1000,
    onGone: () => void w.gone++,
    fence: (origin: string) => void w.fenced.push(origin),
    carry: (address: string, sealed: string) => void w.went.push([address, sealed]),
    probe: async (key: string) => {
      w.keys.push(key);
      return at(answers[w.probes++] ?? null);
    },
  };
  return w;
}

/** Where the page went, once it did (the sealing is the browser's, off the timers). */
const wentTo = async (w: { went: [string, string][] }) => {
  await vi.waitFor(() => expect(w.went.length).toBeGreaterThan(0));
  return w.went.map(([a]) => a);
};

describe('the page bridge when the core goes away', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    FakeStream.made = [];
    vi.stubGlobal('EventSource', FakeStream);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('fails calls with the sentence, says so once, fences the page in, and goes to the start once one proves itself', async () => {
    let up = true;
    vi.stubGlobal(
      'fetch',
      core(async () => {
        if (!up) throw new TypeError('Failed to fetch');
        return new Response('{"resolve":7}', { status: 200 });
      }),
    );
    const w = watch([null, null, 'token']);
    const shim = httpShim(base, () => null, w);
    expect(await shim.pageKey).toBe(KEY);
    expect(await shim.invoke('ping')).toBe(7);
    up = false;
    for (const cmd of ['a', 'b']) {
      const failure = await shim.invoke(cmd).catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(ClientFailure);
      expect(failure).toMatchObject({ message: CORE_GONE, code: 'CORE_GONE' });
      expect(String(failure)).not.toContain('Failed to fetch');
    }
    expect([w.gone, w.fenced]).toEqual([1, ['http://127.0.0.1:1']]);
    // from the failure on, nothing of what the page keeps goes, not even as it leaves
    expect([shim.keptCopy!.answering(), shim.keptCopy!.mayLeave!()]).toEqual([false, false]);
    // asked at once, then every retryMs
    await vi.advanceTimersByTimeAsync(1500);
    expect([w.probes, w.went]).toEqual([2, []]);
    await vi.advanceTimersByTimeAsync(1000);
    // the same start proved itself: the page goes to its address, afresh, carrying what it keeps
    expect(await wentTo(w)).toEqual([base]);
    expect(w.probes).toBe(3);
    await vi.advanceTimersByTimeAsync(5000);
    expect([w.probes, w.gone, w.fenced.length]).toEqual([3, 1, 1]); // no probes after it was found
    expect(new Set(w.keys)).toEqual(new Set([KEY])); // each proved with the key the core handed
  });

  it('a page whose core does not hand it its key has no core, says so, and asks nothing more', async () => {
    const asked: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      asked.push(String(url));
      throw new TypeError('Failed to fetch');
    });
    let keyless = 0;
    const w = watch([]);
    w.onKeyless = () => void keyless++;
    httpShim(base, () => null, w);
    await flush();
    expect([w.gone, w.fenced.length, keyless]).toEqual([1, 1, 1]);
    await vi.advanceTimersByTimeAsync(5000);
    expect([asked, w.probes, w.went]).toEqual([[`${base}session`], 0, []]);
  });

  it.each([
    ['a core that does not answer has gone', [null], 2, []],
    ['a closed stream of a core that answers is not opened again: the page goes to the start afresh', ['token'], 2, ['token']],
    // the browser's own retry (state 0) would send the token to whatever answers the port now
    ['a stream the browser would retry by itself is closed, and the core gone', [null], 0, []],
    ['a stream the browser would retry by itself is closed, and the page goes to the start that proves itself', ['token'], 0, ['token']],
    ['a later start of the core at the port is gone to, at its own address', ['later'], 2, ['later']],
  ])('%s', async (_what, answers, state, went) => {
    vi.stubGlobal('fetch', core(() => new Response('{"resolve":1}')));
    const w = watch(answers);
    const shim = httpShim(base, () => null, w);
    await shim.pageKey;
    await shim.listen('project:changed', () => {});
    expect(FakeStream.made.map((s) => s.url)).toEqual([`${base}events`]);
    FakeStream.made[0].readyState = state;
    FakeStream.made[0].onerror?.();
    expect(FakeStream.made[0].readyState).toBe(2);
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    if (went.length) await wentTo(w);
    // the page says so at the close, whatever the probe finds after, and opens no stream again
    expect(w.gone).toBe(1);
    expect(FakeStream.made).toHaveLength(1);
    expect(w.went.map(([a]) => a)).toEqual(went.map((t) => `http://127.0.0.1:1/${t}/`));
  });

  // With another user's program holding the port after a stop, answering late or never: from the
  // first failure or close on, nothing but a challenge leaves the page until a start proves itself.
  it.each([
    ['the stream closed', 'stream'],
    ['a call failed', 'call'],
  ])('sends nothing but challenges once %s, while the probe hangs, and after it gives up', async (_what, how) => {
    const asked: string[] = [];
    let up = true;
    vi.stubGlobal('fetch', async (url: string) => {
      asked.push(String(url));
      if (String(url).endsWith('/session')) return new Response(JSON.stringify({ key: KEY }));
      if (!up) throw new TypeError('Failed to fetch');
      return new Response('{"resolve":1}');
    });
    let probes = 0;
    const w = watch([]);
    w.probe = () => (probes++, new Promise<null>(() => {})); // whatever answers the port never answers
    const shim = httpShim(base, () => null, w);
    await shim.pageKey;
    await shim.listen('project:changed', () => {});
    if (how === 'stream') FakeStream.made[0].onerror?.();
    else {
      up = false;
      await expect(shim.invoke('list_projects')).rejects.toMatchObject({ code: 'CORE_GONE' });
    }
    up = true;
    const before = asked.length;
    await flush();
    for (let i = 0; i < 3; i++) {
      await expect(shim.invoke('execute_gui_command', { note: '未保存' })).rejects.toMatchObject({ code: 'CORE_GONE' });
      expect(shim.convertFileSrc('/p/a.jpg')).toBe('');
      expect([shim.keptCopy!.answering(), shim.keptCopy!.mayLeave!()]).toEqual([false, false]);
      await shim.listen('photos:imported', () => {});
      new shim.Channel();
      await vi.advanceTimersByTimeAsync(5000);
    }
    expect(asked.slice(before)).toEqual([]);
    expect(FakeStream.made.map((s) => s.readyState)).toEqual([2]);
    expect([w.gone, w.fenced.length, probes]).toEqual([1, 1, 1]);
  });

  it('goes to a later start\'s own origin, carrying what it keeps sealed under the page key, and sends nothing at its own', async () => {
    const home = 'http://127.9.8.7:1';
    const asked: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => (asked.push(String(url)), core(() => new Response('{"resolve":1}'))(url)));
    const w = watch([{ token: 'later', home }]);
    const shim = httpShim(base, () => null, w);
    await shim.pageKey;
    await shim.listen('project:changed', () => {});
    const typed = { 'halvesta.edits.pending.v1.p1': '{"edits":[1]}', 'halvesta.place.p1': '{"activeId":"a"}' };
    shim.keptCopy!.carryOver!(() => typed);
    const before = asked.length;
    FakeStream.made[0].onerror?.();
    expect(await wentTo(w)).toEqual([`${home}/later/`]);
    expect(await openCarry(KEY, w.went[0][1])).toEqual(typed);
    expect(w.went[0][1]).not.toContain('edits');
    await expect(shim.invoke('list_projects')).rejects.toMatchObject({ code: 'CORE_GONE' });
    expect([shim.convertFileSrc('/a.jpg'), shim.keptCopy!.answering(), asked.slice(before)]).toEqual(['', false, []]);
  });

  it('takes back what the address it was loaded at carried, once it has its key', async () => {
    vi.stubGlobal('fetch', core(() => new Response('{"resolve":1}')));
    const { sealCarry } = await import('./carry');
    const sealed = await sealCarry(KEY, { 'halvesta.place.p1': 'x' });
    let taken = 0;
    const w = { ...watch([]), arrived: () => (taken++, sealed) };
    const shim = httpShim(base, () => null, w);
    expect(taken).toBe(1); // off the address before the page's route is read
    expect(await shim.keptCopy!.carried!()).toEqual({ 'halvesta.place.p1': 'x' });
    const other = httpShim(base, () => null, { ...watch([]), arrived: () => 'not-sealed' });
    expect(await other.keptCopy!.carried!()).toBeNull();
  });

  it('lets what the page keeps go as it leaves only as it might have gone when the leave began', async () => {
    vi.stubGlobal('fetch', core(() => new Response('{"resolve":1}')));
    const cases: [string, (leave: () => void, fail: () => void) => Promise<void>, boolean][] = [
      ['a page leaving from a proven core, whose stream the browser breaks off as it leaves', async (leave, fail) => void (leave(), fail()), true],
      ['a page still there a second after its leave began and its stream closed', async (leave, fail) => void (leave(), fail(), await vi.advanceTimersByTimeAsync(1100)), false],
      ['a page leaving a second after its leave began, as its stream closes', async (leave, fail) => void (leave(), await vi.advanceTimersByTimeAsync(1100), fail()), false],
      ['a page leaving after its stream closed', async (leave, fail) => void (fail(), await flush(), leave()), false],
    ];
    for (const [what, steps, goes] of cases) {
      FakeStream.made = [];
      const listeners: (() => void)[] = [];
      const w = { ...watch([]), probe: () => new Promise<null>(() => {}) };
      const shim = httpShim(base, () => null, w, {
        addEventListener: (type: string, f: () => void) => void (type === 'beforeunload' && listeners.push(f)),
      } as unknown as Window);
      await shim.pageKey;
      await shim.listen('project:changed', () => {});
      await steps(() => listeners.forEach((f) => f()), () => FakeStream.made[0].onerror?.());
      expect([what, shim.keptCopy!.answering(), shim.keptCopy!.mayLeave!(), w.fenced.length]).toEqual([what, false, goes, goes ? 0 : 1]);
    }
  });

  it('sends nothing through a service worker that controls the page, says so once, and never goes back to its origin', async () => {
    for (const [when, home, went] of [
      ['at its start', 'http://127.9.8.7:1', []],
      ['later', 'http://127.9.8.7:1', ['http://127.9.8.7:1/later/']],
      ['later', 'http://127.0.0.1:1', []],
    ] as const) {
      FakeStream.made = [];
      const asked: string[] = [];
      vi.stubGlobal('fetch', async (url: string) => (asked.push(String(url)), core(() => new Response('{"resolve":1}'))(url)));
      const listeners: (() => void)[] = [];
      const container = { controller: null as unknown, addEventListener: (_: string, f: () => void) => void listeners.push(f) };
      if (when === 'at its start') container.controller = { scriptURL: 'http://127.0.0.1:1/any.js' };
      vi.stubGlobal('navigator', { serviceWorker: container });
      let taken = 0;
      const w = { ...watch([{ token: 'later', home }]), onTaken: () => void taken++ };
      const shim = httpShim(base, () => null, w);
      await shim.listen('project:changed', () => {});
      if (when === 'later') {
        await shim.pageKey;
        expect(await shim.invoke('list_projects')).toBe(1);
        container.controller = { scriptURL: 'http://127.0.0.1:1/planted.js' };
        for (const f of listeners) f();
      }
      const before = asked.length;
      await expect(shim.invoke('list_projects')).rejects.toMatchObject({ code: 'CORE_GONE' });
      expect(shim.convertFileSrc('/a.jpg')).toBe('');
      expect(shim.keptCopy!.answering()).toBe(false);
      FakeStream.made[0]?.onerror?.();
      await vi.advanceTimersByTimeAsync(10000);
      if (went.length) await wentTo(w);
      expect(asked.slice(before)).toEqual([]);
      if (when === 'at its start') expect(asked).toEqual([]);
      expect([taken, w.went.map(([a]) => a)]).toEqual([1, went]);
      expect(FakeStream.made.every((s) => s.readyState === 2)).toBe(true);
    }
  });

  /** A shim whose event stream the test drives, telling `told` what the watch says. */
  function beating() {
    vi.stubGlobal('fetch', core(() => new Response('{"resolve":1}', { status: 200 })));
    const told: string[] = [];
    httpShim(base, () => null, {
      ...watch([]),
      onGone: () => void told.push('gone'),
      silence: {
        onSilent: () => void told.push('silent'),
        onAnswering: () => void told.push('answering'),
        silentMs: 3000,
      },
    });
    // the stream is open from the start: the beat comes on it
    expect(FakeStream.made.map((s) => s.url)).toEqual([`${base}events`]);
    return { stream: FakeStream.made[0], told };
  }

  it('says once that a core still there stops answering, and once that its stream beats again; no new connection is opened for it', async () => {
    const { stream, told } = beating();
    let asked = 0;
    vi.stubGlobal('fetch', async () => void asked++);
    stream.onopen?.();
    for (let i = 0; i < 5; i++) {
      await vi.advanceTimersByTimeAsync(1000);
      stream.named.get('alive')?.();
    }
    await vi.advanceTimersByTimeAsync(2900);
    expect(told).toEqual([]);
    // past three seconds without a beat: told once, however long it lasts
    await vi.advanceTimersByTimeAsync(600 + 10000);
    expect(told).toEqual(['silent']);
    stream.named.get('alive')?.();
    expect(told).toEqual(['silent', 'answering']);
    // a line of the stream counts as a beat too
    await vi.advanceTimersByTimeAsync(2500);
    stream.onmessage?.({ data: '{"event":"x","payload":1}' });
    await vi.advanceTimersByTimeAsync(2500);
    expect(told).toEqual(['silent', 'answering']);
    expect(asked).toBe(0);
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
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      if (url.endsWith('/session')) return new Response(JSON.stringify({ key: KEY }));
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
    await shim.pageKey;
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
    vi.stubGlobal('fetch', core(() => new Response('{"reject":{"code":"NOT_FOUND","message":"项目不存在","retriable":false}}')));
    const w = watch([]);
    const failure = await httpShim(base, () => null, w).invoke('get_project').catch((e: unknown) => e);
    expect(failure).toEqual({ code: 'NOT_FOUND', message: '项目不存在', retriable: false });
    expect(w.gone).toBe(0);
  });
});

describe('the page watch', () => {
  it('fences the page in, goes to a start with what it carries before the route, and takes a carry off its own address', () => {
    const metas: { httpEquiv: string; content: string }[] = [];
    const doc = {
      location: { hash: '#/project/p1', pathname: '/tok/', search: '' },
      createElement: () => ({ dataset: {}, setAttribute() {}, remove() {} }),
      head: { appendChild: (m: { httpEquiv: string; content: string }) => void metas.push(m) },
      body: { appendChild() {} },
    } as unknown as Document;
    const shown: string[] = [];
    const went: string[] = [];
    const w = pageWatch('http://127.0.0.1:4100/own/', doc, (url) => void went.push(url), async () => {}, (url) => void shown.push(url));
    w.fence!('http://127.0.0.1:4100');
    expect(metas.map((m) => [m.httpEquiv, m.content])).toEqual([['Content-Security-Policy', fencePolicy('http://127.0.0.1:4100')]]);
    expect(fencePolicy('http://127.0.0.1:4100')).toMatch(/^default-src 'none'; connect-src http:\/\/127\.0\.0\.1:4100\/alive;/);
    w.carry('http://127.9.9.9:4100/later/', 'S3a_');
    expect(went).toEqual([`http://127.9.9.9:4100/later/${withCarry('#/project/p1', 'S3a_')}`]);
    expect(w.arrived!()).toBeNull();
    (doc.location as { hash: string }).hash = withCarry('#/project/p1', 'S3a_');
    expect(w.arrived!()).toBe('S3a_');
    expect(shown).toEqual(['/tok/#/project/p1']);
    // A core that stops answering is told within 5 s: its silence is looked at every half second at
    // most, and told once it has lasted the page's time (how the watch counts it: the tests above,
    // on timers they step).
    const silence = w.silence!;
    expect(silence.silentMs + Math.min(500, silence.silentMs)).toBeLessThanOrEqual(5000);
  });
});

describe('the page watch’s lines', () => {
  // The lines over the page are in its language (its language attribute, set by the choice):
  // never the Chinese beside a translated interface.
  const han = /\p{Script=Han}/u;
  const shown = (lang: string, show: (w: GoneWatch) => void) => {
    const texts: string[] = [];
    const doc = {
      location: { hash: '' },
      documentElement: { lang, hasAttribute: () => false },
      createElement: () => {
        const line = { dataset: {}, setAttribute() {}, remove() {}, set textContent(text: string) {
          texts.push(text);
        } };
        return line;
      },
      body: { appendChild() {} },
    } as unknown as Document;
    show(pageWatch('http://127.0.0.1:4100/own/', doc, () => {}, async () => {}, () => {}));
    return texts;
  };
  it.each([
    ['gone', CORE_GONE, (w: GoneWatch) => w.onGone()],
    ['taken', PAGE_TAKEN, (w: GoneWatch) => w.onTaken?.()],
    ['keyless', PAGE_KEYLESS, (w: GoneWatch) => w.onKeyless?.()],
  ] as const)('says the %s line in the page’s language', (_what, sentence, show) => {
    expect(shown('zh-CN', show)).toEqual([sentence]);
    for (const locale of ['en', 'ja', 'ko'] as const) {
      const texts = shown(HTML_LANG[locale], show);
      expect(texts).toEqual([makeTranslate(locale).sentence(sentence)]);
      expect(texts[0]).not.toBe(sentence);
    }
    expect(shown('en', show)[0]).not.toMatch(han);
  });
});

describe('the probe of the core behind the page', () => {
  const token = 'ab'.repeat(32);
  const later = 'cd'.repeat(32);
  const key = 'ef'.repeat(32);
  const guarded = `http://127.0.0.1:4100/${token}/`;
  /** The origin the answering start printed (another loopback host than the page's). */
  const HOME = 'http://127.44.3.9:4100';
  const mac = (k: string, text: string) => createHmac('sha256', k).update(text).digest();
  /**
   * The harness's answer when asked at `origin`: its proof under `k`, and `tok` masked, both for
   * this challenge, that origin and `start`.
   */
  const answerOf = (k: string, tok: string, c: string, start = '12'.repeat(16), proofOf = c, origin = 'http://127.0.0.1:4100', home = HOME) => {
    const mask = mac(k, `token ${origin} ${start} ${c}`);
    const masked = Buffer.from(tok, 'hex').map((b, i) => b ^ mask[i]);
    return { home, proof: mac(k, `alive ${origin} ${start} ${proofOf} ${home}`).toString('hex'), start, token: Buffer.from(masked).toString('hex') };
  };
  /** A core's answer passed on from another port: its proof and mask are bound to that port's origin. */
  const relayed = (k: string, tok: string, c: string, origin: string) => answerOf(k, tok, c, undefined, c, origin);
  const answering = (answer: (challenge: string) => Response | Promise<Response>) => {
    const asked: string[] = [];
    const fetcher = (async (url: string) => {
      asked.push(url);
      return answer(new URL(url).searchParams.get('challenge') ?? '');
    }) as unknown as typeof fetch;
    return { asked, fetcher };
  };
  const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });

  it.each<[string, (challenge: string) => Response | Promise<Response>, string | null]>([
    ['this start of the core', (c: string) => json(answerOf(key, token, c)), token],
    ['the next start at the port, with its own token', (c: string) => json(answerOf(key, later, c)), later],
    ['a start whose home was changed on the way', (c: string) => json({ ...answerOf(key, later, c), home: 'http://127.0.0.1:4100' }), null],
    ['a start that names no home', (c: string) => json({ ...answerOf(key, later, c), home: undefined }), null],
    ...['https://127.44.3.9:4100', 'http://evil.example:4100', 'http://127.44.3.9:4100/x', 'http://127.44.3.9'].map(
      (home): [string, (c: string) => Response, null] => [`a start whose home is ${home}`, (c: string) => json(answerOf(key, later, c, undefined, c, undefined, home)), null],
    ),
    ['a server that proves another key', (c: string) => json(answerOf('00'.repeat(32), token, c)), null],
    ['a server that answers an old proof', (c: string) => json(answerOf(key, token, c, undefined, '00'.repeat(32))), null],
    ['a core at another port, its answer passed on', (c: string) => json(relayed(key, later, c, 'http://127.0.0.1:4101')), null],
    ['the core asked by another name, its answer passed on', (c: string) => json(relayed(key, later, c, 'http://localhost:4100')), null],
    ['a core whose mask is for another origin', (c: string) => json({ ...answerOf(key, later, c), token: relayed(key, later, c, 'http://127.0.0.1:4101').token }), 'not the token'],
    ['a server that answers the bare token', (c: string) => json({ ...answerOf(key, token, c), token }), 'not the token'],
    ['a server that answers 200 with anything else', () => json({ ok: true }), null],
    ['a server that answers 404', () => json({ reject: 'not found' }, 404), null],
    ['nothing listening', () => Promise.reject(new TypeError('Failed to fetch')), null],
  ])('%s', async (_what, answer, found) => {
    const { asked, fetcher } = answering(answer);
    const got = await probeAddress(guarded, fetcher)(key);
    if (found === 'not the token') expect(got?.token).not.toBe(token);
    else expect(got).toEqual(found === null ? null : { token: found, home: HOME });
    // one request, to the open address of the same port, never carrying the token or the key
    expect(asked).toHaveLength(1);
    expect(asked[0]).toMatch(/^http:\/\/127\.0\.0\.1:4100\/alive\?challenge=[0-9a-f]{64}$/);
    expect(asked[0]).not.toContain(token);
    expect(asked[0]).not.toContain(key);
  });

  it('gives the watch a core back only once no service worker of the origin is left', async () => {
    const { fetcher } = answering((c) => json(answerOf(key, later, c)));
    vi.stubGlobal('fetch', fetcher);
    try {
      const doc = { documentElement: { hasAttribute: () => false } } as unknown as Document;
      let drops = 0;
      let dropped = () => {};
      const drop = () => new Promise<void>((resolve) => (drops++, (dropped = resolve)));
      const probe = pageWatch(guarded, doc, () => {}, drop).probe(key);
      let got: Found | null | undefined;
      void probe.then((t) => (got = t));
      await vi.waitFor(() => expect(drops).toBe(1));
      await Promise.resolve();
      expect(got).toBeUndefined(); // nothing carries the token while a worker may still see it
      dropped();
      expect(await probe).toEqual({ token: later, home: HOME });
      // a worker that cannot be dropped keeps the page where it is
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      const stays = pageWatch(guarded, doc, () => {}, () => Promise.reject(new Error('no')));
      expect(await stays.probe(key)).toBeNull();
      expect(warn).toHaveBeenCalled();
      warn.mockRestore();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('computes its HMAC as the core does, at the block size\'s edges of the key and the message', async () => {
    // a known answer (RFC 4231, case 2), then keys and messages around SHA-256's 64-byte block
    expect(hex(await hmac('Jefe', 'what do ya want for nothing?'))).toBe('5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843');
    for (const keySize of [63, 64, 65])
      for (const size of [0, 55, 56, 63, 64, 65, 119, 120])
        expect(hex(await hmac('k'.repeat(keySize), 'm'.repeat(size)))).toBe(createHmac('sha256', 'k'.repeat(keySize)).update('m'.repeat(size)).digest('hex'));
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(fromHex(hex(all))).toEqual(all);
    expect([hex(new Uint8Array()), hex(Uint8Array.of(0, 15, 16, 255))]).toEqual(['', '000f10ff']);
  });

  it('gives up on an answer that does not come, its body included', async () => {
    const hanging = (async (_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(init.signal?.reason)))) as unknown as typeof fetch;
    const stalled = (async (_url: string, init: RequestInit) =>
      new Response(new ReadableStream({ start: (c) => (c.enqueue(new TextEncoder().encode('{"proof":')), init.signal?.addEventListener('abort', () => c.error(init.signal?.reason))) }))) as unknown as typeof fetch;
    for (const fetcher of [hanging, stalled]) expect(await probeAddress(guarded, fetcher, 50)(key)).toBeNull();
  });

  it('starts the reply reader from the bundle at the core\'s guarded address now, at an address no cache holds', () => {
    const now = `http://127.9.8.7:4100/${later}/`;
    const script = readerScript(now, `http://127.0.0.1:4100/${token}/assets/index-Ab12.js`);
    expect(script).toMatch(new RegExp(`^${now}assets/index-Ab12\\.js\\?reader=[0-9a-f]{16}$`));
    expect(readerScript(now, `http://127.0.0.1:4100/${token}/assets/index-Ab12.js`)).not.toBe(script);
  });

  it('asks a new challenge each time', async () => {
    const { asked, fetcher } = answering((c) => json(answerOf(key, token, c)));
    const probe = probeAddress(guarded, fetcher);
    await probe(key);
    await probe(key);
    expect(new Set(asked).size).toBe(2);
  });

  it('takes the page key from the guarded address only when it is one', async () => {
    const at = (body: unknown, status = 200) => askSession(guarded, (async () => json(body, status)) as unknown as typeof fetch);
    expect(await at({ key })).toEqual({ key });
    for (const [body, status] of [
      [{ key: 'short' }, 200],
      [{}, 200],
      [{ key: key.toUpperCase() }, 200],
      [{ key }, 404],
    ] as const)
      expect(await at(body, status)).toBeNull();
  });
});
