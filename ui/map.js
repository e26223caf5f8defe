// Map of the open project's points (Leaflet). Selection held here is the page's only one.
var NvsMap = (function () {
  'use strict';

  const COULEURS = { Cat1: '#9aa4b1', Cat2: '#4a90d9', Cat3: '#1e4d8b', Cat4: '#5b2d8e', Col: '#c47d22', Versants: '#4c8066' };
  const VUE_DEFAUT = { lat: 45.05, lon: 5.45, zoom: 11 };
  const CLE_COULEURS = 'nvs.carte.couleurs';

  let carte = null;
  let conteneur = null;
  let rappels = {};
  let couche = null;
  let points = [];
  let selection = [];
  let couleursSel = new Map();
  let filtres = { luminosite: 0, saturation: 0, nettete: 0 };

  function positionUtile(p) {
    const la = p.latitude, lo = p.longitude;
    return Number.isFinite(la) && Number.isFinite(lo) && Math.abs(la) <= 90 && Math.abs(lo) <= 180 &&
      !(Math.abs(la) < 1e-6 && Math.abs(lo) < 1e-6);
  }

  function signaler() {
    if (typeof rappels.onSelectionChange === 'function') rappels.onSelectionChange(selection.slice());
  }

  function dessiner() {
    if (!carte || typeof L === 'undefined') return;
    if (couche) couche.clearLayers();
    else couche = L.layerGroup().addTo(carte);
    const dessinables = points.filter(positionUtile);
    for (const p of dessinables) {
      const choisi = selection.includes(p.id);
      const m = L.circleMarker([p.latitude, p.longitude], {
        radius: choisi ? 8 : 6,
        color: choisi ? (couleursSel.get(p.id) || '#1e4d8b') : '#ffffff',
        weight: choisi ? 3 : 2,
        fillColor: COULEURS[p.category] || '#6b7480',
        fillOpacity: 0.95,
      });
      const titre = p.name + ' — ' + p.category + (p.size ? ' ' + p.size : '');
      m.bindTooltip(document.createTextNode(titre));
      m.on('click', () => toggleSelection(p.id));
      m.on('dblclick', () => { if (rappels.onEditPoint) rappels.onEditPoint(p.id); });
      m.addTo(couche);
    }
  }

  function ensure(containerId, handlers) {
    rappels = handlers || {};
    if (carte || typeof L === 'undefined') return;
    conteneur = document.getElementById(containerId);
    if (!conteneur) return;
    carte = L.map(conteneur, { zoomControl: true, attributionControl: false }).setView([VUE_DEFAUT.lat, VUE_DEFAUT.lon], VUE_DEFAUT.zoom);
    L.control.scale({ imperial: false, position: 'bottomleft' }).addTo(carte);
    carte.on('contextmenu', (e) => { if (rappels.onCreateHere) rappels.onCreateHere(e.latlng.lat, e.latlng.lng); });
    dessiner();
  }

  function setPoints(liste) {
    points = Array.isArray(liste) ? liste.slice() : [];
    const ids = new Set(points.filter(positionUtile).map((p) => p.id));
    const avant = selection.length;
    selection = selection.filter((id) => ids.has(id));
    if (selection.length !== avant) signaler();
    dessiner();
    const d = points.filter(positionUtile);
    if (carte && d.length) carte.fitBounds(L.latLngBounds(d.map((p) => [p.latitude, p.longitude])).pad(0.15), { maxZoom: 16 });
  }

  function toggleSelection(id) {
    const i = selection.indexOf(id);
    if (i >= 0) selection.splice(i, 1);
    else selection.push(id);
    dessiner();
    signaler();
  }

  function clearSelection() {
    if (selection.length === 0) return;
    selection = [];
    dessiner();
    signaler();
  }

  function setSelectionColors(couleurs) {
    couleursSel = couleurs instanceof Map ? new Map(couleurs) : new Map(Object.entries(couleurs || {}));
    dessiner();
  }

  function getSelection() { return selection.slice(); }

  function refresh() { if (carte) carte.invalidateSize(); }

  function destroy() {
    if (carte) carte.remove();
    carte = null;
    couche = null;
    points = [];
    selection = [];
    couleursSel = new Map();
  }

  function setTileFilters(f) { filtres = Object.assign({}, filtres, f || {}); }

  document.addEventListener('DOMContentLoaded', () => {
    try {
      const v = JSON.parse(localStorage.getItem(CLE_COULEURS));
      if (v && typeof v === 'object') setTileFilters(v);
    } catch (e) { /* defaults */ }
  });

  return { ensure, setPoints, getSelection, toggleSelection, clearSelection, setSelectionColors, refresh, destroy, setTileFilters };
})();
