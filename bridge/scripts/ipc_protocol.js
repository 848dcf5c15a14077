// `postMessage`: sends one call to the shell. A POST to the custom `ipc` scheme
// comes first; once that fails, this document posts JSON text to the web
// view's "ipc" message handler for the rest of its life.
(function () {
  const processIpcMessage = __RAW_process_ipc_message__;
  // Filled in like the key, for platform- and command-specific sending; on
  // Linux every command is sent the same way.
  const osName = __TEMPLATE_os_name__;
  const fetchChannelDataCommand = __TEMPLATE_fetch_channel_data_command__;
  // Lives in this scope only: no page object leads to it.
  const invokeKey = __TEMPLATE_invoke_key__;

  const internals = window.__SHELL_INTERNALS__;
  // Taken before the page runs, so that a replaced fetch never sees the key.
  // Prototype-less records for the same reason: no inherited getter reads them.
  const fetch = window.fetch.bind(window);
  const Request = window.Request;
  const ownHeaders = ['content-type', 'shell-callback', 'shell-error', 'shell-invoke-key'];

  let customProtocolIpcFailed = false;

  function readBody(response) {
    // Repeated headers come back joined by commas; the first one counts.
    const type = (response.headers.get('Content-Type') || '').split(',')[0];
    if (type === 'application/json') return response.json();
    if (type === 'text/plain') return response.text();
    return response.arrayBuffer();
  }

  function sendOverScheme(message) {
    const { cmd, callback, error, payload, options } = message;
    const { contentType, data } = processIpcMessage(payload);
    const headers = { __proto__: null };
    if (options && options.headers) {
      for (const [name, value] of Object.entries(options.headers)) {
        if (!ownHeaders.includes(name.toLowerCase())) headers[name] = value;
      }
    }
    headers['Content-Type'] = contentType;
    headers['Shell-Callback'] = String(callback);
    headers['Shell-Error'] = String(error);
    headers['Shell-Invoke-Key'] = invokeKey;
    // Built here so that a header the browser refuses throws to the caller
    // instead of looking like a transport failure.
    const request = new Request(internals.convertFileSrc(cmd, 'ipc'), {
      __proto__: null,
      method: 'POST',
      body: data,
      headers,
    });

    fetch(request)
      .then((response) => {
        const target = response.headers.get('Shell-Response') === 'ok' ? callback : error;
        return readBody(response).then((value) => [target, value]);
      })
      .then(
        ([target, value]) => internals.runCallback(target, value),
        (failure) => {
          console.warn('IPC custom protocol failed, Shell will now use the postMessage interface instead', failure);
          customProtocolIpcFailed = true;
          sendIpcMessage(message);
        },
      );
  }

  function sendOverMessage(message) {
    const { cmd, callback, error, payload, options } = message;
    const posted = {
      cmd,
      callback,
      error,
      payload,
      options: { ...options, customProtocolIpcBlocked: customProtocolIpcFailed },
      __SHELL_INVOKE_KEY__: invokeKey,
    };
    window.ipc.postMessage(processIpcMessage(posted).data);
  }

  function sendIpcMessage(message) {
    if (customProtocolIpcFailed) {
      sendOverMessage(message);
    } else {
      sendOverScheme(message);
    }
  }

  Object.defineProperty(internals, 'postMessage', { value: sendIpcMessage });
})();
