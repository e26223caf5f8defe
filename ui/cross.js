// Cross analysis of the selected points (the block's least form: palette and selection).
var NvsCross = (function () {
  'use strict';

  const PALETTE = ['#0072b2', '#d55e00', '#009e73', '#cc79a7', '#56b4e9', '#b8860b', '#6a3d9a', '#333333'];
  let deps = {};
  let selection = [];
  let minuterie = null;

  function init(d) { deps = d || {}; }

  function paletteFor(ids) {
    const m = new Map();
    (ids || []).forEach((id, i) => m.set(id, PALETTE[i % PALETTE.length]));
    return m;
  }

  function dessinerVide() {
    const corps = document.getElementById('cross-body');
    if (!corps) return;
    while (corps.firstChild) corps.removeChild(corps.firstChild);
    const p = document.createElement('p');
    p.className = 'placeholder';
    p.textContent = selection.length === 0
      ? 'Sélectionnez au moins deux points sur la carte pour croiser leurs mesures.'
      : selection.length === 1 ? '1 point sélectionné.' : selection.length + ' points sélectionnés.';
    corps.appendChild(p);
  }

  function setSelection(ids) {
    selection = (ids || []).slice();
    clearTimeout(minuterie);
    if (selection.length === 0) { dessinerVide(); return; }
    minuterie = setTimeout(dessinerVide, 250);
  }

  function reset() {
    clearTimeout(minuterie);
    minuterie = null;
    selection = [];
    dessinerVide();
  }

  return { PALETTE, init, paletteFor, setSelection, reset, destroy: reset, resize() {} };
})();
