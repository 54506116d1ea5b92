// The page's shell kept by the page in the browser mode: public/shell-cache.js, a service worker
// for the whole origin, answers a reload from the kept page when the core does not answer it in
// time (see there). Its address, scope and kept files name no token: the origin is shared with
// whatever holds the port after the core. The window's page (the app's own URI scheme) has no
// service workers and needs none: there the core cannot stop apart from the page.

/** What the kept page carries when it was answered in place of a silent core. */
export const SILENT_MARK = 'data-core-silent';

type Container = Pick<ServiceWorkerContainer, 'register'> & Partial<Pick<ServiceWorkerContainer, 'getRegistrations'>>;

/**
 * Registers the worker of `origin` (the core serves it at `/shell-cache.js`, with the digests of
 * the files it keeps), and drops every other registration of the origin: one an earlier page made
 * under its token's address, or one that whatever held the port planted. Where the page has no
 * service workers, nothing.
 */
export function keepShell(origin: string, container: Container | undefined = globalThis.navigator?.serviceWorker): void {
  if (!container) return;
  const script = `${origin}/shell-cache.js`;
  const scope = `${origin}/`;
  void (async () => {
    for (const r of (await container.getRegistrations?.()) ?? []) {
      const url = (r.active ?? r.waiting ?? r.installing)?.scriptURL;
      if (r.scope !== scope || url !== script) await r.unregister();
    }
    await container.register(script, { scope, updateViaCache: 'none' });
  })().catch((e: unknown) => console.warn('the page shell is not kept:', String(e)));
}

/** Whether this page is the kept one, answered because the core did not answer in time. */
export const keptForSilentCore = (doc: Document) => doc.documentElement.hasAttribute(SILENT_MARK);
