// Full-screen monthly crossing (least form until its screen lands).
var NvsCrossPlein = (function () {
  'use strict';
  let deps = {};
  function init(d) { deps = d || {}; }
  function reset() {
    const el = document.getElementById('cross-plein');
    if (el) el.hidden = true;
  }
  return { init, reset, resize() {}, get deps() { return deps; } };
})();
