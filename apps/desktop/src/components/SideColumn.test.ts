import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../testing/fakes';
import { columnKey, readFolded, writeFolded } from './SideColumn';

describe('folded side columns', () => {
  it('remembers each column on its own and forgets an opened one', () => {
    const store = new MemoryStore();
    expect(readFolded(store, 'comments')).toBe(false);
    writeFolded(store, 'comments', true);
    expect([readFolded(store, 'comments'), readFolded(store, 'boards'), readFolded(store, 'inspector')]).toEqual([true, false, false]);
    writeFolded(store, 'comments', false);
    expect(store.getItem(columnKey('comments'))).toBeNull();
  });

  it('leaves a column open when the store cannot be read or written', () => {
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); }, removeItem: () => {} };
    expect(readFolded(broken, 'boards')).toBe(false);
    expect(() => writeFolded(broken, 'boards', true)).not.toThrow();
  });
});
