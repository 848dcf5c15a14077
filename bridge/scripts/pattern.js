// The IPC pattern in use, frozen all the way down so the page cannot talk the
// bridge into another one.
(function () {
  function deepFreeze(object) {
    for (const key of Reflect.ownKeys(object)) {
      const { value } = Object.getOwnPropertyDescriptor(object, key);
      if (value !== null && typeof value === 'object') deepFreeze(value);
    }
    return Object.freeze(object);
  }

  Object.defineProperty(window.__SHELL_INTERNALS__, '__SHELL_PATTERN__', {
    value: deepFreeze(__TEMPLATE_pattern__),
  });
})();
