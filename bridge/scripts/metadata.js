// Which window and web view this page lives in.
Object.defineProperty(window.__SHELL_INTERNALS__, 'metadata', {
  value: {
    currentWindow: { label: __TEMPLATE_window_label__ },
    currentWebview: { label: __TEMPLATE_webview_label__ },
  },
});
