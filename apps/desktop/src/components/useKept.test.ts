import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../testing/fakes';
import { TYPED_KEY_PREFIX, readKept, writeKept } from './useKept';

const isText = (v: unknown): v is string => typeof v === 'string';

describe('typed form values kept until saved', () => {
  it('keeps what differs from the form\'s own value and drops it once the form shows that again', () => {
    const store = new MemoryStore();
    writeKept(store, 'version.p', '初选 · 25 张', '');
    expect(readKept(store, 'version.p', isText)).toBe('初选 · 25 张');
    writeKept(store, 'version.p', '', '');
    expect(store.getItem(TYPED_KEY_PREFIX + 'version.p')).toBeNull();
  });

  it('reads nothing it cannot take, and a storage that refuses loses only the keeping', () => {
    const store = new MemoryStore();
    store.setItem(TYPED_KEY_PREFIX + 'a', '{');
    store.setItem(TYPED_KEY_PREFIX + 'b', '42');
    expect(readKept(store, 'a', isText)).toBeUndefined();
    expect(readKept(store, 'b', isText)).toBeUndefined();
    store.failWrites = true;
    expect(() => writeKept(store, 'c', 'x', '')).not.toThrow();
  });
});
