// The page's side of unlistening: forget the callback of a listener. The
// record stays; a later delivery to it only finds no callback.
Object.defineProperty(window, '__SHELL_EVENT_PLUGIN_INTERNALS__', {
  value: {
    unregisterListener(event, eventId) {
      const listeners = window['__internal_unstable_listeners_object_id__'];
      const table = listeners && listeners[event];
      if (!table) return;
      const record = table[eventId];
      if (record) window.__SHELL_INTERNALS__.unregisterCallback(record.handlerId);
    },
  },
});
