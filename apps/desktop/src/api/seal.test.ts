import { createHash, createHmac } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import { TYPED_KEY_PREFIX, readKept, writeKept } from '../components/useKept';
import { keepQuickStart, keptQuickStart, readQuickStart } from '../projects/quickStart';
import { draftKey, draftedPublications, readDraft, writeDraft } from '../publications/draft';
import { FakeShell, MemoryStore, reject } from '../testing/fakes';
import { Client } from './client';
import { EDIT_KEY_PREFIX, EditOutbox } from './editOutbox';
import { CANVAS_AREA, type KeyValueStore, Outbox, PUBLICATION_AREA, storedTargets } from './outbox';
import { encryptSealedEntries, encryptedStore, hex, hmac, sha256 } from './seal';

const KEY = '3c'.repeat(32);

function memory(): KeyValueStore & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v), removeItem: (k) => void items.delete(k) };
}

describe('the seal of what the page keeps', () => {
  it('hashes and keys as SHA-256 and HMAC-SHA256 do, across block edges and long keys', () => {
    for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000]) {
      const text = 'é'.repeat(n).slice(0, n);
      expect(hex(sha256(new TextEncoder().encode(text)))).toBe(createHash('sha256').update(text).digest('hex'));
      expect(hex(hmac(KEY, text))).toBe(createHmac('sha256', KEY).update(text).digest('hex'));
    }
    expect(hex(hmac('k'.repeat(100), 'x'))).toBe(createHmac('sha256', 'k'.repeat(100)).update('x').digest('hex'));
  });

  it('reads back what it wrote, kept as a JSON object that shows nothing of the text', () => {
    const raw = memory();
    const store = encryptedStore(raw, KEY);
    const typed = `{"schemaVersion":1,"value":"雪地里的狐狸 ${'x'.repeat(70_000)}","edits":[1]}`;
    for (const text of [typed, '{}', '{"a":"é\u0000\\n"}']) {
      store.setItem('a', text);
      expect(store.getItem('a')).toBe(text);
      expect(encryptedStore(raw, KEY).getItem('a')).toBe(text); // a later page holding the key
      const stored = JSON.parse(raw.items.get('a')!);
      expect(Object.keys(stored)).toEqual(['box', 'iv', 'seal']);
    }
    store.setItem('a', typed);
    const once = raw.items.get('a')!;
    for (const piece of ['雪地', 'schemaVersion', 'xxxx', btoa('xxxxxx'), 'edits']) expect(once).not.toContain(piece);
    // the same text kept again is another text at rest (a nonce of its own)
    store.setItem('a', typed);
    expect(raw.items.get('a')).not.toBe(once);
    store.removeItem('a');
    expect(raw.items.has('a')).toBe(false);
    expect(() => store.setItem('a', 'plain')).toThrow(TypeError);
  });

  it('keeps the text as HMAC-SHA256 in counter mode under the derived key, sealed over name, nonce and encrypted text', () => {
    const raw = memory();
    const text = `{"value":"${'雪'.repeat(40)}${'y'.repeat(1000)}"}`; // blocks whole and cut
    encryptedStore(raw, KEY).setItem('n', text);
    const { box, iv, seal } = JSON.parse(raw.items.get('n')!) as { box: string; iv: string; seal: string };
    const sealKey = createHmac('sha256', KEY).update('page storage seal').digest('hex');
    expect(seal).toBe(createHmac('sha256', sealKey).update(`box n\n${iv}\n${box}`).digest('hex'));
    const cipherKey = createHmac('sha256', KEY).update('page storage cipher').digest();
    const bytes = Buffer.from(box, 'base64');
    for (let at = 0, n = 0; at < bytes.length; at += 32, n++) {
      const counter = Buffer.alloc(4);
      counter.writeUInt32BE(n);
      const pad = createHmac('sha256', cipherKey).update(Buffer.concat([Buffer.from(iv, 'hex'), counter])).digest();
      for (let i = 0; i < 32 && at + i < bytes.length; i++) bytes[at + i] ^= pad[i];
    }
    expect(bytes.toString('utf8')).toBe(text);
  });

  /** An entry as an earlier page kept it: the JSON object in the clear, with a seal under `key` beside. */
  const sealedOnly = (key: string, name: string, text: string) =>
    `${text.slice(0, -1)}${text === '{}' ? '' : ','}"seal":"${createHmac('sha256', key).update(`seal ${name}\n${text}`).digest('hex')}"}`;

  it('reads an entry an earlier page kept sealed only under the key, and keeps it encrypted from then on', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const raw = memory();
    const text = '{"value":"未保存的笔记"}';
    raw.items.set('a', sealedOnly(KEY, 'a', text));
    raw.items.set('b', sealedOnly(KEY, 'b', '{"value":"另一条"}'));
    raw.items.set('planted', sealedOnly('ff'.repeat(32), 'planted', '{"value":"planted"}'));
    raw.items.set('copied', sealedOnly(KEY, 'a', text));
    raw.items.set('language', 'zh-CN');
    const store = encryptedStore(raw, KEY);
    expect(store.getItem('a')).toBe(text);
    expect(raw.items.get('a')).not.toContain('未保存');
    expect(store.getItem('a')).toBe(text);
    // at start, every entry of the page's own is encrypted, read or not; one sealed under another key
    // (readable to anyone, and read by no page) goes; anything else is left as it is
    const listing = {
      get length() {
        return raw.items.size;
      },
      key: (i: number) => [...raw.items.keys()][i] ?? null,
      getItem: (k: string) => raw.items.get(k) ?? null,
      setItem: (k: string, v: string) => void raw.items.set(k, v),
      removeItem: (k: string) => void raw.items.delete(k),
    } as unknown as Storage;
    encryptSealedEntries(listing, KEY);
    expect(raw.items.get('b')).not.toContain('另一条');
    expect(store.getItem('b')).toBe('{"value":"另一条"}');
    expect([raw.items.has('planted'), raw.items.get('language')]).toEqual([false, 'zh-CN']);
    expect(store.getItem('copied')).toBeNull();
    // an encrypted entry is left as it is
    const boxed = raw.items.get('a');
    expect(boxed).toMatch(/^\{"box":/);
    encryptSealedEntries(listing, KEY);
    expect(raw.items.get('a')).toBe(boxed);
    expect(store.getItem('a')).toBe(text);
  });

  it.each([
    ['written without a seal', (raw: Map<string, string>) => raw.set('a', '{"schemaVersion":1,"edits":[2]}')],
    ['changed after it was sealed', (raw: Map<string, string>) => raw.set('a', raw.get('a')!.replace(/"box":"(.)/, (_m, c: string) => `"box":"${c === 'A' ? 'B' : 'A'}`))],
    ['given another nonce', (raw: Map<string, string>) => raw.set('a', raw.get('a')!.replace(/"iv":"(.)/, (_m, c: string) => `"iv":"${c === '0' ? '1' : '0'}`))],
    ['copied from another entry', (raw: Map<string, string>) => raw.set('a', raw.get('other')!)],
    ['sealed under another key', (raw: Map<string, string>) => encryptedStore({ ...memory(), setItem: (k, v) => void raw.set(k, v) }, 'ff'.repeat(32)).setItem('a', '{"x":1}')],
  ])('reads an entry %s as nothing', (_what, plant) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const raw = memory();
    const store = encryptedStore(raw, KEY);
    store.setItem('a', '{"schemaVersion":1,"edits":[1]}');
    store.setItem('other', '{"schemaVersion":1,"edits":[3]}');
    plant(raw.items);
    expect(store.getItem('a')).toBeNull();
  });

  it('leaves edits planted in the storage unsent, and writes over them', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const raw = memory();
    const planted = { commandId: 'c1', idempotencyKey: 'c1', causationId: 'c1', projectId: 'p', expectedProjectRevision: null, command: { type: 'SetPhotoDecision', photoIds: ['x'], status: 'reject' } };
    raw.items.set('halvesta.edits.pending.v1.p', JSON.stringify({ schemaVersion: 1, edits: [planted] }));
    const outbox = new EditOutbox(encryptedStore(raw, KEY));
    expect(outbox.pending('p')).toEqual([]);
    const edit = outbox.keep('p', { type: 'SetPhotoRating', photoIds: ['y'], rating: 2 });
    expect(outbox.pending('p').map((e) => e.commandId)).toEqual([edit.commandId]);
    expect(new EditOutbox(encryptedStore(raw, KEY)).pending('p').map((e) => e.commandId)).toEqual([edit.commandId]);
    expect(raw.items.get('halvesta.edits.pending.v1.p')).not.toContain('"c1"');
  });
});

/** A store the page keeps typed work in: an entry written through `store` by its own writer, and read back. */
interface KeptStore {
  name: string;
  write: (store: KeyValueStore) => Promise<unknown> | unknown;
  read: (store: KeyValueStore) => unknown;
}

const conflict = reject({ code: 'REVISION_CONFLICT', message: '画布已更新，请刷新后重新操作', retriable: true, currentRevision: 6 });
const board = (store: KeyValueStore) => new Outbox(CANVAS_AREA, store, new FakeShell().on('canvas_execute', conflict).invoke);

const KEPT_STORES: [string, KeptStore][] = [
  ['a publication draft', {
    name: draftKey('pub'),
    write: (s) => writeDraft(s, 'p', 'pub', 3, [{ type: 'DeleteText', data: { textId: 't1' } }]),
    read: (s) => readDraft(s, 'p', 'pub'),
  }],
  ['a typed form value', {
    name: `${TYPED_KEY_PREFIX}photo-note.a1`,
    write: (s) => writeKept(s, 'photo-note.a1', '雪地里的狐狸', ''),
    read: (s) => readKept(s, 'photo-note.a1', (v): v is string => typeof v === 'string'),
  }],
  ['the quick start\'s goal', {
    name: 'halvesta.quickStart',
    write: (s) => keepQuickStart(s, 'p', readQuickStart('帮我做一本北海道冬天的书，选出 12 张。')),
    read: (s) => keptQuickStart(s, 'p'),
  }],
  ['a refused board command', {
    name: `${CANVAS_AREA.refusedPrefix}b1`,
    write: async (s) => {
      const outbox = board(s);
      outbox.see('b1', 5);
      await outbox.execute('p', 'b1', [{ type: 'MoveNode', nodeId: 'n1', x: 1, y: 2 }]).catch(() => null);
    },
    read: (s) => board(s).refused('p', 'b1'),
  }],
  ['photo edits kept for a later start', {
    name: `${EDIT_KEY_PREFIX}p`,
    write: (s) => new EditOutbox(s).keep('p', { type: 'SetPhotoDecision', photoIds: ['x'], status: 'reject' }),
    read: (s) => new EditOutbox(s).pending('p'),
  }],
];

const nothing = (v: unknown) => v === null || v === undefined || (Array.isArray(v) && v.length === 0);

describe('the typed work the page keeps, through the seal', () => {
  it.each(KEPT_STORES)('takes %s it kept, which nothing without the key reads', async (_what, kept) => {
    const raw = new MemoryStore();
    await kept.write(encryptedStore(raw, KEY));
    expect(Object.keys(JSON.parse(raw.getItem(kept.name)!))).toEqual(['box', 'iv', 'seal']);
    encryptSealedEntries(raw as unknown as Storage, KEY); // the next page's start leaves it as it is
    const read = kept.read(encryptedStore(raw, KEY));
    expect(nothing(read)).toBe(false);
    const plain = new MemoryStore();
    await kept.write(plain);
    for (const piece of plain.getItem(kept.name)!.match(/"[^"]{3,}"/g) ?? []) expect(raw.getItem(kept.name)).not.toContain(piece);
  });

  const plants: [string, (raw: MemoryStore, kept: KeptStore) => Promise<unknown> | unknown][] = [
    ['written without a seal', (raw, kept) => kept.write(raw)],
    ['changed after it was sealed', async (raw, kept) => {
      await kept.write(encryptedStore(raw, KEY));
      raw.setItem(kept.name, raw.getItem(kept.name)!.replace('{', '{"planted":true,'));
    }],
    ['sealed under another page key', (raw, kept) => kept.write(encryptedStore(raw, 'ff'.repeat(32)))],
  ];
  it.each(KEPT_STORES.flatMap(([what, kept]) => plants.map(([how, plant]) => [what, how, kept, plant] as const)))(
    'reads %s %s as nothing',
    async (_what, _how, kept, plant) => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const raw = new MemoryStore();
      await plant(raw, kept);
      expect(raw.getItem(kept.name)).not.toBeNull();
      expect(nothing(kept.read(encryptedStore(raw, KEY)))).toBe(true);
    },
  );

  it('sends, offers and names nothing planted, at start or on a board or publication', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const raw = new MemoryStore();
    for (const [, kept] of KEPT_STORES) await kept.write(raw);
    const request = { schemaVersion: 3, commandId: 'c1', idempotencyKey: 'c1', projectId: 'p', baseRevision: 1, operations: [{ opId: 'o1', action: { type: 'DeletePage' } }] };
    raw.setItem(`${CANVAS_AREA.keyPrefix}b2`, JSON.stringify({ ...request, boardId: 'b2' }));
    raw.setItem(`${PUBLICATION_AREA.keyPrefix}pub2`, JSON.stringify({ ...request, publicationId: 'pub2' }));
    const shell = new FakeShell();
    const client = new Client(shell, encryptedStore(raw, KEY));
    await client.sendKeptElsewhere(raw as unknown as Storage, null);
    await client.canvas.resendStored('p', raw as unknown as Storage);
    expect(await client.canvas.retryRefused('p', 'b1')).toBeNull();
    expect(storedTargets(raw as unknown as Storage, client.storage, PUBLICATION_AREA.keyPrefix, 'p')).toEqual([]);
    expect(draftedPublications(raw as unknown as Storage, client.storage, 'p').size).toBe(0);
    expect(shell.calls).toEqual([]);
  });
});
