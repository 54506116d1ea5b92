import { createHash, createHmac } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import { EditOutbox } from './editOutbox';
import type { KeyValueStore } from './outbox';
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
