// Injected into the application's pages before any page script runs. Gives the page
// window.__HALVESTA__ with:
//   invoke(cmd, args) -> Promise: calls a command; resolves with its value or rejects with the
//     error value (an error object, or a text for framework refusals);
//   listen(event, handler) -> Promise<unlisten>: handler({event, payload}) for every emission;
//   convertFileSrc(path) -> the asset-protocol address of a local file;
//   Channel: pass `new Channel()` as a command argument (e.g. onDelta); its `onmessage` receives
//     each message the command sends on it. It travels as {"__halvestaChannel": id}.
(() => {
  'use strict';
  if (window.__HALVESTA__ || window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.halvesta;
  const listeners = new Map(); // event name -> Map(id -> handler)
  const channels = new Map(); // channel id -> Channel
  let nextChannel = 1;

  function invoke(cmd, args) {
    if (!port) return Promise.reject('IPC is not available');
    const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return port.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
    toJSON() {
      return { __halvestaChannel: this.id };
    }
  }

  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event: String(event) });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
      invoke('plugin:event|unlisten', { event: String(event), eventId: id }).catch(() => {});
    };
  }

  function convertFileSrc(path) {
    return 'asset://localhost/' + encodeURIComponent(path);
  }

  // Called by the native side: {event, payload} or {channel, message}.
  function dispatch(item) {
    if (item.channel !== undefined) {
      const channel = channels.get(item.channel);
      if (channel) channel.onmessage(item.message);
      return;
    }
    const forEvent = listeners.get(item.event);
    if (!forEvent) return;
    for (const handler of forEvent.values()) {
      try {
        handler({ event: item.event, payload: item.payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__HALVESTA__', {
    value: Object.freeze({ invoke, listen, convertFileSrc, Channel, __dispatch: dispatch }),
    writable: false,
    configurable: false,
  });
})();
