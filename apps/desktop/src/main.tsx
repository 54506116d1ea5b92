import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Client } from './api/client';
import { encryptSealedEntries, encryptedStore } from './api/seal';
import { initialLocale } from './i18n/locale';
import { harnessBase, httpShim } from './shell/httpBridge';
import { isReplyReader, serveReplies } from './shell/replyReader';
import { keepCopy } from './shell/pageCopy';
import { keepShell } from './shell/shellCache';
import { injectedShim } from './shell/shim';
import { BEFORE_CLOSE, closeAnswer } from './shell/windowClose';
import { App } from './app/App';
import { reopenedFragment } from './workspace/routes';
import './styles.css';

function bridge() {
  const injected = injectedShim();
  if (injected) return injected;
  const base = harnessBase(window.location);
  if (base && window.location.protocol.startsWith('http')) {
    const shim = httpShim(base);
    void shim.pageWorker?.then((worker) => keepShell(window.location.origin, worker));
    return shim;
  }
  throw new Error('Halvesta: no shell bridge');
}

async function start() {
  const shim = bridge();
  // In the browser mode the outboxes keep what they keep encrypted under the page key: whatever
  // holds the port while the core does not shares this storage (api/seal.ts).
  const key = shim.pageKey ? await shim.pageKey : null;
  // A page at a start's own origin restores first what pages of earlier starts kept (shell/pageCopy.ts).
  if (key && shim.keptCopy) await keepCopy(shim.keptCopy, window.localStorage);
  if (key) encryptSealedEntries(window.localStorage, key);
  const storage = key ? encryptedStore(window.localStorage, key) : window.localStorage;
  const client = new Client(shim, storage);
  const locale = initialLocale(window.localStorage, navigator.language ?? '');
  // the window opens again where it was closed; an address of the browser mode without a fragment is the list
  if (!window.location.hash) window.location.hash = injectedShim() ? reopenedFragment(window.localStorage) : '/projects';
  // the desktop window asks this before it closes: it waits until what was typed is seen and sent
  Object.defineProperty(window, BEFORE_CLOSE, { value: closeAnswer(window, client.edits) });

  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App client={client} initialLocale={locale} storage={window.localStorage} dialogs={shim.dialogs} />
    </StrictMode>,
  );
}

// The same bundle also runs as the harness bridge's reply reader, in a worker of its own.
if (isReplyReader(globalThis)) serveReplies(globalThis);
else void start();
