// The page's shell kept by the page in the browser mode: public/shell-cache.js, a service worker
// registered for the guarded address, answers a reload from the kept page when the core does not
// answer it in time (see there). The window's page (the app's own URI scheme) has no service
// workers and needs none: there the core cannot stop apart from the page.

/** What the kept page carries when it was answered in place of a silent core. */
export const SILENT_MARK = 'data-core-silent';

/** Registers the worker for `base` (the guarded address); where the page has no service workers, nothing. */
export function keepShell(base: string, container: Pick<ServiceWorkerContainer, 'register'> | undefined = globalThis.navigator?.serviceWorker): void {
  container?.register(`${base}shell-cache.js`, { scope: base }).catch((e: unknown) => console.warn('the page shell is not kept:', String(e)));
}

/** Whether this page is the kept one, answered because the core did not answer in time. */
export const keptForSilentCore = (doc: Document) => doc.documentElement.hasAttribute(SILENT_MARK);
