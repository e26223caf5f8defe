// Phone layout: switched on only for an Android web view, or when forced.
var NvsMobile = (function () {
  'use strict';
  let deps = {};
  let actif = false;

  function estMobile() {
    try {
      const force = localStorage.getItem('nvs.forcer-mobile');
      if (force === '1') return true;
      if (force === '0') return false;
    } catch (e) { /* user agent decides */ }
    return /Android/i.test(navigator.userAgent || '');
  }
  function init(d) { deps = d || {}; }
  function activer() {
    actif = true;
    document.body.classList.add('is-mobile');
  }
  function retourAccueil() {
    const v = document.getElementById('view-rc5-mobile');
    if (!actif || !v || v.hidden) return false;
    v.hidden = true;
    const p = document.getElementById('view-projects');
    if (p) p.hidden = false;
    return true;
  }
  function onDetection() { /* phone detection area comes with the logger screens */ }

  return { estMobile, init, activer, retourAccueil, onDetection, get actif() { return actif; } };
})();
