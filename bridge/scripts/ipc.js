// The entry point `invoke` sends through. Under the "brownfield" pattern a
// message goes to the transport as it is.
(function () {
  const internals = window.__SHELL_INTERNALS__;
  const pattern = internals.__SHELL_PATTERN__.pattern;

  function ipc(message) {
    if (pattern !== 'brownfield') {
      throw new Error(`IPC pattern ${pattern} is not supported`);
    }
    internals.postMessage(message);
  }

  Object.defineProperty(internals, 'ipc', { value: Object.freeze(ipc) });
})();
