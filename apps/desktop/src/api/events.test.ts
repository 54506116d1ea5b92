import { describe, expect, it } from 'vitest';
import { FakeShell, MemoryStore, project } from '../testing/fakes';
import { Client, type ProjectView } from './client';
import { concerns, listIsStale } from './events';

describe('project list events', () => {
  it.each([
    ['no revision', { projectId: 'a' }, true],
    ['a null payload', null, true],
    ['an unknown project', { projectId: 'z', revision: 1 }, true],
    ['a higher revision', { projectId: 'a', revision: 6 }, true],
    ['the cached revision', { projectId: 'a', revision: 5 }, false],
    ['an older revision', { projectId: 'b', revision: 1 }, false],
  ])('%s → read again: %s', async (_what, payload, stale) => {
    const lists = [[project('a', 5)], [project('b', 2, { archived: true })]] as unknown as ProjectView[][];
    expect(listIsStale(payload, lists)).toBe(stale);
  });

  it('tells whether a payload concerns a project', () => {
    expect([concerns({ projectId: 'p' }, 'p'), concerns({ projectId: 'q' }, 'p'), concerns('p', 'p')]).toEqual([true, false, false]);
  });

  it('hands listeners the payload of each emission', async () => {
    const shell = new FakeShell();
    const seen: unknown[] = [];
    await new Client(shell, new MemoryStore()).listen('project:changed', (p) => seen.push(p));
    shell.emit('project:changed', { projectId: 'p', revision: 3 });
    expect(seen).toEqual([{ projectId: 'p', revision: 3 }]);
  });
});
