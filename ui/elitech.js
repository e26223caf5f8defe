// Loggers page: detection of RC-5 loggers and their tabs (least form).
var NvsElitech = (function () {
  'use strict';

  const CLE_PREFS = 'nvs.elitech.prefs';
  let deps = {};
  let detectes = new Map();
  let prefs = { closeTabsOnExit: false, tabPosition: 'droite' };
  try {
    const v = JSON.parse(localStorage.getItem(CLE_PREFS));
    if (v && typeof v === 'object') prefs = Object.assign(prefs, v);
  } catch (e) { /* defaults */ }

  function init(d) { deps = d || {}; }
  function getPrefs() { return Object.assign({}, prefs); }
  function setPrefs(p) {
    if (p && typeof p.closeTabsOnExit === 'boolean') prefs.closeTabsOnExit = p.closeTabsOnExit;
    if (p && ['droite', 'gauche', 'haut'].includes(p.tabPosition)) prefs.tabPosition = p.tabPosition;
    try { localStorage.setItem(CLE_PREFS, JSON.stringify(prefs)); } catch (e) { /* not kept */ }
  }
  function vue() { return document.getElementById('view-elitech'); }
  function open() { const v = vue(); if (v) v.hidden = false; }
  function close() { const v = vue(); if (v) v.hidden = true; }
  function isOpen() { const v = vue(); return !!v && !v.hidden; }
  function fermerOngletActif() { return false; }
  function onDetection(payload) {
    if (!payload || payload.kind !== 'rc5') return;
    const port = payload.port_name || payload.port || '';
    if (payload.present === false || payload.etat === 'absent') detectes.delete(port);
    else detectes.set(port, payload);
  }
  function nombreDetectes() { return detectes.size; }

  return { init, getPrefs, setPrefs, open, close, isOpen, fermerOngletActif, onDetection, nombreDetectes };
})();
