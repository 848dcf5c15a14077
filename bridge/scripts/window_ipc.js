// The page's line to the web view's "ipc" message handler. Installed by the
// web-view layer ahead of the bridge; the fallback transport posts through it.
Object.defineProperty(window, 'ipc', {
  value: Object.freeze({
    postMessage(message) {
      window.webkit.messageHandlers.ipc.postMessage(message);
    },
  }),
});
