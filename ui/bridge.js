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

// What a command receives as a file's text: its UTF-8 bytes, sent beside the arguments when the shell
// can carry them so, else the text itself.
function texteEnvoye(texte, octetsUtf8) {
  const core = typeof window !== 'undefined' && window.__NVS__ && window.__NVS__.core;
  return core && typeof core.texte === 'function' ? core.texte(octetsUtf8) : texte;
}

// What a command receives as a byte array (a workbook's bytes): the bytes beside the arguments when
// the shell can carry them so, else the bytes themselves (sent as an array of numbers).
function octetsEnvoyes(octets) {
  const core = typeof window !== 'undefined' && window.__NVS__ && window.__NVS__.core;
  return core && typeof core.octets === 'function' ? core.octets(octets) : octets;
}
