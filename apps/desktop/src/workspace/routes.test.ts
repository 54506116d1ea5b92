import { describe, expect, it } from 'vitest';
import { MemoryStore } from '../testing/fakes';
import { keepRoute, parseRoute, reopenedFragment, routeFragment, routeKey } from './routes';

describe('routes', () => {
  it.each([
    ['#/projects', true, { page: 'projects' }],
    ['#/subscription', false, { page: 'subscription' }],
    ['#/subscription/x', true, { page: 'projects' }],
    ['#/project/p1', true, { page: 'project', projectId: 'p1' }],
    ['#/project/demo-first-walk', false, { page: 'project', projectId: 'demo-first-walk' }],
    ['#/project/p1/x', true, { page: 'projects' }],
    ['#/project/p1/x', false, { page: 'project', projectId: 'sample-project' }],
    ['#/project/', true, { page: 'projects' }],
    ['', false, { page: 'project', projectId: 'sample-project' }],
    ['#/elsewhere', true, { page: 'projects' }],
  ])('%j (list by default: %s)', (hash, listByDefault, route) => {
    expect(parseRoute(hash, listByDefault)).toEqual(route);
  });

  it('writes the fragments that opening and leaving a project set', () => {
    expect(routeFragment({ page: 'project', projectId: 'p1' })).toBe('/project/p1');
    expect(routeFragment({ page: 'projects' })).toBe('/projects');
    expect(routeFragment({ page: 'subscription' })).toBe('/subscription');
    const odd = { page: 'project' as const, projectId: 'a/b c' };
    expect(parseRoute('#' + routeFragment(odd))).toEqual(odd);
  });

  it('opens again at the route last kept, and at the list without one', () => {
    const s = new MemoryStore();
    expect(reopenedFragment(s)).toBe('/projects');
    keepRoute(s, { page: 'project', projectId: 'a/b c' });
    expect(parseRoute('#' + reopenedFragment(s))).toEqual({ page: 'project', projectId: 'a/b c' });
    keepRoute(s, { page: 'subscription' });
    expect(reopenedFragment(s)).toBe('/subscription');
  });

  it.each([
    ['/elsewhere', '/projects'],
    ['', '/projects'],
    ['/project/p1', '/project/p1'],
  ])('reads a kept %j as %j', (kept, fragment) => {
    const s = new MemoryStore();
    s.setItem(routeKey, kept);
    expect(reopenedFragment(s)).toBe(fragment);
  });

  it('a storage that refuses the route keeps the list', () => {
    const s = new MemoryStore();
    s.setItem = () => {
      throw new Error('quota');
    };
    s.getItem = () => {
      throw new Error('denied');
    };
    expect(() => keepRoute(s, { page: 'projects' })).not.toThrow();
    expect(reopenedFragment(s)).toBe('/projects');
  });
});
