import { describe, expect, it } from 'vitest';
import { parseRoute, routeFragment } from './routes';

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
});
