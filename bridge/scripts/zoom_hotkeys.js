// Zoom with Control and "-", "=", "+", "0" or the mouse wheel. The level is the
// page's own and starts over with every document.
(function () {
  const STEP = 0.2;
  const MIN = 0.2;
  const MAX = 10;
  let level = 1;

  function zoomTo(next) {
    level = Math.min(Math.max(next, MIN), MAX);
    window.__SHELL_INTERNALS__.invoke('plugin:webview|set_webview_zoom', { value: level });
  }

  window.addEventListener('keydown', (event) => {
    if (!event.ctrlKey) return;
    if (event.key === '-') {
      zoomTo(level - STEP);
    } else if (event.key === '=' || event.key === '+') {
      zoomTo(level + STEP);
    } else if (event.key === '0') {
      zoomTo(1);
    }
  });

  window.addEventListener(
    'mousewheel',
    (event) => {
      if (!event.ctrlKey) return;
      event.preventDefault();
      zoomTo(event.deltaY < 0 ? level + STEP : level - STEP);
    },
    { passive: false },
  );
})();
