// The bridge used when the page is served by the headless harness over HTTP (browser tests and
// scripted runs): the same three calls as the desktop shell's injected globals, carried over the
// harness's token-guarded address.
import type { Shim, ShimChannel, Unlisten } from './shim';

type Reply = { resolve: unknown } | { reject: unknown };

/** The guarded base address: the page's own address up to and including the token segment. */
export function harnessBase(location: { origin: string; pathname: string }): string | null {
  const m = /^\/([^/]+)\//.exec(location.pathname);
  return m ? `${location.origin}/${m[1]}/` : null;
}

export function httpShim(base: string): Shim {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const channels = new Map<string, (message: unknown) => void>();
  let source: EventSource | null = null;
  let nextChannel = 1;

  const connect = () => {
    if (source) return;
    source = new EventSource(`${base}events`);
    source.onmessage = (e) => {
      let line: { event?: string; payload?: unknown; channel?: string; message?: unknown };
      try {
        line = JSON.parse(e.data);
      } catch {
        return;
      }
      if (typeof line.event === 'string') for (const h of handlers.get(line.event) ?? []) h(line.payload);
      if (typeof line.channel === 'string') channels.get(line.channel)?.(line.message);
    };
  };

  return {
    async invoke(cmd, args = {}) {
      const body = JSON.stringify({ cmd, args }, (_k, v) =>
        v && typeof v === 'object' && 'id' in v && (v as { __channel?: true }).__channel ? { channel: (v as ShimChannel).id } : v,
      );
      const res = await fetch(`${base}invoke`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      if (!res.ok) throw new Error(`harness answered ${res.status}`);
      const reply = (await res.json()) as Reply;
      if ('reject' in reply) throw reply.reject;
      return reply.resolve;
    },
    async listen(event, handler): Promise<Unlisten> {
      connect();
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    convertFileSrc(path) {
      return `${base}file?path=${encodeURIComponent(path)}`;
    },
    channel(onMessage) {
      connect();
      const id = String(nextChannel++);
      channels.set(id, onMessage);
      return { id, __channel: true } as ShimChannel;
    },
  };
}
