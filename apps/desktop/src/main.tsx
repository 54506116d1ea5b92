import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Client } from './api/client';
import { initialLocale } from './i18n/locale';
import { harnessBase, httpShim } from './shell/httpBridge';
import { injectedShim } from './shell/shim';
import { App } from './ui/App';
import './styles.css';

function bridge() {
  const injected = injectedShim();
  if (injected) return injected;
  const base = harnessBase(window.location);
  if (base && window.location.protocol.startsWith('http')) return httpShim(base);
  throw new Error('Halvesta: no shell bridge');
}

const shim = bridge();
const client = new Client(shim, window.localStorage);
const locale = initialLocale(window.localStorage, navigator.language ?? '');
if (!window.location.hash) window.location.hash = '/projects';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App client={client} initialLocale={locale} storage={window.localStorage} />
  </StrictMode>,
);
