// The pages of the window, chosen by the address fragment: the top navigation's one set of routes.
import type { KeyValueStore } from '../api/outbox';

export type Route = { page: 'projects' } | { page: 'subscription' } | { page: 'project'; projectId: string };

export const SAMPLE_PROJECT_ID = 'sample-project';

/** `listByDefault`: what an unknown fragment opens (the list, or the sample project's workspace). */
export function parseRoute(hash: string, listByDefault = true): Route {
  const fragment = hash.startsWith('#') ? hash.slice(1) : hash;
  if (fragment === '/projects') return { page: 'projects' };
  if (fragment === '/subscription') return { page: 'subscription' };
  const m = /^\/project\/([^/]+)$/.exec(fragment);
  if (m) {
    let projectId = m[1];
    try {
      projectId = decodeURIComponent(projectId);
    } catch {
      // a malformed escape stays as written
    }
    return { page: 'project', projectId };
  }
  return listByDefault ? { page: 'projects' } : { page: 'project', projectId: SAMPLE_PROJECT_ID };
}

export function routeFragment(route: Route): string {
  return route.page === 'project' ? `/project/${encodeURIComponent(route.projectId)}` : `/${route.page}`;
}

/** The route last shown, kept in the page's storage so that the window opens again where it was closed. */
export const routeKey = 'halvesta.route';

export function keepRoute(storage: KeyValueStore, route: Route): void {
  try {
    storage.setItem(routeKey, routeFragment(route));
  } catch {
    // a full storage keeps the previous route
  }
}

/** The fragment to open at when the address names none: the route last shown, or the project list. */
export function reopenedFragment(storage: KeyValueStore): string {
  let kept: string | null = null;
  try {
    kept = storage.getItem(routeKey);
  } catch {
    // an unreadable storage opens the list
  }
  return kept === null ? '/projects' : routeFragment(parseRoute(kept));
}
