import { createHash, createHmac } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import { TYPED_KEY_PREFIX, readKept, writeKept } from '../components/useKept';
import { keepQuickStart, keptQuickStart, readQuickStart } from '../projects/quickStart';
import { draftKey, draftedPublications, readDraft, writeDraft } from '../publications/draft';
import { FakeShell, MemoryStore, reject } from '../testing/fakes';
import { Client } from './client';
import { EDIT_KEY_PREFIX, EditOutbox } from './editOutbox';
import { CANVAS_AREA, type KeyValueStore, Outbox, PUBLICATION_AREA, storedTargets } from './outbox';
import { hex, hmac, sealedStore, sha256 } from './seal';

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

  it('reads back what it wrote, still the JSON object it was with its seal beside', () => {
    const raw = memory();
    const store = sealedStore(raw, KEY);
    store.setItem('a', '{"schemaVersion":1,"edits":[1]}');
    expect(store.getItem('a')).toBe('{"schemaVersion":1,"edits":[1]}');
    expect(JSON.parse(raw.items.get('a')!)).toMatchObject({ schemaVersion: 1, edits: [1], seal: expect.stringMatching(/^[0-9a-f]{64}$/) });
    store.setItem('b', '{}');
    expect(store.getItem('b')).toBe('{}');
    store.removeItem('a');
    expect(raw.items.has('a')).toBe(false);
  });

  it.each([
    ['written without a seal', (raw: Map<string, string>) => raw.set('a', '{"schemaVersion":1,"edits":[2]}')],
    ['changed after it was sealed', (raw: Map<string, string>) => raw.set('a', raw.get('a')!.replace('[1]', '[2]'))],
    ['copied from another entry', (raw: Map<string, string>) => raw.set('a', raw.get('other')!)],
    ['sealed under another key', (raw: Map<string, string>) => sealedStore({ ...memory(), setItem: (k, v) => void raw.set(k, v) }, 'ff'.repeat(32)).setItem('a', '{"x":1}')],
  ])('reads an entry %s as nothing', (_what, plant) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const raw = memory();
    const store = sealedStore(raw, KEY);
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
    const outbox = new EditOutbox(sealedStore(raw, KEY));
    expect(outbox.pending('p')).toEqual([]);
    const edit = outbox.keep('p', { type: 'SetPhotoRating', photoIds: ['y'], rating: 2 });
    expect(outbox.pending('p').map((e) => e.commandId)).toEqual([edit.commandId]);
    expect(new EditOutbox(raw).pending('p').map((e) => e.commandId)).toEqual([edit.commandId]);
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
  it.each(KEPT_STORES)('takes %s it sealed', async (_what, kept) => {
    const raw = new MemoryStore();
    await kept.write(sealedStore(raw, KEY));
    expect(JSON.parse(raw.getItem(kept.name)!).seal).toMatch(/^[0-9a-f]{64}$/);
    expect(nothing(kept.read(sealedStore(raw, KEY)))).toBe(false);
  });

  const plants: [string, (raw: MemoryStore, kept: KeptStore) => Promise<unknown> | unknown][] = [
    ['written without a seal', (raw, kept) => kept.write(raw)],
    ['changed after it was sealed', async (raw, kept) => {
      await kept.write(sealedStore(raw, KEY));
      raw.setItem(kept.name, raw.getItem(kept.name)!.replace('{', '{"planted":true,'));
    }],
    ['sealed under another page key', (raw, kept) => kept.write(sealedStore(raw, 'ff'.repeat(32)))],
  ];
  it.each(KEPT_STORES.flatMap(([what, kept]) => plants.map(([how, plant]) => [what, how, kept, plant] as const)))(
    'reads %s %s as nothing',
    async (_what, _how, kept, plant) => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const raw = new MemoryStore();
      await plant(raw, kept);
      expect(raw.getItem(kept.name)).not.toBeNull();
      expect(nothing(kept.read(sealedStore(raw, KEY)))).toBe(true);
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
    const client = new Client(shell, sealedStore(raw, KEY));
    await client.sendKeptElsewhere(raw as unknown as Storage, null);
    await client.canvas.resendStored('p', raw as unknown as Storage);
    expect(await client.canvas.retryRefused('p', 'b1')).toBeNull();
    expect(storedTargets(raw as unknown as Storage, client.storage, PUBLICATION_AREA.keyPrefix, 'p')).toEqual([]);
    expect(draftedPublications(raw as unknown as Storage, client.storage, 'p').size).toBe(0);
    expect(shell.calls).toEqual([]);
  });
});
