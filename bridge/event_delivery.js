// Delivers one emission to this page's listeners: the shell names the event ids
// it found registered; ids this page does not know (a previous page's) are skipped.
Object.defineProperty(window, '__internal_unstable_listeners_function_id__', {
  value: (event, ids) => {
    const listeners = window['__internal_unstable_listeners_object_id__'];
    const table = (listeners && listeners[event.event]) || Object.create(null);
    for (const id of ids) {
      const record = table[id];
      if (record === undefined) continue;
      event.id = id;
      window.__SHELL_INTERNALS__.runCallback(record.handlerId, event);
    }
  },
});
