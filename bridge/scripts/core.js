// URLs for the shell's own schemes, the callback registry that every reply,
// channel message and event arrives through, and `invoke`.
(function () {
  const internals = window.__SHELL_INTERNALS__;
  // Taken now, before any page script could replace it.
  const randomWords = crypto.getRandomValues.bind(crypto);

  function define(name, value) {
    Object.defineProperty(internals, name, { value });
  }

  function convertFileSrc(filePath, protocol = 'asset') {
    return `${protocol}://localhost/${encodeURIComponent(filePath)}`;
  }

  // Ids are random rather than counted so that a page cannot guess the ids of
  // callbacks it did not register itself.
  const callbacks = new Map();

  function transformCallback(callback, once = false) {
    const id = randomWords(new Uint32Array(1))[0];
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return callback ? callback(data) : undefined;
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) {
      callback(data);
    } else {
      console.warn(
        `[Shell] Couldn't find callback id ${id}. This can happen when the page was reloaded ` +
          'while the shell was still running an asynchronous operation.',
      );
    }
  }

  // `ipc` is defined before `invoke` can run, so the queue only guards
  // against a different script order.
  const queued = [];
  let waiting = false;

  function whenIpcExists(send) {
    if (internals.ipc) {
      send();
      return;
    }
    queued.push(send);
    if (waiting) return;
    waiting = true;
    const timer = setInterval(() => {
      if (!internals.ipc) return;
      clearInterval(timer);
      waiting = false;
      for (const next of queued.splice(0)) next();
    }, 50);
  }

  function invoke(cmd, payload = {}, options) {
    return new Promise((resolve, reject) => {
      const callback = transformCallback((result) => {
        resolve(result);
        unregisterCallback(error);
      }, true);
      const error = transformCallback((failure) => {
        reject(failure);
        unregisterCallback(callback);
      }, true);
      const message = { cmd, callback, error, payload, options };
      // A payload or header the transport cannot send rejects this call.
      whenIpcExists(() => {
        try {
          internals.ipc(message);
        } catch (e) {
          reject(e);
        }
      });
    });
  }

  define('convertFileSrc', convertFileSrc);
  define('transformCallback', transformCallback);
  define('unregisterCallback', unregisterCallback);
  define('runCallback', runCallback);
  define('callbacks', callbacks);
  define('invoke', invoke);
})();
