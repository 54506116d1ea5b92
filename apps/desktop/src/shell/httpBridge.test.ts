import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CORE_GONE, ClientFailure, PAGE_KEYLESS, PAGE_TAKEN } from '../api/errors';
import { makeTranslate } from '../i18n/dictionaries';
import { HTML_LANG } from '../i18n/locale';
import { createHmac } from 'node:crypto';
import { CORE_BACK } from '../api/events';
import { type Found, type GoneWatch, askSession, followImages, fromHex, hex, hmac, httpShim, pageWatch, probeAddress } from './httpBridge';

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

function watch(answers: (string | Found | null)[]): GoneWatch & { gone: number; back: string[]; fresh: string[]; probes: number; keys: string[] } {
  const w = {
    gone: 0,
    back: [] as string[],
    fresh: [] as string[],
    probes: 0,
    keys: [] as string[],
    retryMs: 1000,
    onGone: () => void w.gone++,
    onBack: (token: string) => void w.back.push(token),
    afresh: (at: string) => void w.fresh.push(at),
    probe: async (key: string) => {
      w.keys.push(key);
      return at(answers[w.probes++] ?? null);
    },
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
    expect(w.gone).toBe(1);
    // a failed call alone (the browser breaks off a leaving page's calls too) still lets what the
    // page keeps go as it leaves; an address that failed to prove it is the core does not
    expect([shim.keptCopy!.answering(), shim.keptCopy!.mayLeave!()]).toEqual([false, true]);
    await vi.advanceTimersByTimeAsync(2500);
    expect([w.probes, w.fresh]).toEqual([2, []]);
    expect(shim.keptCopy!.mayLeave!()).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    // no screen listens for the core's return: the page starts afresh
    expect([w.probes, w.fresh, w.back]).toEqual([3, [base], []]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.probes).toBe(3); // no probes after the core came back
    expect(new Set(w.keys)).toEqual(new Set([KEY])); // each proved with the key the core handed
  });

  it('a page whose core does not hand it its key has no core, and asks its own address again until it does', async () => {
    let up = false;
    vi.stubGlobal('fetch', async () => {
      if (!up) throw new TypeError('Failed to fetch');
      return new Response(JSON.stringify({ key: KEY }));
    });
    let keyless = 0;
    const w = watch([]);
    w.onKeyless = () => void keyless++;
    const shim = httpShim(base, () => null, w);
    await flush();
    expect(w.gone).toBe(1);
    // asked again and still not there: the page says it can find no later start, and goes on asking
    await vi.advanceTimersByTimeAsync(1000);
    expect(keyless).toBe(1);
    up = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(await shim.pageKey).toBe(KEY);
    expect([w.fresh, w.probes]).toEqual([[base], 0]);
  });

  it.each([
    ['a core that does not answer has gone', [null], 2, 1, 1, []],
    ['a closed stream of a core that answers is opened again', ['token'], 2, 0, 2, []],
    // the browser's own retry (state 0) would send the token to whatever answers the port now
    ['a stream the browser would retry by itself is closed, and the core gone', [null], 0, 1, 1, []],
    ['a stream the browser would retry by itself is opened again by the page once the core proves itself', ['token'], 0, 0, 2, []],
    ['a later start of the core at the port is gone to, at its own address', ['later'], 2, 0, 1, ['later']],
  ])('%s', async (_what, answers, state, gone, streams, back) => {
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
    expect(w.gone).toBe(gone);
    expect(FakeStream.made).toHaveLength(streams);
    expect(w.fresh).toEqual(back.map((t) => `http://127.0.0.1:1/${t}/`));
    expect(w.back).toEqual([]);
  });

  it('goes on in the same page over a later start: calls made meanwhile fail, the next ones reach the new address, and the page is told', async () => {
    let up = true;
    const asked: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      if (String(url).endsWith('/session')) return new Response(JSON.stringify({ key: KEY }));
      if (!up) throw new TypeError('Failed to fetch');
      asked.push(String(url));
      return new Response('{"resolve":1}');
    });
    const w = watch([null, 'later']);
    const seen: string[] = [];
    w.onBack = (token, now) => void (w.back.push(token), seen.push(now));
    const shim = httpShim(base, () => null, w);
    await shim.pageKey;
    const told: string[] = [];
    await shim.listen(CORE_BACK, (e) => void told.push(e.event));
    await shim.listen('project:changed', () => {});
    up = false;
    await expect(shim.invoke('execute_gui_command')).rejects.toMatchObject({ code: 'CORE_GONE' });
    up = true;
    // the first probe finds nothing, the second the later start
    await vi.advanceTimersByTimeAsync(1000);
    expect(told).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect([w.back, seen, told]).toEqual([['later'], ['http://127.0.0.1:1/later/'], [CORE_BACK]]);
    expect(await shim.invoke('execute_gui_command')).toBe(1);
    expect(asked).toEqual(['http://127.0.0.1:1/later/invoke']);
    expect(shim.convertFileSrc('/p/a.jpg')).toBe('http://127.0.0.1:1/later/file?path=%2Fp%2Fa.jpg');
    expect(FakeStream.made.at(-1)!.url).toBe('http://127.0.0.1:1/later/events');
    expect(w.fresh).toEqual([]);
  });

  it('starts the page afresh, once, when a screen listening for the core cannot go on in place', async () => {
    vi.stubGlobal('fetch', core(() => new Response('{"resolve":1}')));
    const w = watch(['later']);
    const shim = httpShim(base, () => null, w);
    await shim.pageKey;
    for (let i = 0; i < 2; i++) await shim.listen(CORE_BACK, (e) => (e.payload as { afresh: () => void }).afresh());
    FakeStream.made[0].readyState = 2;
    FakeStream.made[0].onerror?.();
    await flush();
    expect([w.back, w.fresh]).toEqual([[], ['http://127.0.0.1:1/later/']]);
  });

  it('goes on in place at its own origin, and afresh only to the origin the later start printed', async () => {
    const home = 'http://127.9.8.7:1';
    for (const inPlace of [true, false]) {
      FakeStream.made = [];
      vi.stubGlobal('fetch', core(() => new Response('{"resolve":1}')));
      const w = watch([{ token: 'later', home }]);
      const seen: string[] = [];
      w.onBack = (token, now) => void (w.back.push(token), seen.push(now));
      const shim = httpShim(base, () => null, w);
      await shim.pageKey;
      await shim.listen(CORE_BACK, (e) => void (inPlace || (e.payload as { afresh: () => void }).afresh()));
      FakeStream.made[0].readyState = 2;
      FakeStream.made[0].onerror?.();
      await flush();
      if (inPlace) {
        expect([seen, w.fresh]).toEqual([['http://127.0.0.1:1/later/'], []]);
        expect(shim.convertFileSrc('/a.jpg')).toBe('http://127.0.0.1:1/later/file?path=%2Fa.jpg');
      } else {
        // the new token is never navigated to at the page's own (an earlier start's) host
        expect([seen, w.fresh]).toEqual([[], [`${home}/later/`]]);
      }
    }
  });

  it('sends no token or key once any service worker controls the page, says so once, and neither goes on nor leaves', async () => {
    for (const when of ['at its start', 'later']) {
      FakeStream.made = [];
      const asked: string[] = [];
      vi.stubGlobal('fetch', async (url: string) => (asked.push(String(url)), core(() => new Response('{"resolve":1}'))(url)));
      const listeners: (() => void)[] = [];
      const container = { controller: null as unknown, addEventListener: (_: string, f: () => void) => void listeners.push(f) };
      if (when === 'at its start') container.controller = { scriptURL: 'http://127.0.0.1:1/any.js' };
      vi.stubGlobal('navigator', { serviceWorker: container });
      let taken = 0;
      const w = { ...watch([{ token: 'later', home: 'http://127.9.8.7:1' }]), onTaken: () => void taken++ };
      const shim = httpShim(base, () => null, w);
      await shim.listen(CORE_BACK, (e) => (e.payload as { afresh: () => void }).afresh());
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
      expect(asked.slice(before)).toEqual([]);
      expect(asked.every((u) => !u.includes('later'))).toBe(true);
      if (when === 'at its start') expect(asked).toEqual([]);
      expect([taken, w.fresh, w.back]).toEqual([1, [], []]);
      expect(FakeStream.made.every((s) => s.readyState === 2 || when === 'at its start')).toBe(true);
    }
  });

  it('starts afresh only once what the page keeps reached the core, or a few seconds passed', async () => {
    for (const answers of [true, false]) {
      FakeStream.made = [];
      vi.stubGlobal('fetch', core(() => new Response('{"resolve":1}')));
      const w = watch([{ token: 'later', home: 'http://127.9.8.7:1' }]);
      const shim = httpShim(base, () => null, w);
      await shim.pageKey;
      await shim.listen(CORE_BACK, (e) => (e.payload as { afresh: () => void }).afresh());
      let sent = () => {};
      shim.keptCopy!.beforeAfresh(() => new Promise<void>((resolve) => (sent = answers ? resolve : () => {})));
      FakeStream.made[0].readyState = 2;
      FakeStream.made[0].onerror?.();
      await flush();
      expect(w.fresh).toEqual([]);
      expect(shim.keptCopy!.base()).toBe('http://127.0.0.1:1/later/');
      expect(shim.keptCopy!.answering()).toBe(true);
      sent();
      await vi.advanceTimersByTimeAsync(answers ? 0 : 5000);
      expect(w.fresh).toEqual(['http://127.9.8.7:1/later/']);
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
  it('takes its sentence off when the core is back and shows its address with the place the page is at, without leaving the page', () => {
    const notes: { removed: boolean }[] = [];
    const doc = {
      location: { hash: '#/project/p1' },
      documentElement: { hasAttribute: () => false },
      createElement: () => {
        const note = { removed: false, dataset: {}, setAttribute() {}, remove: () => void (note.removed = true) };
        notes.push(note);
        return note;
      },
      body: { appendChild() {} },
    } as unknown as Document;
    const shown: string[] = [];
    const went: (string | null)[] = [];
    const w = pageWatch('http://127.0.0.1:4100/own/', doc, (url) => void went.push(url), async () => {}, (url) => void shown.push(url));
    w.onGone();
    w.onBack('own', 'http://127.0.0.1:4100/own/');
    w.onGone();
    w.onBack('later', 'http://127.0.0.1:4100/later/');
    expect(shown).toEqual(['http://127.0.0.1:4100/own/#/project/p1', 'http://127.0.0.1:4100/later/#/project/p1']);
    expect(notes.map((n) => n.removed)).toEqual([true, true]);
    // afresh: a reload for its own core, the address of a later start with the place it was at
    w.afresh('http://127.0.0.1:4100/own/');
    w.afresh('http://127.0.0.1:4100/later/');
    expect(went).toEqual([null, 'http://127.0.0.1:4100/later/#/project/p1']);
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

  it('points the images of an earlier start\'s address to the core\'s address now, and leaves every other alone', () => {
    const images: { src: string; getAttribute: (n: string) => string; setAttribute: (n: string, v: string) => void }[] = [];
    const doc = { images } as unknown as Document;
    const old = `http://127.0.0.1:4100/${'1'.repeat(64)}/`;
    const now = `http://127.0.0.1:4100/${'2'.repeat(64)}/`;
    const srcs = [`${old}file?path=%2Fa.jpg`, `${now}file?path=%2Fb.jpg`, `http://127.0.0.2:4100/${'1'.repeat(64)}/file?path=x`, 'data:image/png;base64,AA', `${old}assets/mark.png`];
    for (const src of srcs)
      images.push({ src, getAttribute() { return this.src; }, setAttribute(_n, v) { this.src = v; } });
    followImages(doc, now);
    expect(images.map((i) => i.src)).toEqual([`${now}file?path=%2Fa.jpg`, ...srcs.slice(1)]);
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
