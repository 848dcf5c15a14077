// Window dragging from the page: a primary press on a drag region moves the
// window, a double press toggles maximize. Regions are marked with the
// data-shell-drag-region attribute: empty or "true" for the element itself,
// "deep" for everything inside it, "false" to block every ancestor.
const ATTRIBUTE = 'data-shell-drag-region';
const CLICKABLE_TAGS = new Set(['a', 'button', 'input', 'select', 'textarea', 'label', 'summary']);
const CLICKABLE_ROLES = new Set(['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']);

// Presses on controls belong to the controls, unless marked otherwise.
function isClickable(element) {
  if (CLICKABLE_TAGS.has(element.localName)) return true;
  const editable = element.getAttribute('contenteditable');
  if (editable !== null && editable !== 'false') return true;
  const tabIndex = element.getAttribute('tabindex');
  if (tabIndex !== null && tabIndex !== '-1') return true;
  const role = element.getAttribute('role');
  return role !== null && CLICKABLE_ROLES.has(role);
}

function inDragRegion(event) {
  const path = event.composedPath();
  const target = path[0];
  for (const node of path) {
    if (!(node instanceof HTMLElement)) continue;
    const value = node.getAttribute(ATTRIBUTE);
    if (value === null) {
      if (isClickable(node)) return false;
    } else if (value === 'false') {
      return false;
    } else if (value === 'deep') {
      return true;
    } else if (value === '' || value === 'true') {
      return node === target;
    }
    // Any other value has no say; the search goes on outwards.
  }
  return false;
}

document.addEventListener('mousedown', (event) => {
  if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
  if (!inDragRegion(event)) return;
  // No text cursor, no selection, and nobody else acts on this press.
  event.preventDefault();
  event.stopImmediatePropagation();
  const command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
  window.__SHELL_INTERNALS__.invoke(command);
});
