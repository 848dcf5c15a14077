// Tells the page it runs inside the shell and creates the bridge object that
// every later script adds to.
Object.defineProperty(window, 'isShell', { value: true });

if (!('__SHELL_INTERNALS__' in window)) {
  Object.defineProperty(window, '__SHELL_INTERNALS__', { value: { plugins: {} } });
}
