import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Client } from './api/client';
import { initialLocale } from './i18n/locale';
import { harnessBase, httpShim } from './shell/httpBridge';
import { isReplyReader, serveReplies } from './shell/replyReader';
import { keptStorage } from './shell/pageCopy';
import { injectedShim } from './shell/shim';
import { BEFORE_CLOSE, closeAnswer } from './shell/windowClose';
import { App } from './app/App';
import { reopenedFragment } from './workspace/routes';
import './styles.css';

function bridge() {
  const injected = injectedShim();
  if (injected) return injected;
  const base = harnessBase(window.location);
  if (base && window.location.protocol.startsWith('http')) return httpShim(base);
  throw new Error('Halvesta: no shell bridge');
}

async function start() {
  const shim = bridge();
  // In the browser mode what the page keeps lives in its memory and its core's copy, never in the
  // browser's storage, which whatever holds the port while the core does not shares (shell/pageCopy.ts).
  const storage = shim.keptCopy ? await keptStorage(shim.keptCopy) : window.localStorage;
  const client = new Client(shim, storage);
  const locale = initialLocale(storage, navigator.language ?? '');
  // the window opens again where it was closed; an address of the browser mode without a fragment is the list
  if (!window.location.hash) window.location.hash = injectedShim() ? reopenedFragment(storage) : '/projects';
  // the desktop window asks this before it closes: it waits until what was typed is seen and sent
  Object.defineProperty(window, BEFORE_CLOSE, { value: closeAnswer(window, client.edits) });

  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App client={client} initialLocale={locale} storage={storage} dialogs={shim.dialogs} />
    </StrictMode>,
  );
}

// The same bundle also runs as the harness bridge's reply reader, in a worker of its own.
if (isReplyReader(globalThis)) serveReplies(globalThis);
else void start();
