// Bridge to the shell: its command call and its events.
'use strict';

const invoke = (typeof window !== 'undefined' && window.__NVS__ && window.__NVS__.core &&
  typeof window.__NVS__.core.invoke === 'function')
  ? window.__NVS__.core.invoke.bind(window.__NVS__.core)
  : null;

function ecouter(nom, handler) {
  const ev = window.__NVS__ && window.__NVS__.event;
  if (!ev || typeof ev.listen !== 'function') return Promise.resolve(null);
  return ev.listen(nom, handler);
}
