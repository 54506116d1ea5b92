// The page's shell kept by the page in the browser mode: public/shell-cache.js, a service worker
// for the whole origin, answers a reload from the kept page when the core does not answer it in
// time (see there). Its address, scope and kept files name no token: the origin is shared with
// whatever holds the port after the core. The window's page (the app's own URI scheme) has no
// service workers and needs none: there the core cannot stop apart from the page.

/** What the kept page carries when it was answered in place of a silent core. */
export const SILENT_MARK = 'data-core-silent';

type Container = Pick<ServiceWorkerContainer, 'register'> & Partial<Pick<ServiceWorkerContainer, 'getRegistrations'>>;
type Registrations = Partial<Pick<ServiceWorkerContainer, 'getRegistrations'>>;

const serviceWorkers = () => globalThis.navigator?.serviceWorker;

/**
 * Unregisters every registration of the origin for which `ours` is false (all of them without it),
 * and waits until each is gone: a navigation after it is answered by none of them.
 */
export async function dropWorkers(ours: (r: ServiceWorkerRegistration) => boolean = () => false, container: Registrations | undefined = serviceWorkers()): Promise<void> {
  for (const r of (await container?.getRegistrations?.()) ?? []) if (!ours(r)) await r.unregister();
}

/**
 * Registers the worker of `origin` at `worker`, the address its core handed the page with the page
 * key (`/shell-cache.js?v=…`, served with the digests of the files it keeps), and first drops every
 * other registration of the origin: one an earlier page made under its token's address or under
 * another page key, or one that whatever held the port planted, at the worker's own plain address
 * too. A registration is the page's only when its scope is the origin and each of its workers
 * (active, waiting, installing) has that address. Where the page has no service workers, nothing.
 */
export function keepShell(origin: string, worker: string, container: Container | undefined = serviceWorkers()): void {
  if (!container) return;
  const script = `${origin}${worker}`;
  const scope = `${origin}/`;
  const ours = (r: ServiceWorkerRegistration) => r.scope === scope && [r.active, r.waiting, r.installing].every((w) => !w || w.scriptURL === script);
  void (async () => {
    await dropWorkers(ours, container);
    // Its address names its bytes, and the core lets the browser keep it for a day: the browser's
    // checks of it meanwhile are answered from its own cache, never by whatever holds the port
    // while the core does not (which would otherwise put its own worker in this one's place).
    await container.register(script, { scope, updateViaCache: 'all' });
  })().catch((e: unknown) => console.warn('the page shell is not kept:', String(e)));
}

/** Whether this page is the kept one, answered because the core did not answer in time. */
export const keptForSilentCore = (doc: Document) => doc.documentElement.hasAttribute(SILENT_MARK);
