// The payload encoding shared by both transports: binary data travels as it
// is, everything else as JSON text with maps, byte arrays and buffers made
// plain and objects allowed to say how they want to be sent.
(function () {
  const stringify = JSON.stringify;

  function toIpcValue(key, value) {
    if (value === null || typeof value !== 'object') return value;
    if (value instanceof Map) return Object.fromEntries(value);
    if (value instanceof Uint8Array) return Array.from(value);
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if ('__SHELL_TO_IPC_KEY__' in value) return value.__SHELL_TO_IPC_KEY__();
    return value;
  }

  return function processIpcMessage(value) {
    if (value instanceof ArrayBuffer || ArrayBuffer.isView(value) || Array.isArray(value)) {
      return { contentType: 'application/octet-stream', data: value };
    }
    return { contentType: 'application/json', data: stringify(value, toIpcValue) };
  };
})()
