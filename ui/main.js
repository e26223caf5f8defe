// Nivaloe page: bridge, utilities, boot and wiring, views, settings and first-run screens.
'use strict';

/* ---------------------------------------------------------------- bridge */

const invoke = (typeof window !== 'undefined' && window.__NVS__ && window.__NVS__.core &&
  typeof window.__NVS__.core.invoke === 'function')
  ? window.__NVS__.core.invoke.bind(window.__NVS__.core)
  : null;

function ecouter(nom, handler) {
  const ev = window.__NVS__ && window.__NVS__.event;
  if (!ev || typeof ev.listen !== 'function') return Promise.resolve(null);
  return ev.listen(nom, handler);
}

/* ------------------------------------------------------------- utilities */

function el(id) {
  return document.getElementById(id);
}

function h(tag, attrs, ...children) {
  const e = document.createElement(tag);
  if (attrs) {
    for (const k of Object.keys(attrs)) {
      const v = attrs[k];
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
      else if (v === true) e.setAttribute(k, '');
      else e.setAttribute(k, String(v));
    }
  }
  for (const c of children.flat(1)) {
    if (c === null || c === undefined || c === false) continue;
    e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return e;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

const TRACES_ICONES = {
  dossier: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
  repere: ['M12 21s-7-6.2-7-11a7 7 0 0 1 14 0c0 4.8-7 11-7 11z', 'M9.5 10a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0-5 0'],
  cible: ['M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0', 'M7 12a5 5 0 1 0 10 0a5 5 0 1 0-10 0', 'M11 12a1 1 0 1 0 2 0a1 1 0 1 0-2 0'],
  antenne: ['M4 20v-2', 'M8 20v-5', 'M12 20v-8', 'M16 20V9', 'M20 20V6'],
  fleche: ['M5 12h14', 'M13 6l6 6-6 6'],
  fichier: ['M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z', 'M14 3v5h5'],
  image: ['M4 5h16v14H4z', 'M7 10a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0-3 0', 'M20 15l-5-5L5 19'],
  calendrier: ['M4 6h16v14H4z', 'M4 10h16', 'M8 3v4', 'M16 3v4'],
  attention: ['M12 3L2 20h20z', 'M12 9v5', 'M12 17v.01'],
  ok: ['M5 12.5l4.5 4.5L19 7'],
  croix: ['M6 6l12 12', 'M18 6L6 18'],
};

function icone(nom, classe = '') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', ('icone ' + classe).trim());
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.8');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of TRACES_ICONES[nom] || []) {
    const p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', d);
    svg.appendChild(p);
  }
  return svg;
}

function texteAvecIcone(node, nom, texte) {
  clear(node);
  node.appendChild(icone(nom, 'icone-texte'));
  node.appendChild(document.createTextNode(' ' + texte));
}

function clear(node) {
  while (node && node.firstChild) node.removeChild(node.firstChild);
}

let toastTimer = null;

function toast(message, isError = false, action = null) {
  const t = el('toast');
  if (!t) return;
  t.textContent = message;
  t.classList.toggle('is-error', !!isError);
  t.title = action ? 'Cliquer pour voir le détail' : 'Cliquer pour fermer';
  t.onclick = () => {
    t.hidden = true;
    clearTimeout(toastTimer);
    toastTimer = null;
    if (action) action();
  };
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    t.hidden = true;
    toastTimer = null;
  }, isError || action ? 9000 : 3500);
}

function showError(node, message) {
  if (!node) return;
  node.textContent = message;
  node.hidden = false;
}

function hideError(node) {
  if (!node) return;
  node.textContent = '';
  node.hidden = true;
}

/* ------------------------------------------------------------ formatters */

const FMT_LOCAL = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'medium', timeStyle: 'short' });
const FMT_UTC = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'short', timeStyle: 'short', timeZone: 'UTC' });
const FMT_NOMBRES = new Map();
const FMT_DATE_LONGUE = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long', year: 'numeric' });

function formateurNombre(digits) {
  let f = FMT_NOMBRES.get(digits);
  if (!f) {
    f = new Intl.NumberFormat('fr-FR', { minimumFractionDigits: digits, maximumFractionDigits: digits });
    FMT_NOMBRES.set(digits, f);
  }
  return f;
}

function fmtLocal(iso) {
  if (iso === null || iso === undefined || iso === '') return '—';
  return FMT_LOCAL.format(new Date(iso));
}

function fmtUtc(iso) {
  if (iso === null || iso === undefined || iso === '') return '—';
  return FMT_UTC.format(new Date(iso)) + ' UTC';
}

function fmtTemp(value, digits = 1) {
  if (value === null || value === undefined) return '—';
  let s = Number(value).toFixed(digits);
  // toFixed drops the sign of a negative value that rounds to zero.
  if (Number(value) < 0 && !s.startsWith('-')) s = '-' + s;
  return s + ' °C';
}

function fmtNumber(value, digits = 0) {
  if (value === null || value === undefined) return '—';
  return formateurNombre(digits).format(value);
}

function fmtDuration(seconds) {
  if (seconds === null || seconds === undefined) return '—';
  if (seconds % 3600 === 0) return seconds / 3600 + ' h';
  if (seconds % 60 === 0) return seconds / 60 + ' min';
  return seconds + ' s';
}

/* ---------------------------------------------------------- file decoding */

function decoderTexte(octets) {
  const b = octets instanceof Uint8Array ? octets : new Uint8Array(octets);
  if (b.length >= 2 && b[0] === 0xff && b[1] === 0xfe) return new TextDecoder('utf-16le').decode(b.subarray(2));
  if (b.length >= 2 && b[0] === 0xfe && b[1] === 0xff) return new TextDecoder('utf-16be').decode(b.subarray(2));
  if (b.length >= 3 && b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) {
    return new TextDecoder('utf-8', { ignoreBOM: true }).decode(b.subarray(3));
  }
  const sonde = Math.min(b.length, 2000);
  let zeros = 0;
  for (let i = 1; i < sonde; i += 2) if (b[i] === 0) zeros++;
  if (sonde > 40 && zeros / (sonde / 2) > 0.5) return new TextDecoder('utf-16le').decode(b);
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(b);
  } catch (e) {
    return new TextDecoder('windows-1252').decode(b);
  }
}

async function readFileAsText(file) {
  const buf = await file.arrayBuffer();
  return decoderTexte(new Uint8Array(buf));
}

/* ----------------------------------------------------------------- state */

const state = {
  categories: [],
  project: null,
  points: [],
  infoclimat: null,
  romma: null,
  detailPointId: null,
  selectedIds: [],
  exportSelection: new Set(),
  userName: null,
  agent: null,
  sshRelay: null,
  cloud: null,
  agentBusy: false,
};

let cloudAutoSyncFaite = false;
const navState = { projetQuitte: null };
const homeTimers = { auto: null };
let dernierScript = null;
let cloudDemarrageEnCours = false;
const CLE_GUIDE = 'nvs_quickstart_seen';

/* -------------------------------------------------------------- settings */

async function loadSettings() {
  const resultats = await Promise.allSettled([
    invoke('infoclimat_settings'),
    invoke('agent_settings'),
    invoke('get_ssh_relay_status').catch((e) => {
      console.warn('Impossible de charger le statut du relai SSH :', e);
      return state.sshRelay;
    }),
    invoke('romma_settings').catch((e) => {
      console.warn('Réglages ROMMA indisponibles :', e);
      return state.romma;
    }),
    loadTilesCacheInfo().catch((e) => console.warn('Cache de tuiles :', e)),
    loadUpdateSettings(),
    loadIssuedShares(),
    loadCloudStatus(),
  ]);
  if (resultats[0].status === 'rejected') throw resultats[0].reason;
  if (resultats[1].status === 'rejected') throw resultats[1].reason;
  state.infoclimat = resultats[0].value;
  state.agent = resultats[1].value;
  state.userName = state.agent && state.agent.user_name != null ? state.agent.user_name : null;
  state.sshRelay = resultats[2].value;
  state.romma = resultats[3].value;
  renderSettings();
  planifierRommaAuto();
}

/* ------------------------------------------------- services of the store */

async function loadCategories() {
  const cats = await invoke('category_options');
  state.categories = Array.isArray(cats) ? cats : [];
  const sel = el('point-category');
  if (sel) {
    clear(sel);
    for (const c of state.categories) sel.appendChild(h('option', { value: c.value, text: c.value + ' — ' + c.label }));
  }
  majTailles();
}

async function renderProjetsGestion() {
  const corps = el('setting-projects-body');
  if (!corps) return;
  try {
    const projets = await invoke('list_projects');
    clear(corps);
    if (!projets.length) {
      corps.appendChild(h('tr', null, h('td', { colspan: '3', class: 'muted', text: 'Aucun projet.' })));
      return;
    }
    for (const p of projets) {
      corps.appendChild(h('tr', null,
        h('td', null, h('span', { class: 'nom-projet', text: p.name }), p.is_demo ? badgeExemple() : null),
        h('td', { class: 'num', text: fmtNumber(p.point_count) + ' points' }),
        h('td', { class: 'col-etroite' },
          h('button', { type: 'button', class: 'btn btn-small btn-danger-ghost', text: 'Supprimer', onclick: () => supprimerProjet(p) }))));
    }
  } catch (e) {
    showError(el('setting-error'), String(e));
  }
}

async function supprimerProjet(p) {
  let annulable = true;
  try {
    const compte = await invoke('project_measurement_count', { project_id: p.id });
    annulable = compte.undoable !== false;
  } catch (e) {
    annulable = true;
  }
  const message = 'Supprimer le projet « ' + p.name + ' » et ses ' + fmtPointCount(p.point_count) + ' ?\n\n' + (annulable
    ? 'Ctrl+Z annule la suppression tant que l\'application reste ouverte.'
    : 'Ce projet est trop volumineux pour être gardé en mémoire : la suppression ne pourra pas être annulée.');
  if (!(await confirm(message))) return;
  hideError(el('setting-error'));
  try {
    await invoke('delete_project', { project_id: p.id });
    if (state.project && state.project.id === p.id) {
      location.reload();
      return;
    }
    renderProjetsGestion();
    if (!state.project) loadProjects().catch((e) => toast(String(e), true));
  } catch (e) {
    showError(el('setting-error'), String(e));
  }
}

async function annulerOuRetablir(sens) {
  try {
    const label = await invoke(sens === 'redo' ? 'redo_last' : 'undo_last');
    if (label === null || label === undefined) {
      toast(sens === 'redo' ? 'Rien à rétablir.' : 'Rien à annuler.');
      return;
    }
    toast((sens === 'redo' ? 'Rétabli' : 'Annulé') + ' : ' + label + '.');
    if (state.project) await loadPoints();
    if (!state.project) loadProjects().catch((e) => toast(String(e), true));
    if (el('dlg-settings').open) renderProjetsGestion();
  } catch (e) {
    toast(String(e), true);
  }
}

let pageStations = 0;

function showStationsPage(index) {
  pageStations = Math.max(0, Math.min(1, index));
  el('stations-page-0').hidden = pageStations !== 0;
  el('stations-page-1').hidden = pageStations !== 1;
  el('stations-title').textContent = pageStations === 0 ? 'Points' : 'Export';
  for (const d of document.querySelectorAll('.pager-dot')) d.classList.toggle('is-active', Number(d.dataset.page) === pageStations);
  el('stations-prev').disabled = pageStations === 0;
  el('stations-next').disabled = pageStations === 1;
  if (pageStations === 1) renderExportPage();
}

/* ------------------------------------------ points, series and imports */

const LIBELLES_SOURCES = {
  ElitechImport: 'Fichier Elitech',
  ElitechDirect: 'Elitech (USB direct)',
  InfoclimatApi: 'API Infoclimat',
  DraginoApi: 'Orange Live Objects (réservé)',
  RommaImport: 'Fichier ROMMA (archives)',
  Manual: 'Fichier à colonnes mappées',
  ManualEntry: 'Saisie manuelle sur site',
};
const SOURCES_UTC = new Set(['InfoclimatApi', 'DraginoApi', 'RommaImport']);

function libelleSource(serie) {
  if (serie.source_type === 'RommaImport' && serie.label && /direct/i.test(serie.label)) return 'ROMMA en direct';
  return LIBELLES_SOURCES[serie.source_type] || serie.source_type;
}

function fmtDec(value, digits = 1) {
  if (value === null || value === undefined || !Number.isFinite(Number(value))) return '—';
  return fmtNumber(Number(value), digits);
}

function signe(n) { return (n > 0 ? '+' : '') + n; }

async function loadPoints() {
  if (!state.project) return;
  const projet = state.project.id;
  const points = await invoke('list_points', { project_id: projet });
  if (!state.project || state.project.id !== projet) return;
  state.points = Array.isArray(points) ? points : [];
  const corps = el('points-body');
  clear(corps);
  for (const p of state.points) {
    const altitude = p.altitude_m == null ? 'altitude —' : fmtNumber(p.altitude_m) + ' m';
    const bouton = (texte, action) => h('button', {
      type: 'button', class: 'btn-link', text: texte,
      onclick: (e) => { e.stopPropagation(); action(); },
    });
    corps.appendChild(h('li', { class: 'point-row', 'data-point-id': p.id, onclick: () => NvsMap.toggleSelection(p.id) },
      h('div', { class: 'point-ligne' },
        h('span', { class: 'point-nom', text: p.name }),
        h('span', { class: 'chip', text: p.category }),
        p.size ? h('span', { class: 'chip', text: p.size }) : null,
        h('span', { class: 'point-actions' },
          bouton('Détail', () => openDetail(p.id)),
          bouton('Modifier', () => openPointDialog('edit', p)),
          bouton('Supprimer', () => demanderSuppressionPoint(p)))),
      h('div', { class: 'point-meta', text: altitude + ' · ' + fmtNumber(p.series_count) + ' série(s) · ' +
        p.latitude.toFixed(4) + ', ' + p.longitude.toFixed(4) })));
  }
  corps.hidden = state.points.length === 0;
  el('points-empty').hidden = state.points.length > 0;
  NvsMap.setPoints(state.points);
  state.selectedIds = NvsMap.getSelection();
  renderSelection();
  if (state.detailPointId && el('dlg-detail').open) renderDetail(state.detailPointId);
}

/* ------------------------------------------------------------ point form */

let pointEnEdition = null;

function majTailles() {
  const sel = el('point-category');
  const taille = el('point-size');
  if (!sel || !taille) return;
  const cat = state.categories.find((c) => c.value === sel.value);
  const avant = taille.value;
  clear(taille);
  const libelles = { Gr: 'Gr (gros)', Pt: 'Pt (petit)' };
  const permises = (cat && cat.allowed_sizes) || [null];
  for (const t of permises) taille.appendChild(h('option', { value: t || '', text: t ? libelles[t] || t : '— aucune —' }));
  const seulementAucune = permises.length === 1 && permises[0] === null;
  taille.disabled = seulementAucune;
  const aide = el('point-size-hint');
  if (aide) {
    aide.textContent = seulementAucune ? 'Un point ' + (cat ? cat.value : '') + ' ne porte jamais de taille.'
      : cat && cat.requires_size ? 'Obligatoire pour cette catégorie.' : 'Facultatif : Gr ou aucune.';
  }
  if (Array.from(taille.options).some((o) => o.value === avant)) taille.value = avant;
}

function coordonneesValides() {
  const la = el('point-latitude').value.trim(), lo = el('point-longitude').value.trim();
  if (la === '' || lo === '') return false;
  const a = Number(la), b = Number(lo);
  return Number.isFinite(a) && Number.isFinite(b) && Math.abs(a) <= 90 && Math.abs(b) <= 180;
}

function majBoutonIgn() { el('btn-point-ign').disabled = !coordonneesValides(); }

async function altitudeIgn() {
  if (!coordonneesValides()) return;
  const aide = el('point-ign-hint');
  const btn = el('btn-point-ign');
  btn.disabled = true;
  try {
    const m = await invoke('ign_altitude', { latitude: Number(el('point-latitude').value), longitude: Number(el('point-longitude').value) });
    const v = Math.round(Number(m));
    el('point-altitude').value = String(v);
    el('dlg-point').dataset.modifie = '1';
    aide.textContent = 'Altitude IGN : ' + v + ' m (modifiable si votre mesure diffère).';
  } catch (e) {
    let t = String(e).trim();
    if (!/[.!?]$/.test(t)) t += '.';
    aide.textContent = 'Altitude IGN indisponible : ' + t + ' Saisissez-la à la main.';
  } finally {
    majBoutonIgn();
  }
}

const CHAMPS_POINT = [
  ['point-factor-sky', 'factor_sky'], ['point-factor-wind', 'factor_wind'], ['point-factor-slope', 'factor_slope'],
  ['point-factor-snow', 'factor_snow_cover'], ['point-factor-forest', 'factor_forest_cover'],
];

function openPointDialog(mode, options) {
  const o = options || {};
  hideError(el('point-error'));
  el('form-point').reset();
  el('point-ign-hint').textContent = '';
  pointEnEdition = mode === 'edit' ? o : null;
  el('point-dialog-title').textContent = mode === 'edit' ? 'Modifier le point' : 'Nouveau point';
  if (mode === 'edit') {
    el('point-name').value = o.name || '';
    el('point-latitude').value = o.latitude;
    el('point-longitude').value = o.longitude;
    el('point-altitude').value = o.altitude_m == null ? '' : o.altitude_m;
    el('point-category').value = o.category;
    majTailles();
    el('point-size').value = o.size || '';
    for (const [id, cle] of CHAMPS_POINT) el(id).value = o[cle] || '';
    el('point-open-terrain').checked = !!o.is_open_terrain;
    el('point-infoclimat').value = o.infoclimat_station_id || '';
    el('point-romma').value = o.romma_station_id || '';
    el('point-notes').value = o.notes || '';
  } else {
    majTailles();
    if (Number.isFinite(o.latitude)) el('point-latitude').value = o.latitude.toFixed(6);
    if (Number.isFinite(o.longitude)) el('point-longitude').value = o.longitude.toFixed(6);
  }
  delete el('dlg-point').dataset.modifie;
  majBoutonIgn();
  if (!el('dlg-point').open) el('dlg-point').showModal();
}

async function submitPoint(event) {
  event.preventDefault();
  hideError(el('point-error'));
  if (!state.project) return;
  const nombre = (id) => {
    const v = el(id).value.trim();
    return v === '' ? null : Number(v);
  };
  const texte = (id) => {
    const v = el(id).value;
    return v.trim() === '' ? null : v;
  };
  const payload = {
    project_id: state.project.id,
    name: el('point-name').value,
    latitude: nombre('point-latitude'),
    longitude: nombre('point-longitude'),
    altitude_m: nombre('point-altitude'),
    category: el('point-category').value,
    size: el('point-size').value || null,
  };
  for (const [id, cle] of CHAMPS_POINT) payload[cle] = texte(id);
  payload.is_open_terrain = el('point-open-terrain').checked;
  payload.notes = texte('point-notes');
  payload.infoclimat_station_id = el('point-infoclimat').value.trim() || null;
  payload.romma_station_id = el('point-romma').value.trim() || null;
  try {
    const enEdition = !!pointEnEdition;
    const point = enEdition
      ? await invoke('update_point', { point_id: pointEnEdition.id, payload })
      : await invoke('create_point', { payload });
    // The close event forgets pending dropped files: keep them for after the save.
    const enAttente = fichiersEnAttente;
    fichiersEnAttente = [];
    delete el('dlg-point').dataset.modifie;
    el('dlg-point').close();
    await loadPoints();
    toast('Point « ' + point.name + ' » ' + (enEdition ? 'modifié.' : 'ajouté.'));
    if (enAttente.length) deposerFichierImport(enAttente);
  } catch (e) {
    showError(el('point-error'), String(e));
  }
}

let pointASupprimer = null;

function demanderSuppressionPoint(p) {
  pointASupprimer = p;
  el('delete-point-text').textContent = 'Voulez-vous supprimer « ' + p.name + ' » ?' + (p.series_count > 0
    ? ' Ses ' + p.series_count + ' série(s) de mesures seront aussi supprimée(s).'
    : ' Ce point ne possède encore aucune série de mesures.');
  el('dlg-delete-point').showModal();
}

async function confirmerSuppressionPoint() {
  const p = pointASupprimer;
  el('dlg-delete-point').close();
  if (!p) return;
  pointASupprimer = null;
  try {
    await invoke('delete_point', { point_id: p.id });
    state.exportSelection.delete(p.id);
    if (state.detailPointId === p.id && el('dlg-detail').open) el('dlg-detail').close();
    await loadPoints();
    toast('Point « ' + p.name + ' » supprimé. Ctrl+Z pour annuler.');
  } catch (e) {
    toast(String(e), true);
  }
}

/* ---------------------------------------------------------- detail sheet */

function openDetail(pointId) {
  state.detailPointId = pointId;
  NvsMap.focus(pointId, state.points);
  if (!el('dlg-detail').open) el('dlg-detail').showModal();
  return renderDetail(pointId);
}

const seriesOuvertes = new Set();

async function renderDetail(pointId) {
  const p = state.points.find((x) => x.id === pointId);
  const corps = el('detail-body');
  if (!p) {
    if (el('dlg-detail').open) el('dlg-detail').close();
    return;
  }
  el('detail-title').textContent = p.name + ' — ' + p.category + (p.size ? ' ' + p.size : '');
  let series;
  try {
    series = await invoke('list_series', { point_id: pointId });
  } catch (e) {
    clear(corps);
    corps.appendChild(h('p', { class: 'form-error', text: String(e) }));
    return;
  }
  if (state.detailPointId !== pointId) return;
  clear(corps);
  corps.appendChild(h('p', { class: 'hint', text: 'Altitude ' + (p.altitude_m == null ? '—' : fmtNumber(p.altitude_m) + ' m') +
    ' · ' + p.latitude.toFixed(5) + ', ' + p.longitude.toFixed(5) }));
  if (!series.length) {
    corps.appendChild(h('p', { class: 'empty', text: 'Aucune série sur ce point. Utilisez « Importer un fichier logger ».' }));
    return;
  }
  for (const s of series) corps.appendChild(carteSerie(p, s));
}

function carteSerie(p, s) {
  const utc = SOURCES_UTC.has(s.source_type);
  const carte = h('section', { class: 'serie', 'data-series-id': s.id });
  const ligne = h('div', { class: 'serie-tete' },
    h('span', { class: 'chip' + (s.role === 'Primary' ? ' chip-principal' : ''), text: s.role === 'Primary' ? 'Principal' : 'Secours' }),
    h('strong', { text: libelleSource(s) }),
    h('span', { text: s.logger_serial ? 'Logger ' + s.logger_serial : 'Logger sans numéro de série' }),
    h('span', { class: 'hint', text: '· ' + fmtNumber(s.measurement_count) + ' mesures · importé le ' + fmtLocal(s.imported_at) }),
    s.raw_file_reference ? h('span', { class: 'hint mono', text: s.raw_file_reference }) : null,
    h('span', { class: 'hint', text: '· décalage horloge ' + signe(s.clock_offset_seconds) + ' s' }),
    h('span', { class: 'chip', text: utc ? 'Dates : UTC d\'origine' : s.date_order === 'MonthFirst' ? 'Dates : mm/jj' : 'Dates : jj/mm' }),
    s.station_id ? h('span', { class: 'hint', text: 'Station ' + s.station_id }) : null);
  carte.appendChild(ligne);
  if (s.date_format_uncertain && !utc) {
    const autre = s.date_order === 'MonthFirst' ? 'jj/mm' : 'mm/jj';
    const lu = s.date_order === 'MonthFirst' ? 'mm/jj' : 'jj/mm';
    carte.appendChild(h('div', { class: 'bandeau-alerte' },
      h('strong', { text: 'Format de date à confirmer' }),
      h('p', { text: 'Aucune date du fichier ne permettait de trancher entre jour en premier et mois en premier : les dates ont été lues en ' + lu + '.' }),
      h('div', { class: 'unit-actions' },
        h('button', { type: 'button', class: 'btn btn-small', text: 'Confirmer ' + lu, onclick: () => resoudreOrdre(p, s, false) }),
        h('button', { type: 'button', class: 'btn btn-small', text: 'Corriger en ' + autre, onclick: () => resoudreOrdre(p, s, true) }))));
  }
  const stats = h('div', { class: 'serie-stats' }, h('p', { class: 'hint', text: 'Statistiques…' }));
  carte.appendChild(stats);
  invoke('series_stats', { series_id: s.id }).then((st) => {
    clear(stats);
    const fig = (titre, valeur) => h('div', { class: 'stat' }, h('span', { class: 'stat-titre', text: titre }), h('span', { class: 'stat-valeur', text: valeur }));
    stats.appendChild(h('div', { class: 'stats-grille' },
      fig('Minimum extrême', fmtTemp(st.extreme_min_c)),
      fig('Moyenne des minimums quotidiens', fmtTemp(st.mean_daily_min_c)),
      fig('Maximum extrême', fmtTemp(st.extreme_max_c)),
      fig('Moyenne générale', fmtTemp(st.mean_c)),
      fig('Amplitude moyenne', fmtTemp(st.mean_amplitude_c)),
      fig('Amplitude maximale', fmtTemp(st.max_amplitude_c)),
      fig('Journées couvertes', fmtNumber(st.day_count)),
      fig('Mesures', fmtNumber(st.measurement_count))));
    stats.appendChild(h('p', { class: 'hint', text: 'Période : ' + fmtUtc(st.first_utc) + ' → ' + fmtUtc(st.last_utc) +
      (st.extreme_min_date ? ' · minimum atteint le ' + st.extreme_min_date.split('-').reverse().join('/') : '') }));
  }).catch((e) => {
    clear(stats);
    stats.appendChild(h('p', { class: 'form-error', text: String(e) }));
  });
  const donnees = h('div', { class: 'serie-donnees' });
  donnees.hidden = true;
  const voir = h('button', { type: 'button', class: 'btn btn-small', text: 'Voir et corriger les données' });
  const basculer = () => {
    donnees.hidden = !donnees.hidden;
    voir.textContent = donnees.hidden ? 'Voir et corriger les données' : 'Masquer les données';
    if (donnees.hidden) seriesOuvertes.delete(s.id);
    else {
      seriesOuvertes.add(s.id);
      remplirDonneesSerie(s, donnees, 0);
    }
  };
  voir.addEventListener('click', basculer);
  const actions = h('div', { class: 'unit-actions' }, voir,
    utc ? null : h('button', { type: 'button', class: 'btn btn-small', text: 'Recalibrer l\'horloge', onclick: () => recalibrer(p, s) }),
    utc || s.date_format_uncertain ? null : h('button', { type: 'button', class: 'btn btn-small', text: 'Inverser jour/mois', onclick: () => resoudreOrdre(p, s, true) }),
    h('button', { type: 'button', class: 'btn btn-small btn-danger-ghost', text: 'Supprimer la série', onclick: () => supprimerSerie(p, s) }));
  carte.appendChild(actions);
  carte.appendChild(donnees);
  if (seriesOuvertes.has(s.id)) basculer();
  return carte;
}

async function resoudreOrdre(p, s, inverser) {
  if (inverser && !s.date_format_uncertain) {
    if (!(await confirm('Inverser jour et mois sur cette série ?\n\nLes dates sont présumées justes ; l\'opération peut être annulée en la relançant.'))) return;
  }
  try {
    const r = await invoke('resolve_series_date_order', { series_id: s.id, swap: inverser });
    const ordre = r.date_order === 'MonthFirst' ? 'mm/jj' : 'jj/mm';
    if (inverser) {
      toast(fmtNumber(r.updated_measurements) + ' mesures replacées — dates lues en ' + ordre + ', du ' + fmtUtc(r.period_start_utc) + ' au ' + fmtUtc(r.period_end_utc) + '.');
    } else {
      toast('Format ' + ordre + ' confirmé.');
    }
    await loadPoints();
  } catch (e) {
    toast(String(e), true);
  }
}

async function recalibrer(p, s) {
  const saisie = window.prompt('Décalage en secondes à ajouter à l\'heure brute du logger (exemple : un logger réglé sur UTC+1 donne -3600) :', String(s.clock_offset_seconds));
  if (saisie === null || saisie === undefined) return;
  const t = String(saisie).trim();
  if (!/^[+-]?\d+$/.test(t)) {
    toast('Décalage invalide : un nombre entier de secondes est attendu.', true);
    return;
  }
  const v = Number(t);
  try {
    const n = await invoke('recalibrate_series', { series_id: s.id, clock_offset_seconds: v });
    toast(fmtNumber(n) + ' mesure(s) recalées sur un décalage de ' + v + ' s.');
    await loadPoints();
  } catch (e) {
    toast(String(e), true);
  }
}

async function supprimerSerie(p, s) {
  const ok = await confirm('Supprimer cette série de « ' + p.name + ' » (' + fmtNumber(s.measurement_count) + ' mesures) ?\n\nCtrl+Z annule la suppression tant que l\'application reste ouverte.');
  if (!ok) return false;
  try {
    await invoke('delete_series', { series_id: s.id });
    toast('Série supprimée. Ctrl+Z pour annuler.');
    await loadPoints();
    return true;
  } catch (e) {
    toast(String(e), true);
    return false;
  }
}

/* ------------------------------------------------------ measurement table */

const PAGE_MESURES = 100;

function versChampLocal(d) {
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
}

async function remplirDonneesSerie(serie, zone, page) {
  const pages = Math.max(1, Math.ceil((serie.measurement_count || 0) / PAGE_MESURES));
  const p = Math.max(0, Math.min(page, pages - 1));
  clear(zone);
  zone.appendChild(h('p', { class: 'hint', text: 'Chargement…' }));
  let lignes, trous = null;
  try {
    lignes = await invoke('series_measurements_page', { series_id: serie.id, offset: p * PAGE_MESURES, limit: PAGE_MESURES });
    if (p === 0) trous = await invoke('series_gaps', { series_id: serie.id });
  } catch (e) {
    clear(zone);
    zone.appendChild(h('p', { class: 'form-error', text: String(e) }));
    return;
  }
  clear(zone);
  const recharger = async (pg) => {
    await loadPoints();
    const series = await invoke('list_series', { point_id: serie.point_id }).catch(() => []);
    const maj = series.find((x) => x.id === serie.id);
    if (maj) serie.measurement_count = maj.measurement_count;
    const cible = document.querySelector('.serie[data-series-id="' + CSS.escape(serie.id) + '"] .serie-donnees') || zone;
    remplirDonneesSerie(serie, cible, pg);
  };
  if (trous) {
    if (trous.length === 0) zone.appendChild(h('p', { class: 'hint', text: 'Aucun trou notable dans la série.' }));
    else {
      const heures = (g) => Math.round((g[1] - g[0]) / 3600);
      const plusLong = Math.max(...trous.map(heures));
      zone.appendChild(h('details', { class: 'serie-trous' },
        h('summary', { text: trous.length + ' trou(s) dans la série — le plus long : ' + plusLong + ' h' }),
        h('ul', null, trous.map((g) => h('li', { text: fmtLocal(new Date(g[0] * 1000)) + ' → ' + fmtLocal(new Date(g[1] * 1000)) + ' (' + heures(g) + ' h sans mesure)' })))));
    }
  }
  const du = h('input', { type: 'datetime-local', 'aria-label': 'Début de la plage' });
  const au = h('input', { type: 'datetime-local', 'aria-label': 'Fin de la plage' });
  const plage = h('div', { class: 'serie-plage' }, h('span', { text: 'Supprimer une plage (heure locale) :' }), du, au,
    h('button', {
      type: 'button', class: 'btn btn-small', text: 'Supprimer la plage',
      onclick: async () => {
        if (!du.value || !au.value) { toast('Indiquez le début et la fin de la plage.', true); return; }
        try {
          const n = await invoke('delete_measurements_range', {
            series_id: serie.id,
            from_utc: Math.floor(new Date(du.value).getTime() / 1000),
            to_utc: Math.floor(new Date(au.value).getTime() / 1000),
          });
          if (n > 0) {
            toast(fmtNumber(n) + ' mesure(s) supprimée(s). Ctrl+Z pour annuler.');
            await recharger(p);
          } else toast('Aucune mesure dans cette plage.');
        } catch (e) {
          toast(String(e), true);
        }
      },
    }));
  zone.appendChild(plage);
  const coches = new Set();
  const boutonSuppr = h('button', { type: 'button', class: 'btn btn-small btn-danger-ghost', text: 'Supprimer la sélection (0)', disabled: true });
  const majBouton = () => {
    boutonSuppr.textContent = 'Supprimer la sélection (' + coches.size + ')';
    boutonSuppr.disabled = coches.size === 0;
  };
  boutonSuppr.addEventListener('click', async () => {
    try {
      const n = await invoke('delete_measurements', { series_id: serie.id, ids: Array.from(coches) });
      toast(fmtNumber(n) + ' mesure(s) supprimée(s). Ctrl+Z pour annuler.');
      await recharger(p);
    } catch (e) {
      toast(String(e), true);
    }
  });
  const corps = h('tbody');
  for (const m of lignes) {
    const boite = h('input', { type: 'checkbox', 'aria-label': 'Choisir cette mesure' });
    boite.addEventListener('change', () => { if (boite.checked) coches.add(m.id); else coches.delete(m.id); majBouton(); });
    const champ = h('input', { type: 'text', inputmode: 'decimal', class: 'num champ-temp', value: String(m.temperature_celsius), 'data-measurement-id': String(m.id), 'aria-label': 'Température (°C)' });
    let ancienne = m.temperature_celsius;
    champ.addEventListener('change', async () => {
      const brut = champ.value.trim().replace(',', '.');
      const v = Number(brut);
      if (brut === '' || !Number.isFinite(v)) { champ.value = String(ancienne); return; }
      try {
        await invoke('set_measurement_temperature', { series_id: serie.id, id: m.id, celsius: v });
        ancienne = v;
        toast('Valeur corrigée. Ctrl+Z pour annuler.');
      } catch (e) {
        champ.value = String(ancienne);
        toast(String(e), true);
      }
    });
    corps.appendChild(h('tr', null,
      h('td', null, boite),
      h('td', { text: fmtLocal(m.timestamp_utc) }),
      h('td', null, champ),
      h('td', { class: 'num', text: fmtDec(m.humidity_percent, 0) }),
      h('td', { class: 'num', text: fmtDec(m.pressure_hpa, 1) }),
      h('td', { class: 'num', text: fmtDec(m.wind_avg_kmh, 0) }),
      h('td', { class: 'num', text: fmtDec(m.rain_mm, 1) })));
  }
  zone.appendChild(h('table', { class: 'table table-compact table-mesures' },
    h('thead', null, h('tr', null, h('th', { text: '' }), h('th', { text: 'Date (heure locale)' }), h('th', { text: 'Temp. °C' }),
      h('th', { class: 'num', text: 'Hum. %' }), h('th', { class: 'num', text: 'Pression' }), h('th', { class: 'num', text: 'Vent km/h' }), h('th', { class: 'num', text: 'Pluie mm' }))),
    corps));
  const prec = h('button', { type: 'button', class: 'btn btn-small', text: '← Plus récentes', disabled: p === 0, onclick: () => remplirDonneesSerie(serie, zone, p - 1) });
  const suiv = h('button', { type: 'button', class: 'btn btn-small', text: 'Plus anciennes →', disabled: p >= pages - 1, onclick: () => remplirDonneesSerie(serie, zone, p + 1) });
  zone.appendChild(h('div', { class: 'serie-pager' }, boutonSuppr, prec,
    h('span', { class: 'hint', text: 'Page ' + (p + 1) + ' / ' + pages + ' · plus récentes d\'abord' }), suiv));
}

/* --------------------------------------------------------- imports window */

let importsListe = [];

async function openImportsWindow() {
  if (!state.project) return;
  el('imports-search').value = '';
  if (!el('dlg-imports').open) el('dlg-imports').showModal();
  await chargerImports();
}

async function chargerImports() {
  const corps = el('imports-body');
  try {
    importsListe = await invoke('list_project_imports', { project_id: state.project.id });
  } catch (e) {
    clear(corps);
    corps.appendChild(h('p', { class: 'form-error', text: String(e) }));
    return;
  }
  dessinerImports();
}

function dessinerImports() {
  const corps = el('imports-body');
  clear(corps);
  const f = el('imports-search').value.trim().toLocaleLowerCase('fr');
  const lignes = importsListe.filter((r) => {
    if (!f) return true;
    const s = r.series;
    return [r.point_name, libelleSource(s), s.raw_file_reference || '', s.logger_serial || '']
      .some((t) => String(t).toLocaleLowerCase('fr').includes(f));
  });
  el('imports-count').textContent = lignes.length + ' import(s)';
  if (!lignes.length) {
    corps.appendChild(h('p', { class: 'empty', text: 'Aucun import.' }));
    return;
  }
  const tb = h('tbody');
  for (const r of lignes.slice(0, 300)) {
    const s = r.series;
    let etat;
    if (!s.measurement_count) etat = 'Vide';
    else if (r.refreshable) {
      const retard = Math.floor((Date.now() - Date.parse(r.last_utc)) / 86400000);
      etat = retard <= 1 ? 'À jour' : 'En retard de ' + retard + ' j';
    } else etat = 'Fichier';
    const p = state.points.find((x) => x.id === s.point_id);
    tb.appendChild(h('tr', null,
      h('td', { text: r.point_name }),
      h('td', { text: libelleSource(s) }),
      h('td', { class: 'mono', text: s.raw_file_reference || (s.logger_serial ? 'Logger ' + s.logger_serial : '—') }),
      h('td', { text: fmtLocal(s.imported_at) }),
      h('td', { text: fmtUtc(r.first_utc) }),
      h('td', { text: fmtUtc(r.last_utc) }),
      h('td', { text: fmtLocal(s.last_api_fetch_at) }),
      h('td', { class: 'num', text: fmtNumber(s.measurement_count) }),
      h('td', null, h('span', { class: 'chip', text: etat })),
      h('td', { class: 'actions' },
        h('button', { type: 'button', class: 'btn-link', text: 'Détail', onclick: () => { el('dlg-imports').close(); openDetail(s.point_id); } }),
        r.refreshable ? h('button', { type: 'button', class: 'btn-link', text: 'Relancer', onclick: async () => { await onFetchData(s.point_id); chargerImports(); } }) : null,
        h('button', { type: 'button', class: 'btn-link', text: 'Supprimer', onclick: async () => { if (p && await supprimerSerie(p, s)) chargerImports(); } }))));
  }
  corps.appendChild(h('table', { class: 'table table-compact' },
    h('thead', null, h('tr', null, ['Point', 'Source', 'Fichier', 'Importé le', 'Anciennes données', 'Dernières données', 'Dernier appel API', 'Mesures', 'État', ''].map((t) => h('th', { text: t })))),
    tb));
  if (lignes.length > 300) corps.appendChild(h('p', { class: 'hint', text: (lignes.length - 300) + ' autre(s) import(s) : affinez le filtre.' }));
}

/* ------------------------------------------------ services of the import */

let fichiersEnAttente = [];
let fichiersSuivants = [];
let saisieManuelleEnCours = false;

const GARDES_FERMETURE = {
  'dlg-point': {
    modifie: () => !!el('dlg-point').dataset.modifie,
    oublier: () => { delete el('dlg-point').dataset.modifie; fichiersEnAttente = []; },
  },
  'dlg-import': {
    modifie: () => saisieManuelleEnCours,
    oublier: () => { saisieManuelleEnCours = false; },
  },
};

async function fermerAvecGarde(dlg) {
  if (!dlg) return;
  const garde = GARDES_FERMETURE[dlg.id];
  if (garde && garde.modifie()) {
    if (!(await confirm("Des saisies n'ont pas été enregistrées.\n\nFermer quand même et les perdre ?"))) return;
    garde.oublier();
  }
  dlg.close();
}

function dialogueOuvert() {
  return Array.from(document.querySelectorAll('dialog')).find((d) => d.open) || null;
}

/* ------------------------------------------------------------ import window */

const CLE_ONGLET_IMPORT = 'nvs_import_tab';
const ONGLETS_IMPORT = ['auto', 'infoclimat', 'romma', 'manual', 'ai', 'entry', 'rc5', 'station'];
const ONGLETS_FICHIER = ['auto', 'infoclimat', 'romma', 'manual', 'ai'];
const LIBELLES_FICHIER = {
  auto: 'Export ElitechLog (.txt, .csv ou classeur .xls/.xlsx)',
  infoclimat: 'Export Infoclimat (.csv)',
  romma: 'Archive ROMMA (.csv ou .txt)',
  manual: 'Fichier texte à colonnes (.csv, .txt, .dat…)',
};
const importState = {
  onglet: 'auto',
  enCours: null,
  ouverture: 0,
  nomFichier: null,
  delimiteur: null,
  classeur: null,
  saisies: new Map(),
};

function groupeDe(onglet) {
  if (onglet === 'station') return 'station';
  if (onglet === 'entry' || onglet === 'rc5') return 'releve';
  return 'fichier';
}

function ongletMemorise() {
  try {
    const v = localStorage.getItem(CLE_ONGLET_IMPORT);
    return ONGLETS_IMPORT.includes(v) ? v : null;
  } catch (e) {
    return null;
  }
}

function memoriserOnglet(onglet) {
  try { localStorage.setItem(CLE_ONGLET_IMPORT, onglet); } catch (e) { /* not kept */ }
}

function showImportTab(onglet) {
  const t = ONGLETS_IMPORT.includes(onglet) ? onglet : 'auto';
  importState.onglet = t;
  el('dlg-import').dataset.onglet = t;
  const g = groupeDe(t);
  for (const b of document.querySelectorAll('#import-tabs .import-groupe')) {
    const actif = b.dataset.groupe === g;
    b.classList.toggle('is-active', actif);
    b.setAttribute('aria-selected', actif ? 'true' : 'false');
    b.tabIndex = actif ? 0 : -1;
  }
  el('import-choix-fichier').hidden = g !== 'fichier';
  el('import-choix-releve').hidden = g !== 'releve';
  if (g === 'fichier') el('import-format').value = t;
  if (g === 'releve') for (const r of document.querySelectorAll('input[name="import-releve"]')) r.checked = r.value === t;
  el('import-horloge').hidden = ['infoclimat', 'romma', 'entry', 'station'].includes(t);
  el('import-fichier-bloc').hidden = ['rc5', 'entry', 'ai', 'station'].includes(t);
  el('import-point-champ').hidden = t === 'station';
  el('import-avance').hidden = ['station', 'entry', 'ai'].includes(t);
  el('import-manual').hidden = t !== 'manual';
  el('import-entry').hidden = t !== 'entry';
  el('btn-import-submit').textContent = t === 'station' ? 'Récupérer' : t === 'entry' ? 'Enregistrer' : 'Importer';
  el('import-file-label').textContent = LIBELLES_FICHIER[t] || 'Fichier';
  const autre = el('import-autre');
  const notes = {
    infoclimat: 'Les exports Infoclimat sont lus par le module des réseaux météo.',
    romma: 'Les archives ROMMA sont lues par le module des réseaux météo.',
    ai: 'Déposez ou choisissez le fichier : l\'assistant IA en proposera une lecture.',
    rc5: 'Branchez le logger RC-5 en USB : sa lecture se fait depuis la page des loggers.',
    station: 'Les stations en ligne se récupèrent depuis le module des réseaux météo.',
  };
  autre.hidden = !notes[t];
  autre.textContent = notes[t] || '';
  if (t === 'entry') dessinerJoursSaisie();
  majAideHorloge();
}

function choisirOnglet(onglet) {
  showImportTab(onglet);
  memoriserOnglet(importState.onglet);
}

function majAideHorloge() {
  const zone = Number(el('import-zone').value) || 0;
  const derive = Math.trunc(Number(el('import-drift').value)) || 0;
  const decalage = -(zone + derive);
  const nomZone = zone === 0 ? 'UTC' : 'UTC+' + zone / 3600;
  el('import-clock-hint').textContent = 'Décalage appliqué : ' + signe(decalage) + ' s (fuseau ' + nomZone + ' → UTC, dérive ' + derive + ' s). ' +
    'Chaque mesure sera enregistrée à son heure brute ' + (decalage < 0 ? 'moins ' + (-decalage) : 'plus ' + decalage) + ' secondes, en UTC ; ' +
    'l\'heure brute est conservée pour un recalage ultérieur.';
}

function remplirPointsImport() {
  const sel = el('import-point');
  clear(sel);
  sel.appendChild(h('option', { value: '', text: '— choisir un point —' }));
  for (const p of state.points) {
    sel.appendChild(h('option', { value: p.id, text: p.name + ' (' + p.category + (p.size ? ' ' + p.size : '') + ')' }));
  }
  let choisi = '';
  if (state.detailPointId && el('dlg-detail').open) choisi = state.detailPointId;
  else if (state.selectedIds.length === 1) choisi = state.selectedIds[0];
  if (state.points.some((p) => p.id === choisi)) sel.value = choisi;
}

function hier() {
  const d = new Date(Date.now() - 86400000);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
}

function openImportDialog(options) {
  const o = options || {};
  importState.ouverture += 1;
  const dlg = el('dlg-import');
  hideError(el('import-error'));
  el('import-preview').hidden = true;
  el('import-report').hidden = true;
  clear(el('import-preview'));
  clear(el('import-report'));
  el('import-progress').hidden = true;
  el('import-detection').textContent = '';
  el('import-serial').value = '';
  el('import-drift').value = '0';
  el('import-role').value = 'Primary';
  el('import-content').value = '';
  el('import-file').value = '';
  importState.nomFichier = null;
  importState.classeur = null;
  importState.delimiteur = null;
  importState.saisies = new Map();
  saisieManuelleEnCours = false;
  el('entry-first').value = hier();
  el('entry-last').value = hier();
  remplirPointsImport();
  const demande = o.onglet && ONGLETS_IMPORT.includes(o.onglet) ? o.onglet : null;
  showImportTab(demande || ongletMemorise() || 'auto');
  const enCours = el('import-en-cours');
  enCours.hidden = !importState.enCours;
  enCours.textContent = importState.enCours ? 'Import précédent en cours (' + importState.enCours + ')…' : '';
  el('btn-import-submit').disabled = !!importState.enCours;
  popoverMontrer('import-fond', false);
  if (!dlg.open) dlg.showModal();
  if (o.fichier) chargerFichierImport(o.fichier.nom, o.fichier.octets);
}

function clicImport() {
  if (!state.project) return;
  if (state.points.length === 0) {
    toast('Ajoutez d\'abord un point : une série est toujours rattachée à un point.', true);
    return;
  }
  openImportDialog();
}

function nomSansDossier(chemin) {
  return String(chemin).split(/[\\/]/).pop();
}

async function chargerFichierImport(nom, octets) {
  const ouverture = importState.ouverture;
  hideError(el('import-error'));
  el('import-preview').hidden = true;
  const b = octets instanceof Uint8Array ? octets : new Uint8Array(octets);
  importState.nomFichier = nom;
  const zip = b.length >= 4 && b[0] === 0x50 && b[1] === 0x4b && b[2] === 0x03 && b[3] === 0x04;
  let texte = '';
  if (zip) {
    importState.classeur = b;
    el('import-content').value = '[classeur xlsx : ' + nom + ' — ' + b.length + ' octets]';
    el('import-content').readOnly = true;
    el('import-detection').textContent = 'Le contenu d\'un classeur ne peut pas être affiché ici.';
    showImportTab('auto');
    toast('« ' + nom + ' » reconnu comme classeur ElitechLog.');
  } else {
    importState.classeur = null;
    el('import-content').readOnly = false;
    texte = decoderTexte(b);
    el('import-content').value = texte;
  }
  let guess;
  try {
    guess = await invoke('detect_import_format', { file_name: nomSansDossier(nom), text: texte.slice(0, 65536), is_zip: zip });
  } catch (e) {
    if (ouverture === importState.ouverture) showError(el('import-error'), String(e));
    return;
  }
  if (ouverture !== importState.ouverture) return;
  showImportTab(guess.onglet);
  const ligne = el('import-detection');
  ligne.textContent = guess.reconnu ? '« ' + nom + ' » : ' + guess.libelle + '.' : '« ' + nom + ' » : format non reconnu.';
  if (!guess.reconnu) {
    showImportTab('manual');
    showError(el('import-error'), 'Ce fichier n\'a pas été reconnu : désignez ses colonnes ci-dessous, ou confiez-le à l\'assistant IA (« Autre : lecture par l\'assistant IA »).');
    return;
  }
  lancerApercu();
}

async function choisirFichierImport() {
  const f = el('import-file').files && el('import-file').files[0];
  if (!f) return;
  try {
    const octets = new Uint8Array(await f.arrayBuffer());
    await chargerFichierImport(f.name, octets);
  } catch (e) {
    showError(el('import-error'), 'Lecture impossible de « ' + f.name + ' » : ' + String(e));
  }
}

function lancerApercu() {
  const t = importState.onglet;
  if (t === 'auto') return apercuElitech();
  if (t === 'manual') return apercuDelimite();
  return null;
}

function ligneInfo(libelle, valeur) {
  return h('tr', null, h('th', { text: libelle }), h('td', { text: valeur === null || valeur === undefined || valeur === '' ? '—' : String(valeur) }));
}

function fmtBrut(t) { return t ? t.replace('T', ' ') : '—'; }

function texteOrdreDates(d) {
  if (!d) return '—';
  const ordre = d.order === 'MonthFirst' ? 'mois en premier (mm/jj)' : 'jour en premier (jj/mm)';
  if (d.iso_hits > 0 && d.day_first_hits === 0 && d.month_first_hits === 0 && d.ambiguous_hits === 0) return 'ISO (AAAA-MM-JJ), non ambigu';
  if (d.conflicting) return 'contradictoire : ' + d.day_first_hits + ' date(s) prouvent jour en premier, ' + d.month_first_hits + ' mois en premier ; lu ' + ordre;
  if (d.uncertain) return ordre + ', supposé sans preuve (aucune date ne tranche)';
  return ordre + ', prouvé par le fichier' + (d.samples && d.samples.length ? ' (ex. ' + d.samples[0] + ')' : '');
}

function listeAvertissements(total, liste) {
  if (!total) return null;
  return h('details', { class: 'import-warnings' },
    h('summary', { text: total + ' ligne(s) écartée(s)' + (liste.length < total ? ' (' + liste.length + ' détaillées)' : '') }),
    h('ul', null, liste.map((w) => h('li', { class: 'mono', text: 'ligne ' + w.line_number + ' — ' + w.reason + ' — « ' + w.raw_line + ' »' }))));
}

function listeSauts(anomalies, enTete) {
  if (!anomalies || !anomalies.length) return null;
  const fmt = (v) => fmtDec(v, 1);
  return h('div', { class: 'bandeau-alerte' },
    h('strong', { text: anomalies.length + ' saut(s) suspect(s) — ' + enTete }),
    h('ul', null, anomalies.slice(0, 20).map((a) => h('li', { class: 'mono', text:
      fmt(a.from_celsius) + ' → ' + fmt(a.to_celsius) + ' · ' + fmtBrut(a.from_timestamp) + ' → ' + fmtBrut(a.to_timestamp) +
      ' (' + (a.delta_c > 0 ? '+' : '') + fmt(a.delta_c) + ' en ' + Math.round(a.gap_seconds / 60) + ' min) · ligne ' + a.source_line }))));
}

async function apercuElitech() {
  const ouverture = importState.ouverture;
  const zone = el('import-preview');
  try {
    const classeur = importState.classeur;
    const r = classeur
      ? await invoke('analyze_elitech_xlsx', { bytes: Array.from(classeur) })
      : await invoke('analyze_elitech', { content: el('import-content').value });
    if (ouverture !== importState.ouverture) return;
    clear(zone);
    const t = h('tbody');
    if (classeur) {
      t.append(
        ligneInfo('Feuille des données', r.data_sheet),
        ligneInfo('Feuille de synthèse', r.summary_sheet),
        ligneInfo('Feuilles', r.sheet_names.join(', ')),
        ligneInfo('Intitulés', r.header_labels.join(' · ')),
        ligneInfo('Mesures lisibles', fmtNumber(r.measurement_count)),
        ligneInfo('Lignes écartées', fmtNumber(r.warning_count)),
        ligneInfo('Période brute (non corrigée)', fmtBrut(r.raw_period_start) + ' → ' + fmtBrut(r.raw_period_end)),
        ligneInfo('Modèle', r.metadata.device_model),
        ligneInfo('N° de série lu', r.metadata.logger_serial || 'non trouvé'),
        ligneInfo('Capteur', r.metadata.sensor_type),
        ligneInfo('Intervalle lu', r.metadata.sample_interval_seconds == null ? null : fmtDuration(r.metadata.sample_interval_seconds)),
        ligneInfo('Ordre des dates', 'sans objet — l\'horodatage est en ISO (AAAA-MM-JJ), donc non ambigu'));
    } else {
      const l = r.layout;
      const ts = l.timestamp.Single !== undefined ? 'colonne ' + (l.timestamp.Single + 1)
        : 'date colonne ' + (l.timestamp.DateAndTime.date + 1) + ', heure colonne ' + (l.timestamp.DateAndTime.time + 1);
      t.append(
        ligneInfo('Mesures lisibles', fmtNumber(r.measurement_count)),
        ligneInfo('Lignes écartées', fmtNumber(r.warning_count)),
        ligneInfo('Période brute (non corrigée)', fmtBrut(r.raw_period_start) + ' → ' + fmtBrut(r.raw_period_end)),
        ligneInfo('Séparateur détecté', l.delimiter),
        ligneInfo('Détection des colonnes', l.positional_fallback || l.header_line_number == null ? 'par le contenu (aucun intitulé reconnu)' : 'par les intitulés (ligne ' + l.header_line_number + ')'),
        ligneInfo('Horodatage', ts),
        ligneInfo('Température', 'colonne ' + (l.temperature_column + 1)),
        ligneInfo('Humidité', l.humidity_column == null ? 'aucune' : 'colonne ' + (l.humidity_column + 1)),
        ligneInfo('N° de série lu', r.metadata.logger_serial || 'non trouvé'),
        ligneInfo('Intervalle lu', r.metadata.sample_interval_seconds == null ? null : fmtDuration(r.metadata.sample_interval_seconds)),
        ligneInfo('Ordre des dates', texteOrdreDates(r.date_order)));
    }
    zone.appendChild(h('table', { class: 'table table-compact table-infos' }, t));
    zone.appendChild(h('ul', { class: 'import-sample mono' }, r.sample.map((m) => h('li', { text:
      'ligne ' + m.source_line + ' · ' + fmtBrut(m.raw_timestamp) + ' · ' + fmtDec(m.temperature_celsius, 1) +
      (m.humidity_percent == null ? '' : ' · ' + fmtDec(m.humidity_percent, 0) + ' %') }))));
    if (classeur) {
      const s = r.jump_thresholds || { min_delta_c: 3, max_gap_seconds: 1200 };
      const sauts = listeSauts(r.anomalies, 'plus de ' + Number(s.min_delta_c).toFixed(1) + ' °C entre deux mesures séparées de moins de ' + Math.round(s.max_gap_seconds / 60) + ' min');
      if (sauts) zone.appendChild(sauts);
    }
    const av = listeAvertissements(r.warning_count, r.warnings);
    if (av) zone.appendChild(av);
    if (!classeur && r.metadata.logger_serial && !el('import-serial').value) el('import-serial').value = r.metadata.logger_serial;
    zone.hidden = false;
  } catch (e) {
    if (ouverture === importState.ouverture) showError(el('import-error'), String(e));
  }
}

function optionsColonnes(sel, n, aucune) {
  const avant = sel.value;
  clear(sel);
  if (aucune) sel.appendChild(h('option', { value: '', text: '— aucune —' }));
  for (let i = 0; i < n; i++) sel.appendChild(h('option', { value: String(i), text: 'Colonne ' + (i + 1) }));
  if (Array.from(sel.options).some((o) => o.value === avant)) sel.value = avant;
}

async function apercuDelimite() {
  const ouverture = importState.ouverture;
  const zone = el('import-preview');
  hideError(el('import-error'));
  try {
    const d = el('import-delimiter').value;
    const r = await invoke('preview_delimited', { content: el('import-content').value, delimiter: d === '' ? null : d, max_rows: 12 });
    if (ouverture !== importState.ouverture) return;
    importState.delimiteur = r.delimiter;
    const n = r.column_count;
    optionsColonnes(el('import-map-ts'), n, false);
    optionsColonnes(el('import-map-time'), n, true);
    optionsColonnes(el('import-map-temp'), n, false);
    optionsColonnes(el('import-map-hum'), n, true);
    const s = r.suggested;
    if (s) {
      el('import-map-ts').value = String(s.datetime_column);
      el('import-map-time').value = s.time_column == null ? '' : String(s.time_column);
      el('import-map-temp').value = String(s.temperature_column);
      el('import-map-hum').value = s.humidity_column == null ? '' : String(s.humidity_column);
      el('import-skip').value = String(s.skip_lines || 0);
      el('import-header').checked = !!s.has_header;
    }
    clear(zone);
    zone.appendChild(h('p', { class: 'hint', text: 'Séparateur : ' + r.delimiter + ' · ' + n + ' colonne(s) · ' + fmtNumber(r.total_lines) + ' ligne(s) au total' }));
    const tete = h('tr', null, Array.from({ length: n }, (_, i) => h('th', { text: 'Colonne ' + (i + 1) })));
    zone.appendChild(h('div', { class: 'table-defile' }, h('table', { class: 'table table-compact mono' }, h('thead', null, tete),
      h('tbody', null, r.rows.map((ligne) => h('tr', null, Array.from({ length: n }, (_, i) => h('td', { text: ligne[i] === undefined ? '' : ligne[i] }))))))));
    zone.hidden = false;
  } catch (e) {
    if (ouverture === importState.ouverture) showError(el('import-error'), String(e));
  }
}

/* ------------------------------------------------------------ manual entry */

function joursSaisie() {
  const a = el('entry-first').value, b = el('entry-last').value;
  if (!a) return { erreur: 'Choisissez au moins un jour à saisir.' };
  const fin = b || a;
  if (fin < a) return { erreur: 'Le dernier jour est antérieur au premier : inversez les deux dates.' };
  const jours = [];
  const d = new Date(a + 'T00:00:00Z');
  const f = new Date(fin + 'T00:00:00Z');
  while (d <= f) {
    jours.push(d.toISOString().slice(0, 10));
    if (jours.length > 366) return { erreur: 'Plage trop longue (366 jours au maximum en une saisie).' };
    d.setUTCDate(d.getUTCDate() + 1);
  }
  return { jours };
}

const FMT_JOUR_ECRIT = new Intl.DateTimeFormat('fr-FR', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' });

function dessinerJoursSaisie() {
  const zone = el('entry-days');
  clear(zone);
  const r = joursSaisie();
  const aide = el('entry-hint');
  if (r.erreur) {
    aide.textContent = r.erreur;
    aide.classList.add('form-error');
    return;
  }
  aide.classList.remove('form-error');
  const zoneTxt = Number(el('entry-zone').value) === 0 ? 'UTC' : 'UTC+' + Number(el('entry-zone').value) / 3600;
  aide.textContent = r.jours.length + ' valeur(s) à saisir, une par jour : ' + el('entry-kind').selectedOptions[0].textContent.toLowerCase() +
    ' de ' + el('entry-start').value + ' à ' + el('entry-end').value + ' (' + zoneTxt + '). Chaque valeur est datée du milieu de la plage.';
  for (const j of r.jours) {
    const champ = h('input', { type: 'number', step: '0.1', class: 'num', 'data-date': j, 'aria-label': 'Température du ' + j });
    if (importState.saisies.has(j)) champ.value = importState.saisies.get(j);
    champ.addEventListener('input', () => {
      champ.classList.remove('is-missing');
      if (champ.value === '') importState.saisies.delete(j);
      else importState.saisies.set(j, champ.value);
      saisieManuelleEnCours = importState.saisies.size > 0;
    });
    zone.appendChild(h('label', { class: 'entry-day' }, h('span', { text: FMT_JOUR_ECRIT.format(new Date(j + 'T00:00:00Z')) }), champ));
  }
}

/* --------------------------------------------------------------- import run */

function importCommon(force) {
  const zone = Number(el('import-zone').value) || 0;
  const derive = Math.trunc(Number(el('import-drift').value)) || 0;
  return {
    point_id: el('import-point').value,
    content: el('import-content').value,
    file_name: importState.nomFichier,
    role: el('import-role').value,
    clock_offset_seconds: -(zone + derive),
    raw_timestamp_was_utc: zone === 0,
    logger_serial: el('import-serial').value.trim() || null,
    label: null,
    force_duplicate: !!force,
  };
}

function demanderDoublon(d) {
  const dlg = el('dlg-duplicate');
  el('duplicate-text').textContent = d.message;
  const corps = el('duplicate-body');
  clear(corps);
  const serie = { source_type: d.source_type, label: d.label };
  corps.append(
    ligneInfo('Point', d.point_name),
    ligneInfo('Série existante', d.label || d.raw_file_reference || d.series_id),
    ligneInfo('Importée le', fmtLocal(d.imported_at)),
    ligneInfo('Source', libelleSource(serie)),
    ligneInfo('Rôle', d.role === 'Primary' ? 'Principal' : 'Secours'),
    ligneInfo('Mesures', fmtNumber(d.measurement_count) + ' déjà en base · ' + fmtNumber(d.incoming_count) + ' dans le lot présenté'),
    ligneInfo('Période couverte (UTC)', fmtUtc(d.period_start_utc) + ' → ' + fmtUtc(d.period_end_utc)));
  return new Promise((resolve) => {
    let repondu = false;
    const fin = (v) => {
      if (repondu) return;
      repondu = true;
      el('btn-duplicate-force').onclick = null;
      el('btn-duplicate-cancel').onclick = null;
      dlg.onclose = null;
      if (dlg.open) dlg.close();
      resolve(v);
    };
    el('btn-duplicate-force').onclick = () => fin(true);
    el('btn-duplicate-cancel').onclick = () => fin(false);
    dlg.onclose = () => fin(false);
    dlg.showModal();
  });
}

// Runs an import command; on a suspected duplicate, asks and runs it again forced. Null when refused.
async function avecConfirmationDeReimport(lancer) {
  const rep = await lancer(false);
  if (!rep || rep.outcome !== 'duplicate_suspected') return rep && rep.report !== undefined ? rep.report : rep;
  if (!(await demanderDoublon(rep.duplicate))) return null;
  const rep2 = await lancer(true);
  return rep2 && rep2.report !== undefined ? rep2.report : rep2;
}

function commandeOnglet(onglet) {
  if (onglet === 'auto' && importState.classeur) {
    const octets = Array.from(importState.classeur);
    return (force) => invoke('import_elitech_xlsx', { payload: Object.assign(importCommon(force), { content: '', bytes: octets }) });
  }
  if (onglet === 'auto') return (force) => invoke('import_elitech', { payload: importCommon(force) });
  if (onglet === 'manual') {
    const col = (id) => (el(id).value === '' ? null : Number(el(id).value));
    const mapping = {
      delimiter: el('import-delimiter').value || importState.delimiteur,
      skip_lines: Math.max(0, Math.trunc(Number(el('import-skip').value)) || 0),
      has_header: el('import-header').checked,
      datetime_column: col('import-map-ts'),
      time_column: col('import-map-time'),
      temperature_column: col('import-map-temp'),
      humidity_column: col('import-map-hum'),
    };
    return (force) => invoke('import_manual', { payload: Object.assign(importCommon(force), { mapping }) });
  }
  if (onglet === 'entry') {
    const zone = Number(el('entry-zone').value) || 0;
    const jours = joursSaisie().jours || [];
    const entry = {
      start_time: el('entry-start').value,
      end_time: el('entry-end').value,
      value_kind: el('entry-kind').value,
      days: jours.map((j) => {
        const v = importState.saisies.has(j) ? Number(String(importState.saisies.get(j)).replace(',', '.')) : null;
        return { date: j, temperature_celsius: v === null || !Number.isFinite(v) ? null : v };
      }),
    };
    return (force) => invoke('import_manual_entry', { payload: Object.assign(importCommon(force), {
      content: '', file_name: null, clock_offset_seconds: -zone, raw_timestamp_was_utc: zone === 0, logger_serial: null, entry,
    }) });
  }
  return null;
}

function aQuelqueChoseALire(r) {
  return !!(r.date_format_uncertain || r.forced_duplicate || (r.anomalies && r.anomalies.length) || r.warning_count > 0);
}

async function submitImport() {
  const erreur = el('import-error');
  hideError(erreur);
  const t = importState.onglet;
  if (importState.enCours) return;
  if (t === 'rc5') { showError(erreur, 'Lisez d\'abord le logger RC-5 depuis la page des loggers.'); return; }
  if (t === 'entry') {
    const r = joursSaisie();
    if (r.erreur) { showError(erreur, r.erreur); return; }
    const manque = r.jours.find((j) => !importState.saisies.has(j) || !Number.isFinite(Number(String(importState.saisies.get(j)).replace(',', '.'))));
    if (manque) {
      const champ = document.querySelector('#entry-days input[data-date="' + manque + '"]');
      if (champ) { champ.classList.add('is-missing'); champ.focus(); }
      showError(erreur, 'Le ' + FMT_JOUR_ECRIT.format(new Date(manque + 'T00:00:00Z')) + ' n\'a pas de valeur : chaque jour porte sa propre valeur relevée.');
      return;
    }
  } else if (t === 'ai') {
    showError(erreur, 'Faites d\'abord analyser le fichier par l\'assistant IA.');
    return;
  } else if (!importState.classeur && el('import-content').value.trim() === '') {
    showError(erreur, 'Choisissez un fichier ou collez son contenu.');
    return;
  }
  if (importState.classeur && t !== 'auto') {
    showError(erreur, 'Un classeur ElitechLog (xlsx) ne s\'importe que par l\'onglet Elitech.');
    return;
  }
  if (!el('import-point').value) { showError(erreur, 'Sélectionnez un point de rattachement.'); return; }
  if (t === 'manual' && !el('import-delimiter').value && !importState.delimiteur) {
    showError(erreur, 'Affichez d\'abord l\'aperçu pour déterminer le séparateur.');
    return;
  }
  const lancer = commandeOnglet(t);
  if (!lancer) { showError(erreur, 'Cet onglet n\'importe pas depuis cette fenêtre.'); return; }
  const btn = el('btn-import-submit');
  const texteBouton = btn.textContent;
  const point = state.points.find((p) => p.id === el('import-point').value);
  const nomPoint = point ? point.name : '';
  importState.enCours = (importState.nomFichier ? nomSansDossier(importState.nomFichier) : texteBouton) + ' → ' + nomPoint;
  el('import-fond-label').textContent = importState.enCours;
  btn.textContent = 'Import en cours…';
  btn.disabled = true;
  const progres = el('import-progress');
  progres.textContent = 'Import en cours : vous pouvez fermer cette fenêtre, l\'import se poursuit.';
  progres.hidden = false;
  const ouverture = importState.ouverture;
  const memeFenetre = () => ouverture === importState.ouverture && el('dlg-import').open;
  try {
    const rapport = await avecConfirmationDeReimport(lancer);
    if (rapport === null) {
      if (memeFenetre()) showError(erreur, 'Import annulé : ce contenu est déjà enregistré sur ce point. Rien n\'a été ajouté.');
      return;
    }
    memoriserOnglet(t);
    if (t === 'entry') { importState.saisies = new Map(); saisieManuelleEnCours = false; }
    await loadPoints().catch(() => {});
    const aLire = aQuelqueChoseALire(rapport);
    if (memeFenetre()) {
      afficherRapport(rapport);
      toast(fmtNumber(rapport.imported_count) + ' mesures importées sur « ' + rapport.point_name + ' ».');
      if (!aLire) el('dlg-import').close();
    } else {
      toast('Import terminé : ' + fmtNumber(rapport.imported_count) + ' mesures sur « ' + rapport.point_name + ' ».', false,
        aLire ? () => { openImportDialog(); afficherRapport(rapport); } : null);
    }
  } catch (e) {
    if (memeFenetre()) showError(erreur, String(e));
    else toast('L\'import en arrière-plan a échoué : ' + String(e), true);
  } finally {
    importState.enCours = null;
    popoverMontrer('import-fond', false);
    progres.hidden = true;
    if (ouverture === importState.ouverture) {
      btn.textContent = texteBouton;
      btn.disabled = false;
      el('import-en-cours').hidden = true;
    }
  }
}

function afficherRapport(r) {
  const zone = el('import-report');
  clear(zone);
  el('import-preview').hidden = true;
  const utc = SOURCES_UTC.has(r.source_type);
  const t = h('tbody');
  t.append(
    ligneInfo('Point', r.point_name),
    ligneInfo('Source', libelleSource(r)),
    ligneInfo('Rôle', r.role === 'Primary' ? 'Principal' : 'Secours'),
    ligneInfo('Mesures ajoutées', fmtNumber(r.imported_count)));
  if (r.updated_count) t.append(ligneInfo('Mesures corrigées', fmtNumber(r.updated_count)));
  if (r.unchanged_count) t.append(ligneInfo('Déjà présentes (ignorées)', fmtNumber(r.unchanged_count)));
  if (r.duplicate_count) t.append(ligneInfo('Instants répétés dans la source', fmtNumber(r.duplicate_count)));
  t.append(
    ligneInfo('Lignes écartées', fmtNumber(r.skipped_count)),
    ligneInfo('Période couverte (UTC)', fmtUtc(r.period_start_utc) + ' → ' + fmtUtc(r.period_end_utc)));
  if (utc) t.append(ligneInfo('Horloge', 'heures UTC à la source : aucune correction appliquée'));
  else {
    t.append(
      ligneInfo('Décalage d\'horloge appliqué', signe(r.clock_offset_seconds) + ' s'),
      ligneInfo('N° de série', r.logger_serial),
      ligneInfo('Ordre des dates', texteOrdreDates(r.date_order)));
  }
  const st = r.stats || {};
  t.append(
    ligneInfo('Intervalle', r.sample_interval_seconds == null ? null : fmtDuration(r.sample_interval_seconds)),
    ligneInfo('Minimum extrême', fmtTemp(st.extreme_min_c)),
    ligneInfo('Moyenne des minimums quotidiens', fmtTemp(st.mean_daily_min_c)),
    ligneInfo('Journées couvertes', fmtNumber(st.day_count)));
  if (r.data_license) t.append(ligneInfo('Licence', r.data_license));
  if (r.attribution) t.append(ligneInfo('Attribution', r.attribution));
  zone.appendChild(h('h3', { text: fmtNumber(r.imported_count) + ' mesures importées sur « ' + r.point_name + ' ».' }));
  zone.appendChild(h('table', { class: 'table table-compact table-infos' }, t));
  if (r.date_format_uncertain) {
    zone.appendChild(h('div', { class: 'bandeau-alerte' }, h('strong', { text: 'Format de date à confirmer' }),
      h('p', { text: 'Aucune date du fichier ne permettait de trancher entre jour en premier et mois en premier. Confirmez ou corrigez l\'ordre depuis la fiche du point.' })));
  }
  if (r.forced_duplicate) {
    zone.appendChild(h('div', { class: 'bandeau-alerte' }, h('strong', { text: 'Série créée malgré un contenu déjà présent' }),
      h('p', { text: 'Ce point porte désormais deux séries identiques : supprimez-en une depuis sa fiche si ce n\'était pas voulu.' })));
  }
  const sauts = listeSauts(r.anomalies, 'écart trop rapide entre deux mesures');
  if (sauts) zone.appendChild(sauts);
  const av = listeAvertissements(r.warning_count, r.warnings || []);
  if (av) zone.appendChild(av);
  zone.hidden = false;
  zone.scrollIntoView({ block: 'start' });
}

async function deposerFichierImport(chemins) {
  const fichiers = (chemins || []).filter((p) => !String(p).toLowerCase().endsWith('.nvs'));
  if (fichiers.length === 0) return;
  const ouvert = dialogueOuvert();
  if (ouvert && ouvert.id === 'dlg-import' && fichiers.length === 1 && !importState.enCours) {
    try {
      const octets = await invoke('read_dropped_file', { path: fichiers[0] });
      await chargerFichierImport(nomSansDossier(fichiers[0]), new Uint8Array(octets));
    } catch (e) {
      showError(el('import-error'), 'Lecture impossible de « ' + nomSansDossier(fichiers[0]) + ' » : ' + String(e));
    }
    return;
  }
  if (ouvert) {
    toast('Fermez d\'abord la fenêtre ouverte, puis déposez à nouveau le fichier pour l\'importer.', true);
    return;
  }
  if (!state.project) {
    toast('Ouvrez d\'abord un projet pour y importer ce fichier.', true);
    return;
  }
  if (state.points.length === 0) {
    fichiersEnAttente = fichiers;
    toast('Créez d\'abord le point : le fichier déposé s\'ouvrira ensuite.');
    openPointDialog('create');
    fichiersEnAttente = fichiers;
    return;
  }
  if (fichiers.length > 1) toast(fichiers.length + ' fichiers déposés : ils s\'ouvriront l\'un après l\'autre.');
  fichiersSuivants = fichiers.slice(1);
  const chemin = fichiers[0];
  const nom = nomSansDossier(chemin);
  try {
    const octets = await invoke('read_dropped_file', { path: chemin });
    if (/\.(png|jpe?g|webp)$/i.test(nom)) {
      openImportDialog({ onglet: 'ai' });
      el('import-detection').textContent = '« ' + nom + ' » : image (lecture par l\'assistant IA).';
      return;
    }
    openImportDialog({ fichier: { nom, octets: new Uint8Array(octets) } });
  } catch (e) {
    openImportDialog();
    showError(el('import-error'), 'Lecture impossible de « ' + nom + ' » : ' + String(e));
  }
}

function wireImport() {
  for (const b of document.querySelectorAll('#import-tabs .import-groupe')) {
    b.addEventListener('click', () => {
      const g = b.dataset.groupe;
      if (g === 'station') choisirOnglet('station');
      else if (g === 'releve') choisirOnglet((document.querySelector('input[name="import-releve"]:checked') || { value: 'entry' }).value);
      else choisirOnglet(ONGLETS_FICHIER.includes(el('import-format').value) ? el('import-format').value : 'auto');
    });
  }
  el('import-tabs').addEventListener('keydown', (e) => {
    const boutons = Array.from(document.querySelectorAll('#import-tabs .import-groupe'));
    const i = boutons.indexOf(document.activeElement);
    let j = null;
    if (e.key === 'ArrowRight') j = (i + 1) % boutons.length;
    else if (e.key === 'ArrowLeft') j = (i - 1 + boutons.length) % boutons.length;
    else if (e.key === 'Home') j = 0;
    else if (e.key === 'End') j = boutons.length - 1;
    if (j === null) return;
    e.preventDefault();
    boutons[j].focus();
    boutons[j].click();
  });
  el('import-format').addEventListener('change', () => { choisirOnglet(el('import-format').value); lancerApercuSiContenu(); });
  for (const r of document.querySelectorAll('input[name="import-releve"]')) r.addEventListener('change', () => { if (r.checked) choisirOnglet(r.value); });
  el('import-file').addEventListener('change', choisirFichierImport);
  el('import-zone').addEventListener('change', majAideHorloge);
  el('import-drift').addEventListener('input', majAideHorloge);
  el('btn-import-preview').addEventListener('click', apercuDelimite);
  el('import-delimiter').addEventListener('change', () => { if (el('import-content').value.trim()) apercuDelimite(); });
  for (const id of ['entry-first', 'entry-last', 'entry-start', 'entry-end', 'entry-kind', 'entry-zone']) el(id).addEventListener('change', dessinerJoursSaisie);
  el('btn-import-submit').addEventListener('click', submitImport);
  el('dlg-import').addEventListener('close', () => {
    importState.ouverture += 1;
    if (importState.enCours) popoverMontrer('import-fond', true);
    if (fichiersSuivants.length) {
      const suivants = fichiersSuivants;
      fichiersSuivants = [];
      setTimeout(() => deposerFichierImport(suivants), 150);
    }
  });
  el('btn-imports').addEventListener('click', openImportsWindow);
  el('imports-search').addEventListener('input', dessinerImports);
}

function lancerApercuSiContenu() {
  if (el('import-content').value.trim() || importState.classeur) lancerApercu();
}

/* ------------------------------------------------- services of the map */

async function loadTilesCacheInfo() {
  const info = await invoke('tiles_cache_info');
  state.tilesCache = info;
  const ligne = el('setting-tiles-cache');
  if (ligne) ligne.textContent = texteCacheTuiles(info);
}

function tailleLisible(octets) {
  const n = Number(octets) || 0;
  if (n >= 1048576) return fmtNumber(n / 1048576, 1) + ' Mo';
  if (n === 0) return '0 Ko';
  return fmtNumber(Math.max(1, Math.round(n / 1024))) + ' Ko';
}

function texteCacheTuiles(info) {
  if (!info) return '';
  const src = (nom) => info[nom] || {};
  const photo = src('photo');
  const scan = src('scan25');
  const total = info.total_bytes != null ? info.total_bytes : (photo.bytes || 0) + (scan.bytes || 0);
  return tailleLisible(total) + ' sur disque — Photo aérienne : ' + fmtNumber(photo.tile_count || 0) + ' tuile(s), ' +
    tailleLisible(photo.bytes) + ' · TOP25/SCAN25 : ' + fmtNumber(scan.tile_count || 0) + ' tuile(s), ' + tailleLisible(scan.bytes) + '.';
}

function renderExportPage() {
  const page = el('export-page');
  if (!page) return;
  clear(page);
  const existants = new Set(state.points.map((p) => p.id));
  for (const id of Array.from(state.exportSelection)) if (!existants.has(id)) state.exportSelection.delete(id);
  const sel = state.selectedIds;
  if (state.points.length === 0) {
    page.appendChild(h('p', { class: 'empty', text: 'Aucun point dans ce projet à exporter.' }));
    return;
  }
  if (sel.length) {
    page.appendChild(h('p', { class: 'hint', text: sel.length === 1 ? '1 point sélectionné sur la carte.' : sel.length + ' points sélectionnés sur la carte.' }));
  } else {
    const liste = h('ul', { class: 'export-liste' });
    for (const p of state.points) {
      const b = h('input', { type: 'checkbox', 'data-point-id': p.id });
      b.checked = state.exportSelection.has(p.id);
      b.addEventListener('change', () => { if (b.checked) state.exportSelection.add(p.id); else state.exportSelection.delete(p.id); });
      liste.appendChild(h('li', null, h('label', { class: 'check' }, b, ' ' + p.name)));
    }
    page.appendChild(h('p', { class: 'hint', text: 'Aucun point sélectionné sur la carte : cochez les points à exporter.' }));
    page.appendChild(liste);
  }
  page.appendChild(h('p', null, h('strong', { text: 'Période : ' }), NvsCross.windowWords()));
  const detail = h('select', { id: 'export-detail', 'aria-label': 'Contenu de l\'export texte' },
    h('option', { value: '1', text: 'Détail complet (une ligne par mesure)' }),
    h('option', { value: '0', text: 'Résumé statistique seul' }));
  page.appendChild(h('label', { class: 'field' }, h('span', { text: 'Export texte' }), detail));
  const message = h('p', { class: 'hint', id: 'export-message' });
  const exporter = async (format) => {
    const ids = state.selectedIds.length ? state.selectedIds.slice() : state.points.filter((p) => state.exportSelection.has(p.id)).map((p) => p.id);
    message.classList.remove('form-error');
    message.textContent = '';
    if (!ids.length) {
      message.textContent = 'Sélectionnez au moins un point à exporter.';
      message.classList.add('form-error');
      return;
    }
    try {
      const doc = await invoke('build_export', { point_ids: ids, window: NvsCross.getWindow(), format, detail: format === 'csv' ? true : format === 'txt' ? detail.value === '1' : true });
      const chemin = await invoke('save_export_file', { content: doc.content, suggested_name: doc.suggested_name });
      if (chemin) message.textContent = 'Export enregistré : ' + chemin;
    } catch (e) {
      message.textContent = String(e);
      message.classList.add('form-error');
    }
  };
  page.appendChild(h('div', { class: 'unit-actions' },
    h('button', { type: 'button', class: 'btn btn-small', text: 'Exporter en CSV', onclick: () => exporter('csv') }),
    h('button', { type: 'button', class: 'btn btn-small', text: 'Exporter en TXT', onclick: () => exporter('txt') }),
    h('button', { type: 'button', class: 'btn btn-small', text: 'Exporter en HTML', onclick: () => exporter('html') })));
  page.appendChild(message);
}

/* ---------------------------------------------- services of the loggers */

function listenRc5() {
  return ecouter('rc5-detecte', (evt) => {
    const p = evt && evt.payload;
    if (!p) return;
    if (p.kind === 'rc5') {
      if (NvsMobile.actif) NvsMobile.onDetection(p);
      else NvsElitech.onDetection(p);
      refreshElitechButton();
      const n = NvsElitech.nombreDetectes();
      if (n > 0) {
        el('rc5-notice-text').textContent = 'Logger RC-5 branché : ouvrez la page des loggers pour importer sa lecture.';
        el('rc5-notice').hidden = false;
      }
    } else if (p.kind === 'autre' && p.busy) {
      el('rc5-notice-text').textContent = 'Le port ' + (p.port_name || '') + ' est occupé par un autre programme.';
      el('rc5-notice').hidden = false;
    }
  });
}

function refreshElitechButton() {
  const n = NvsElitech.nombreDetectes();
  el('btn-elitech-note').textContent = n === 0
    ? 'Lire un logger RC-5 branché en USB — aucun détecté pour l\'instant'
    : n === 1 ? '1 logger RC-5 détecté' : n + ' loggers RC-5 détectés';
}

async function openElitechPage() {
  el('view-projects').hidden = true;
  el('view-project').hidden = true;
  el('view-home').hidden = true;
  NvsElitech.open();
  el('btn-home').disabled = false;
}

function closeElitechPage() {
  NvsElitech.close();
  if (state.project && !el('view-home').hidden) return;
  el('view-projects').hidden = false;
  el('view-project').hidden = true;
  el('btn-home').disabled = !state.project;
}

/* ---------------------------------------- services of the relay, quota */

const COULEURS_APPAREIL = ['#1a73e8', '#e8711c', '#2fae6b', '#c62828', '#7b5cd6', '#0f9d9a', '#d4a514', '#d0488f'];
const FMT_JOUR_PARIS = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Paris', year: 'numeric', month: '2-digit', day: '2-digit' });
const FMT_HEURE_PARIS = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/Paris', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
let minuterieLimite = null;

function jourParis() {
  return FMT_JOUR_PARIS.format(new Date());
}

function avantRemiseQuota() {
  const parts = FMT_HEURE_PARIS.formatToParts(new Date());
  const v = (t) => Number((parts.find((p) => p.type === t) || { value: 0 }).value);
  const reste = 86400 - (v('hour') * 3600 + v('minute') * 60 + v('second'));
  const minutes = Math.max(1, Math.ceil(reste / 60));
  const heures = Math.floor(minutes / 60);
  return heures !== 0
    ? 'réinitialisation dans ' + heures + ' h ' + String(minutes % 60).padStart(2, '0') + ' min'
    : 'réinitialisation dans ' + minutes + ' min';
}

function surveillerLimiteInfoclimat() {
  const verifier = async () => {
    let masqueLe = null;
    try {
      masqueLe = localStorage.getItem('nvs.bandeauQuota.masqueLe');
    } catch (e) {
      masqueLe = null;
    }
    let texte = null;
    try {
      const q = await invoke('quota_partage', { forcer: false });
      if (q && q.total >= q.plafond) {
        texte = 'Limite quotidienne Infoclimat atteinte pour l\'ensemble des appareils (' + q.total + ' / ' + q.plafond + ' requêtes).';
      }
    } catch (e) {
      /* ignored: the device's own counter is read next */
    }
    if (!texte) {
      try {
        const q = await invoke('get_infoclimat_quota');
        if (q && q.requests_today >= q.max_daily_requests) {
          texte = 'Limite quotidienne Infoclimat atteinte sur cet appareil (' + q.requests_today + ' / ' + q.max_daily_requests + ' requêtes).';
        }
      } catch (e) {
        /* ignored */
      }
    }
    if (texte) {
      el('bandeau-quota-texte').textContent = texte + ' Les récupérations reprendront à minuit, heure de Paris (' + avantRemiseQuota() + ').';
    }
    el('bandeau-quota').hidden = !texte || masqueLe === jourParis();
  };
  verifier();
  clearInterval(minuterieLimite);
  minuterieLimite = setInterval(verifier, 60000);
}

async function afficherQuotaPartage(forcer) {
  const zone = el('quota-bandeau');
  if (!zone) return;
  const barre = el('quota-barre');
  const legende = el('quota-legende');
  let q;
  try {
    q = await invoke('quota_partage', { forcer: !!forcer });
  } catch (e) {
    zone.hidden = false;
    clear(barre);
    legende.textContent = 'Quota partagé illisible (serveur relai injoignable).';
    legende.title = String(e);
    return;
  }
  if (!q) {
    zone.hidden = true;
    return;
  }
  clear(barre);
  const segment = (n, couleur, info) => {
    if (!n) return;
    const largeur = Math.min(100, (n / q.plafond) * 100);
    barre.appendChild(h('span', { class: 'quota-segment', style: 'width:' + largeur + '%;background:' + couleur, 'data-info': info, title: info }));
  };
  segment(q.automatiques, '#202124', 'Automatiques (serveur) : ' + fmtNumber(q.automatiques));
  segment(q.manuelles, '#9aa0a6', 'Manuelles (administrateur) : ' + fmtNumber(q.manuelles));
  for (const a of q.appareils || []) {
    segment(a.requetes, COULEURS_APPAREIL[a.couleur] || '#1a73e8', a.nom + (a.moi ? ' (cet appareil)' : '') + ' : ' + fmtNumber(a.requetes));
  }
  barre.setAttribute('aria-label', 'Quota Infoclimat : ' + q.total + ' requêtes sur ' + q.plafond + ' aujourd\'hui');
  legende.textContent = fmtNumber(q.total) + ' / ' + fmtNumber(q.plafond) + ' requêtes Infoclimat aujourd\'hui · ' + avantRemiseQuota();
  legende.title = 'Remise à zéro à minuit (heure de Paris). Lu à ' + fmtLocal(q.lu_le) + '.';
  zone.hidden = false;
}

let appareil = null;

async function chargerAppareil() {
  try {
    appareil = await invoke('appareil_identite');
  } catch (e) {
    console.warn('Identité de l\'appareil indisponible :', e);
    return;
  }
  el('setting-appareil-nom').value = appareil.nom || '';
  const groupe = el('setting-appareil-couleurs');
  clear(groupe);
  COULEURS_APPAREIL.forEach((couleur, i) => {
    groupe.appendChild(h('button', {
      type: 'button', class: 'pastille', role: 'radio', 'aria-label': 'Couleur ' + (i + 1),
      'aria-checked': appareil.couleur === i ? 'true' : 'false', style: 'background:' + couleur,
      onclick: () => enregistrerAppareil(i),
    }));
  });
}

async function enregistrerAppareil(couleur) {
  hideError(el('setting-error'));
  const c = couleur === undefined ? (appareil ? appareil.couleur : 0) : couleur;
  try {
    appareil = await invoke('appareil_changer', { nom: el('setting-appareil-nom').value, couleur: c });
    for (const [i, b] of Array.from(el('setting-appareil-couleurs').children).entries()) {
      b.setAttribute('aria-checked', i === appareil.couleur ? 'true' : 'false');
    }
    afficherQuotaPartage(true);
  } catch (e) {
    showError(el('setting-error'), String(e));
  }
}

/* ------------------------------------------ services of the networks */

let minuterieRomma = null;

function planifierRommaAuto() {
  const r = state.romma;
  if (r && r.key && r.key.configured && r.auto_refresh) {
    if (minuterieRomma) return;
    const periode = ((Number(r.interval_minutes) || 10) * 60 + 20) * 1000;
    const rafraichir = () => invoke('romma_live_refresh').catch((e) => console.warn('ROMMA en direct :', e));
    minuterieRomma = setInterval(rafraichir, periode);
    rafraichir();
  } else if (minuterieRomma) {
    clearInterval(minuterieRomma);
    minuterieRomma = null;
  }
}

function renderRommaUnit() {
  const r = state.romma;
  if (!r) return;
  renderKeyStatus(el('setting-romma-key'), r.key, r.key_file);
  el('setting-romma-key-input').value = '';
  el('setting-romma-auto').checked = !!r.auto_refresh;
}

async function onFetchData(pointId) {
  await openDetail(pointId);
  const p = state.points.find((x) => x.id === pointId);
  if (!p || !p.infoclimat_station_id) {
    toast('Aucune source de récupération directe : station Infoclimat non rattachée.', true);
  }
}

/* ---------------------------------------------- services of the agent */

function agentDisponible() {
  return !(state.agent && state.agent.key && state.agent.key.configured === false);
}

let agentSequence = 0;

function resetAgentBlock() {
  agentSequence++;
  state.agentBusy = false;
  NvsTypewriter.cancel(el('agent-text'));
  const texte = el('agent-text');
  clear(texte);
  texte.hidden = true;
  hideError(el('agent-error'));
  el('agent-meta').hidden = true;
  const a = state.agent;
  let placeholder = 'Sélectionnez des points sur la carte, ou posez une question.';
  if (!agentDisponible()) {
    placeholder = a.key.problem || ('Aucune clé Groq : posez-la dans ' + a.key_file + ' pour activer l\'agent.');
  }
  el('agent-placeholder').textContent = placeholder;
  el('agent-placeholder').hidden = false;
  el('agent-question').disabled = !agentDisponible();
  el('btn-agent-send').disabled = !agentDisponible();
  renderAgentActions();
}

function renderAgentActions() {
  const zone = el('agent-actions');
  clear(zone);
  const n = state.selectedIds.length;
  const badge = el('agent-badge');
  badge.hidden = n === 0;
  badge.textContent = n === 1 ? '1 point' : n + ' points';
  const actions = n >= 2
    ? [['Comparer les points sélectionnés', 'compare'], ['Biais possibles', 'biases'], ['Résumer l\'état du projet', 'project']]
    : n === 1
      ? [['Analyser cette série', 'analyze'], ['Biais possibles', 'biases'], ['Résumer l\'état du projet', 'project']]
      : [['Résumer l\'état du projet', 'project']];
  for (const [label, kind] of actions) {
    zone.appendChild(h('button', {
      type: 'button', class: 'btn btn-small', 'data-kind': kind, text: label,
      disabled: !agentDisponible() || state.agentBusy,
      onclick: () => envoyerAgent(kind, null),
    }));
  }
}

let minuterieAnalyse = null;
let derniereAnalyse = '';

function planifierAnalyseAuto() {
  clearTimeout(minuterieAnalyse);
  minuterieAnalyse = null;
  if (state.selectedIds.length < 2) {
    derniereAnalyse = '';
    return;
  }
  if (!agentDisponible() || !(state.agent && state.agent.key && state.agent.key.configured)) return;
  const cle = state.selectedIds.slice().sort().join('|');
  if (cle === derniereAnalyse) return;
  minuterieAnalyse = setTimeout(() => {
    derniereAnalyse = cle;
    envoyerAgent('compare', null);
  }, 900);
}

async function envoyerAgent(kind, question) {
  if (!state.project) return;
  const seq = ++agentSequence;
  state.agentBusy = true;
  NvsTypewriter.cancel(el('agent-text'));
  el('agent-output').classList.add('is-busy');
  hideError(el('agent-error'));
  el('agent-meta').hidden = true;
  el('agent-placeholder').textContent = kind === 'question' ? 'Question envoyée…' : 'Analyse en cours…';
  el('agent-placeholder').hidden = false;
  renderAgentActions();
  try {
    const rep = await invoke('agent_analyze', { payload: { project_id: state.project.id, point_ids: state.selectedIds.slice(), kind, question } });
    if (seq !== agentSequence) return;
    state.agentBusy = false;
    el('agent-output').classList.remove('is-busy');
    el('agent-placeholder').hidden = true;
    const texte = el('agent-text');
    texte.hidden = false;
    NvsTypewriter.typeRich(texte, NvsMarkdown.toDom(rep.text || rep.answer || ''), { speed: 9 });
    const meta = el('agent-meta');
    meta.textContent = rep.usage && rep.usage.total_tokens != null ? rep.model + ' · ' + rep.usage.total_tokens + ' tokens' : String(rep.model || '');
    meta.hidden = false;
  } catch (e) {
    if (seq !== agentSequence) return;
    state.agentBusy = false;
    el('agent-output').classList.remove('is-busy');
    el('agent-placeholder').hidden = true;
    el('agent-text').hidden = true;
    showError(el('agent-error'), String(e));
  }
  renderAgentActions();
}

/* ---------------------------------------------- services of the cloud */

async function loadCloudStatus() {
  try {
    state.cloud = await invoke('cloud_status');
  } catch (e) {
    console.warn('Statut Cloud indisponible :', e);
    state.cloud = { logged_in: false, account: null, last_sync_at: null, auto_sync: true };
  }
}

function renderCloudStatus() {
  const zone = el('cloud-status');
  if (!zone) return;
  const c = state.cloud;
  zone.textContent = c && c.logged_in
    ? 'Connecté : ' + (c.account || '') + ' · dernière synchronisation ' + fmtLocal(c.last_sync_at)
    : 'Non connecté.';
}

function popoverMontrer(id, montrer) {
  const p = el(id);
  if (!p || typeof p.showPopover !== 'function') return;
  try {
    if (montrer) p.showPopover();
    else p.hidePopover();
  } catch (e) {
    /* already in that state */
  }
}

function listenCloudProgress() {
  return Promise.all([
    ecouter('cloud-progress', (evt) => {
      const p = (evt && evt.payload) || {};
      const id = cloudDemarrageEnCours ? 'cloud-demarrage' : 'cloud-progress';
      el(id + '-label').textContent = [p.label, p.project].filter(Boolean).join(' — ');
      const barre = el(id + '-bar');
      if (p.total > 0) {
        barre.max = p.total;
        barre.value = p.done || 0;
      } else {
        barre.removeAttribute('value');
      }
      popoverMontrer(id, true);
    }),
    ecouter('cloud-progress-end', () => popoverMontrer('cloud-progress', false)),
  ]);
}

function etapeCloudDemarrage(texte) {
  cloudDemarrageEnCours = true;
  el('cloud-demarrage-label').textContent = texte;
  el('cloud-demarrage-bar').removeAttribute('value');
  popoverMontrer('cloud-demarrage', true);
}

async function synchroCloudDemarrage() {
  try {
    const res = await invoke('cloud_sync');
    if (res && (res.uploaded > 0 || res.downloaded > 0)) {
      toast('Synchronisation Cloud : ' + res.uploaded + ' envoyé(s), ' + res.downloaded + ' reçu(s).');
      await loadCloudStatus();
      renderCloudStatus();
      if (!state.project) await loadProjects();
    }
  } catch (e) {
    toast('Synchronisation Cloud impossible : ' + String(e), true);
  } finally {
    cloudDemarrageEnCours = false;
    popoverMontrer('cloud-demarrage', false);
  }
}

/* --------------------------------------------- services of the sharing */

async function loadIssuedShares() {
  try {
    const liste = await invoke('share_list_issued');
    const zone = el('issued-shares');
    if (zone) zone.textContent = liste.length ? fmtNumber(liste.length) + ' partage(s) émis depuis cet appareil.' : '';
  } catch (e) {
    console.warn('Partages émis indisponibles :', e);
  }
}

/* --------------------------------------------- services of the updates */

let paquetEnCours = null;

function promptPackageUpdate(inspection) {
  if (!inspection || !inspection.manifest) return;
  paquetEnCours = inspection.file_path;
  const m = inspection.manifest;
  hideError(el('pkg-update-error'));
  el('pkg-update-title').textContent = m.title || ('Mise à jour v' + m.version);
  el('pkg-update-versions').textContent = 'Version actuelle : ' + inspection.current_version + ' · nouvelle version : ' + m.version;
  el('pkg-update-notes').textContent = m.changelog || m.notes || 'Aucun détail fourni.';
  el('dlg-package-update').showModal();
}

async function installerPaquet() {
  hideError(el('pkg-update-error'));
  try {
    await invoke('apply_nvs_package', { path: paquetEnCours });
  } catch (e) {
    showError(el('pkg-update-error'), String(e));
  }
}

async function verifierMisesAJourAuDemarrage() {
  try {
    const r = await invoke('check_for_update', { manual: false });
    if (r && r.available && !r.skipped) {
      const v = r.available.version || r.available;
      el('update-bar-texte').textContent = 'Nivaloe ' + v + ' est disponible.';
      el('update-bar').hidden = false;
    }
  } catch (e) {
    console.warn('Vérification des mises à jour impossible :', e);
  }
}

async function loadUpdateSettings() {
  try {
    const u = await invoke('update_settings');
    el('update-version-line').textContent = 'Version installée : ' + u.current_version + '.';
    el('setting-update-notify').checked = u.mode !== 'off';
    el('setting-update-beta').checked = u.channel === 'beta';
  } catch (e) {
    console.warn('Réglages de mise à jour indisponibles :', e);
  }
}

async function ouvrirPaquet(chemin) {
  try {
    promptPackageUpdate(await invoke('inspect_nvs_package', { path: chemin }));
  } catch (e) {
    toast(String(e), true);
  }
}

/* ------------------------------------------------------ projects list */

function badgeExemple() {
  return h('span', { class: 'badge-exemple', text: 'Exemple', title: 'Données synthétiques, jamais synchronisées vers le Cloud' });
}

async function loadProjects() {
  const projets = await invoke('list_projects');
  const corps = el('projects-body');
  clear(corps);
  const vide = projets.length === 0;
  el('projects-empty').hidden = !vide;
  el('projects-demo').hidden = !vide;
  el('projects-table').hidden = vide;
  for (const p of projets) {
    corps.appendChild(h('tr', { class: 'row-click', 'data-project-id': p.id, onclick: () => openProject(p.id) },
      h('td', null, h('span', { class: 'nom-projet', text: p.name }), p.is_demo ? badgeExemple() : null),
      h('td', { class: 'num', text: fmtNumber(p.point_count) }),
      h('td', { class: 'muted', text: fmtLocal(p.last_opened_at) }),
      h('td', { class: 'col-etroite' }, h('span', { class: 'lien', text: 'Ouvrir →' }))));
  }
  return projets;
}

function ouvrirNouveauProjet() {
  hideError(el('project-error'));
  el('form-project').reset();
  el('dlg-project').showModal();
}

async function submitProject(event) {
  event.preventDefault();
  hideError(el('project-error'));
  try {
    const projet = await invoke('create_project', { name: el('project-name').value });
    el('dlg-project').close();
    await loadProjects();
    toast('Projet « ' + projet.name + ' » créé.');
    await openProject(projet.id);
  } catch (e) {
    showError(el('project-error'), String(e));
  }
}

async function creerProjetExemple() {
  const btn = el('btn-demo-project');
  btn.disabled = true;
  try {
    const projet = await invoke('create_demo_project');
    toast('Projet d\'exemple créé : données fictives, supprimable depuis Paramètres › Gestion des projets.');
    await loadProjects();
    await openProject(projet.id);
  } catch (e) {
    toast(String(e), true);
  } finally {
    btn.disabled = false;
  }
}

async function openProject(projectId) {
  let ouvert;
  try {
    ouvert = await invoke('open_project', { project_id: projectId });
  } catch (e) {
    toast(String(e), true);
    return;
  }
  state.project = ouvert;
  state.detailPointId = null;
  state.selectedIds = [];
  state.exportSelection = new Set();
  showHomeScreen(ouvert);
  if (state.cloud && state.cloud.logged_in && state.cloud.auto_sync && !cloudAutoSyncFaite) {
    cloudAutoSyncFaite = true;
    invoke('cloud_sync').then(async (res) => {
      if (res && (res.uploaded > 0 || res.downloaded > 0)) {
        toast('Synchronisation Cloud : ' + res.uploaded + ' envoyé(s), ' + res.downloaded + ' reçu(s).');
        await loadCloudStatus();
        renderCloudStatus();
      }
    }).catch((e) => console.warn('Synchro Cloud auto :', e));
  }
}

async function enterWorkspace() {
  el('view-projects').hidden = true;
  el('view-home').hidden = true;
  NvsElitech.close();
  el('view-project').hidden = false;
  el('topbar-project').textContent = state.project ? state.project.name : '';
  el('topbar-sep').hidden = false;
  el('btn-home').disabled = false;
  showStationsPage(0);
  resetAgentBlock();
  NvsCross.reset();
  NvsCrossPlein.reset();
  renderSelection();
  playReveal();
  NvsMap.ensure('map', {
    onCreateHere: (lat, lon) => openPointDialog('create', { latitude: lat, longitude: lon }),
    onEditPoint: (id) => {
      const p = state.points.find((x) => x.id === id);
      if (p) openPointDialog('edit', p);
    },
    onOpenDetail: (id) => openDetail(id),
    onFetchData: (id) => onFetchData(id),
    onSelectionChange: (ids) => {
      state.selectedIds = ids;
      renderSelection();
    },
  });
  NvsMap.refresh();
  try {
    await loadPoints();
  } catch (e) {
    toast(String(e), true);
  }
}

let minuterieReveal = null;

function playReveal() {
  const v = el('view-project');
  v.classList.remove('is-revealing');
  void v.offsetWidth;
  v.classList.add('is-revealing');
  clearTimeout(minuterieReveal);
  minuterieReveal = setTimeout(() => v.classList.remove('is-revealing'), 700);
}

function backToProjects() {
  if (state.project) navState.projetQuitte = state.project.id;
  state.project = null;
  state.selectedIds = [];
  state.detailPointId = null;
  resetAgentBlock();
  NvsCross.destroy();
  annulerRemplissage();
  NvsTypewriter.cancel(el('home-script'));
  NvsMap.destroy();
  if (el('dlg-detail').open) el('dlg-detail').close();
  NvsElitech.close();
  el('view-home').hidden = true;
  el('view-project').hidden = true;
  el('view-projects').hidden = false;
  el('topbar-project').textContent = '';
  el('topbar-sep').hidden = true;
  el('btn-home').disabled = true;
  loadProjects().catch((e) => toast(String(e), true));
}

function goHome() {
  if (NvsMobile.actif && NvsMobile.retourAccueil()) return;
  if (NvsElitech.isOpen()) {
    closeElitechPage();
    if (state.project) backToProjects();
    return;
  }
  if (state.project) backToProjects();
}

function navigateAndroidBack() {
  if (NvsMobile.actif && NvsMobile.retourAccueil()) return true;
  if (NvsElitech.isOpen()) {
    if (NvsElitech.fermerOngletActif()) return true;
    closeElitechPage();
    if (state.project) backToProjects();
    return true;
  }
  if (state.project) {
    backToProjects();
    return true;
  }
  return false;
}
window.__nvsAndroidBack = navigateAndroidBack;

function naviguerAvant() {
  if (state.project || el('view-projects').hidden || !navState.projetQuitte) return false;
  const id = navState.projetQuitte;
  navState.projetQuitte = null;
  openProject(id);
  return true;
}

function renderSelection() {
  const ids = state.selectedIds;
  const choisis = new Set(ids);
  for (const row of document.querySelectorAll('#points-body [data-point-id]')) {
    row.classList.toggle('is-picked', choisis.has(row.dataset.pointId));
  }
  el('selection-bar').hidden = ids.length === 0;
  el('selection-count').textContent = ids.length === 1 ? '1 point sélectionné' : choisis.size + ' points sélectionnés';
  NvsMap.setSelectionColors(NvsCross.paletteFor(ids));
  NvsCross.setSelection(ids);
  renderAgentActions();
  planifierAnalyseAuto();
  if (pageStations === 1) renderExportPage();
}

async function clearAllData() {
  const ok = await confirm([
    'Êtes-vous sûr(e) ? Cette action supprimera :',
    '• Tous les projets',
    '• Tous les points',
    '• Toutes les données importées',
    '• Votre prénom',
    '',
    'Cette action ne peut pas être annulée.',
  ].join('\n'));
  if (!ok) return;
  try {
    await invoke('clear_all_data');
    toast('Toutes les données ont été supprimées.');
    el('dlg-settings').close();
    setTimeout(() => location.reload(), 500);
  } catch (e) {
    showError(el('setting-error'), String(e));
  }
}

/* ------------------------------------------------------- settings frame */

let minuterieQuota = null;

async function ouvrirParametres() {
  hideError(el('setting-error'));
  const nom = el('setting-user-name');
  const refresh = el('setting-refresh');
  nom.disabled = true;
  refresh.disabled = true;
  const dlg = el('dlg-settings');
  if (!dlg.open) dlg.showModal();
  afficherQuotaPartage(false);
  clearInterval(minuterieQuota);
  minuterieQuota = setInterval(() => {
    if (!dlg.open) {
      clearInterval(minuterieQuota);
      minuterieQuota = null;
      return;
    }
    afficherQuotaPartage(true);
  }, 10000);
  chargerAppareil();
  requestAnimationFrame(() => { el('settings-form').scrollTop = 0; });
  renderProjetsGestion();
  try {
    await loadSettings();
  } catch (e) {
    showError(el('setting-error'), String(e));
  } finally {
    nom.disabled = false;
    refresh.disabled = false;
  }
}

function renderKeyStatus(box, key, keyFile) {
  if (!box) return;
  clear(box);
  const k = key || {};
  if (k.configured) {
    box.appendChild(h('div', { class: 'key-line' },
      h('span', { class: 'chip chip-primary', text: 'Clé configurée' }),
      h('span', { class: 'mono', text: k.hint + ' · ' + k.length + ' caractères' })));
    if (k.source_path) box.appendChild(h('p', { class: 'hint', text: 'Lue dans ' + k.source_path }));
  } else {
    box.appendChild(h('div', { class: 'key-line' },
      h('span', { class: 'chip', text: 'Aucune clé' }),
      h('span', { class: 'muted mono', text: keyFile || '' })));
    box.appendChild(h('p', { class: 'hint', text: k.problem || '' }));
  }
}

function renderSettings() {
  const s = state.infoclimat;
  if (!s) return;
  el('setting-refresh').value = s.refresh_min_minutes;
  el('setting-attribution').textContent = 'Mention affichée avec ces données : « ' + s.attribution + ' ». ' +
    'Chaque appel couvre au plus ' + s.max_days_per_request + ' jours ; ' +
    'les périodes plus longues sont découpées automatiquement.';
  renderKeyStatus(el('setting-key'), s.key, s.key_file);
  el('setting-infoclimat-key-input').value = '';
  renderRommaUnit();
  el('setting-user-name').value = state.userName || '';
  const prefs = NvsElitech.getPrefs();
  el('setting-elitech-close-on-exit').checked = !!prefs.closeTabsOnExit;
  for (const r of document.querySelectorAll('input[name="elitech-tab-position"]')) r.checked = r.value === prefs.tabPosition;
  const a = state.agent;
  if (a) {
    renderKeyStatus(el('setting-groq-key'), a.key, a.key_file);
    el('setting-groq-key-input').value = '';
    el('setting-groq-model').textContent = 'Modèle : ' + a.model + '. Le palier gratuit est plafonné à ' +
      fmtNumber(a.tokens_per_minute) + ' tokens par minute, soit environ six analyses consécutives — au-delà, l\'agent répond qu\'il faut attendre.';
    if (a.key_signup_url) {
      el('setting-groq-key-link').textContent = a.key_signup_url.replace(/^https?:\/\//, '');
      el('onboarding-key-link').textContent = a.key_signup_url.replace(/^https?:\/\//, '');
    }
  }
  renderSshRelay();
  const sansProjet = !state.project;
  el('btn-share-settings').disabled = sansProjet;
  el('share-settings-hint').hidden = !sansProjet;
  renderCloudStatus();
}

function renderSshRelay() {
  if (!el('fs-ssh-relay')) return;
  const r = state.sshRelay;
  if (r) {
    el('setting-ssh-enabled').checked = !!r.enabled;
    el('setting-ssh-host').value = r.host || '';
    el('setting-ssh-user').value = r.user || '';
    el('setting-ssh-key-path').value = r.key_path || '';
    el('setting-ssh-port').value = r.port == null ? 22 : r.port;
    for (const radio of document.querySelectorAll('input[name="ssh-auth-type"]')) radio.checked = radio.value === r.auth_type;
    el('setting-ssh-passphrase').value = '';
    el('setting-ssh-password').value = '';
    el('setting-ssh-passphrase').placeholder = r.has_passphrase ? 'Phrase secrète enregistrée (laisser vide pour conserver)' : 'Laisser vide si la clé n\'est pas chiffrée';
    el('setting-ssh-password').placeholder = r.has_password ? 'Mot de passe enregistré (laisser vide pour conserver)' : 'Mot de passe du compte SSH distant';
  }
  const choisi = document.querySelector('input[name="ssh-auth-type"]:checked');
  const type = choisi ? choisi.value : 'key';
  el('ssh-auth-key-fields').hidden = type !== 'key';
  el('ssh-auth-password-fields').hidden = type !== 'password';
  if (r) {
    const ligne = el('ssh-host-key-line');
    ligne.textContent = r.trusted_host_key || '';
    ligne.hidden = !r.trusted_host_key;
    const test = el('ssh-test-result');
    clear(test);
    test.hidden = true;
  }
}

async function saveSettings() {
  const err = el('setting-error');
  hideError(err);
  const brut = el('setting-refresh').value.trim();
  const minutes = Number(brut);
  if (brut === '' || !Number.isInteger(minutes) || minutes < 1) {
    showError(err, 'Indiquez un nombre entier de minutes (1 au minimum).');
    return;
  }
  try {
    const nom = el('setting-user-name').value.trim();
    if (nom !== (state.userName || '')) {
      state.userName = await invoke('set_user_name', { name: nom });
    }
    if (!state.infoclimat || state.infoclimat.refresh_min_minutes !== minutes) {
      state.infoclimat = await invoke('set_infoclimat_refresh_minutes', { minutes });
      toast('Rafraîchissement automatique limité à un appel toutes les ' + minutes + ' minutes.');
    }
    renderSettings();
  } catch (e) {
    showError(err, String(e));
  }
}

const MESSAGE_CLE_VIDE = 'Collez une clé dans le champ avant d\'enregistrer. Laisser le champ vide ne supprime pas la clé déjà en place.';

async function saveGroqKey(cle) {
  const a = await invoke('set_groq_key', { key: cle });
  state.agent = a;
  if (a && a.user_name !== undefined) state.userName = a.user_name;
  renderSettings();
  return a;
}

async function saveInfoclimatKey(cle) {
  state.infoclimat = await invoke('set_infoclimat_key', { key: cle });
  renderSettings();
}

async function saveRommaKey(cle) {
  state.romma = await invoke('set_romma_key', { key: cle });
  renderRommaUnit();
  planifierRommaAuto();
}

async function enregistrerCle(champId, ecrire, message) {
  const err = el('setting-error');
  hideError(err);
  const cle = el(champId).value.trim();
  if (!cle) {
    showError(err, MESSAGE_CLE_VIDE);
    return;
  }
  try {
    await ecrire(cle);
    el(champId).value = '';
    toast(message);
  } catch (e) {
    showError(err, String(e));
  }
}

async function openExternal(url) {
  try {
    await invoke('open_external_url', { url });
  } catch (e) {
    toast(String(e), true);
  }
}

async function openInfoclimatKeysPage() {
  try {
    if (!state.infoclimat) state.infoclimat = await invoke('infoclimat_settings');
  } catch (e) {
    toast(String(e), true);
    return;
  }
  await openExternal(state.infoclimat.key_signup_url);
}

async function ouvrirPageCle(fournisseur) {
  if (fournisseur === 'infoclimat') {
    await openInfoclimatKeysPage();
    return;
  }
  let url;
  try {
    if (fournisseur === 'groq') {
      if (!state.agent) state.agent = await invoke('agent_settings');
      url = state.agent.key_signup_url;
    } else {
      if (!state.romma) state.romma = await invoke('romma_settings').catch(() => null);
      url = state.romma ? state.romma.key_signup_url : 'https://www.romma.fr/';
    }
  } catch (e) {
    toast(String(e), true);
    return;
  }
  await openExternal(url);
}

/* --------------------------------------------------- first-run screens */

async function loadUserName() {
  const nom = await invoke('get_user_name');
  state.userName = typeof nom === 'string' && nom.trim() !== '' ? nom : null;
  return state.userName;
}

function showOnboardingKey() {
  el('view-onboarding-key').hidden = false;
  el('view-onboarding').hidden = true;
  el('view-projects').hidden = true;
  el('btn-settings').disabled = true;
  el('onboarding-key-input').focus();
}

function showOnboarding() {
  el('view-onboarding-key').hidden = true;
  el('view-onboarding').hidden = false;
  el('view-projects').hidden = true;
  el('btn-settings').disabled = true;
  el('onboarding-name').focus();
}

async function submitOnboardingKey(event) {
  event.preventDefault();
  const err = el('onboarding-key-error');
  hideError(err);
  const cle = el('onboarding-key-input').value.trim();
  const champRomma = el('onboarding-romma-key-input');
  const romma = champRomma ? champRomma.value.trim() : '';
  if (!cle && !romma) {
    showOnboarding();
    return;
  }
  try {
    if (cle) await saveGroqKey(cle);
    if (romma) await saveRommaKey(romma);
    toast(cle && romma
      ? 'Clés enregistrées. L\'agent IA et ROMMA en direct sont disponibles.'
      : cle ? 'Clé enregistrée. L\'agent IA est disponible.' : 'Clé ROMMA enregistrée.');
    showOnboarding();
  } catch (e) {
    showError(err, String(e));
  }
}

async function submitOnboarding(event) {
  event.preventDefault();
  const err = el('onboarding-error');
  hideError(err);
  try {
    state.userName = await invoke('set_user_name', { name: el('onboarding-name').value });
    el('view-onboarding').hidden = true;
    el('view-projects').hidden = false;
    el('btn-settings').disabled = false;
    await loadProjects();
    showQuickstartGuide();
  } catch (e) {
    showError(err, String(e));
  }
}

function guideVu() {
  try {
    return !!localStorage.getItem(CLE_GUIDE);
  } catch (e) {
    return false;
  }
}

function marquerGuideVu() {
  try {
    localStorage.setItem(CLE_GUIDE, 'true');
  } catch (e) {
    /* the guide may show again */
  }
}

function showQuickstartGuide(force = false) {
  if (!force && guideVu()) return;
  const dlg = el('dlg-quickstart');
  if (!dlg.open) dlg.showModal();
}

function closeQuickstartGuide() {
  const dlg = el('dlg-quickstart');
  if (dlg.open) dlg.close();
  marquerGuideVu();
}

/* ------------------------------------------------------ welcome screen */

function fmtPointCount(n) {
  if (!n) return 'aucun point';
  return n === 1 ? '1 point' : n + ' points';
}

function fmtRelative(iso) {
  if (!iso) return 'à la création du projet';
  const minutes = Math.floor((Date.now() - new Date(iso).getTime()) / 60000);
  if (minutes < 2) return 'à l\'instant';
  if (minutes < 60) return 'il y a ' + minutes + ' minutes';
  const heures = Math.floor(minutes / 60);
  if (heures < 24) return heures === 1 ? 'il y a une heure' : 'il y a ' + heures + ' heures';
  const jours = Math.floor(heures / 24);
  if (jours === 1) return 'hier';
  if (jours < 8) return 'il y a ' + jours + ' jours';
  return 'le ' + FMT_DATE_LONGUE.format(new Date(iso));
}

function showHomeScreen(opened) {
  const script = NvsHomeScripts.pick(dernierScript);
  dernierScript = script.text;
  const phrase = NvsHomeScripts.fill(script.text, {
    name: state.userName || 'Bonjour',
    project_name: opened.name,
    point_count: fmtPointCount(opened.point_count),
    last_opened: fmtRelative(opened.previous_opened_at),
  });
  el('view-projects').hidden = true;
  el('view-project').hidden = true;
  el('view-home').hidden = false;
  el('home-actions').hidden = true;
  annulerRemplissage();
  const cible = el('home-script');
  const ctrl = NvsTypewriter.type(cible, phrase, { speed: 26 });
  cible.addEventListener('click', () => ctrl.skip(), { once: true });
  ctrl.promise.then(() => {
    if (el('view-home').hidden) return;
    el('home-actions').hidden = false;
    demarrerRemplissage(script.defaultAction);
  });
}

function demarrerRemplissage(action) {
  const btn = document.querySelector('#home-actions .home-btn[data-action="' + action + '"]');
  if (!btn) return;
  annulerRemplissage();
  btn.style.setProperty('--fill-duration', NvsHomeScripts.AUTO_DELAY_MS + 'ms');
  void btn.offsetWidth;
  btn.classList.add('is-filling');
  homeTimers.auto = setTimeout(() => {
    homeTimers.auto = null;
    if (!el('view-home').hidden) quitterAccueil(action);
  }, NvsHomeScripts.AUTO_DELAY_MS);
}

function annulerRemplissage() {
  clearTimeout(homeTimers.auto);
  homeTimers.auto = null;
  for (const b of document.querySelectorAll('#home-actions .home-btn')) b.classList.remove('is-filling');
}

async function quitterAccueil(action) {
  annulerRemplissage();
  NvsTypewriter.cancel(el('home-script'));
  el('view-home').hidden = true;
  await enterWorkspace();
  if (action === 'import') {
    if (state.points.length === 0) {
      toast('Ajoutez d\'abord un point : une série est toujours rattachée à un point.', true);
      openPointDialog('create');
    } else {
      openImportDialog();
    }
  } else if (action === 'create') {
    openPointDialog('create');
  }
}

/* ------------------------------------------------------------- wiring */

function dansChamp(cible) {
  return !!(cible && cible.closest && cible.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
}

function gererDepot(evt) {
  const p = evt && evt.payload;
  if (!p || p.type !== 'drop') return;
  if (homeTimers.auto) annulerRemplissage();
  const chemins = Array.isArray(p.paths) ? p.paths : [];
  const paquet = chemins.find((c) => String(c).toLowerCase().endsWith('.nvs'));
  if (paquet) {
    ouvrirPaquet(paquet);
    return;
  }
  const imp = el('dlg-import');
  if (imp.open && imp.dataset.onglet === 'ai') return;
  deposerFichierImport(chemins);
}

function wireUp() {
  el('btn-home').addEventListener('click', goHome);
  el('btn-settings').addEventListener('click', ouvrirParametres);
  el('setting-refresh').addEventListener('change', saveSettings);
  el('setting-user-name').addEventListener('change', saveSettings);

  const dlgSettings = el('dlg-settings');
  dlgSettings.addEventListener('click', (e) => {
    if (e.target !== dlgSettings) return;
    const r = dlgSettings.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) dlgSettings.close();
  });

  el('btn-new-project').addEventListener('click', ouvrirNouveauProjet);
  el('form-project').addEventListener('submit', submitProject);
  el('btn-demo-project').addEventListener('click', creerProjetExemple);
  el('btn-clear-data').addEventListener('click', clearAllData);

  el('btn-show-quickstart').addEventListener('click', () => {
    dlgSettings.close();
    showQuickstartGuide(true);
  });
  el('btn-quickstart-close').addEventListener('click', closeQuickstartGuide);
  const dlgGuide = el('dlg-quickstart');
  dlgGuide.addEventListener('click', (e) => { if (e.target === dlgGuide) closeQuickstartGuide(); });
  dlgGuide.addEventListener('close', marquerGuideVu);

  el('form-onboarding-key').addEventListener('submit', submitOnboardingKey);
  el('onboarding-key-link').addEventListener('click', () => ouvrirPageCle('groq'));
  el('btn-onboarding-key-skip').addEventListener('click', showOnboarding);
  el('form-onboarding').addEventListener('submit', submitOnboarding);

  for (const b of document.querySelectorAll('#home-actions .home-btn')) {
    b.addEventListener('click', () => {
      annulerRemplissage();
      quitterAccueil(b.dataset.action);
    });
  }

  for (const b of document.querySelectorAll('[data-close]')) {
    b.addEventListener('click', () => fermerAvecGarde(b.closest('dialog')));
  }
  for (const id of Object.keys(GARDES_FERMETURE)) {
    const d = el(id);
    d.addEventListener('cancel', (e) => {
      if (GARDES_FERMETURE[id].modifie()) {
        e.preventDefault();
        fermerAvecGarde(d);
      }
    });
  }
  el('dlg-detail').addEventListener('close', () => { state.detailPointId = null; });

  // Settings units owned by the features.
  el('btn-setting-groq-key').addEventListener('click', () => enregistrerCle('setting-groq-key-input', saveGroqKey, 'Clé Groq enregistrée.'));
  el('btn-setting-infoclimat-key').addEventListener('click', () => enregistrerCle('setting-infoclimat-key-input', saveInfoclimatKey, 'Clé Infoclimat enregistrée.'));
  el('btn-setting-romma-key').addEventListener('click', () => enregistrerCle('setting-romma-key-input', saveRommaKey, 'Clé ROMMA enregistrée.'));
  el('setting-groq-key-link').addEventListener('click', () => ouvrirPageCle('groq'));
  el('setting-infoclimat-key-link').addEventListener('click', () => ouvrirPageCle('infoclimat'));
  el('setting-romma-key-link').addEventListener('click', () => ouvrirPageCle('romma'));
  el('setting-elitech-close-on-exit').addEventListener('change', (e) => NvsElitech.setPrefs({ closeTabsOnExit: e.target.checked }));
  for (const r of document.querySelectorAll('input[name="elitech-tab-position"]')) {
    r.addEventListener('change', () => { if (r.checked) NvsElitech.setPrefs({ tabPosition: r.value }); });
  }
  for (const r of document.querySelectorAll('input[name="ssh-auth-type"]')) r.addEventListener('change', renderSshRelay);
  el('btn-clear-tiles-cache').addEventListener('click', async () => {
    if (!(await confirm('Vider le cache de tuiles ? Les zones téléchargées ne seront plus disponibles sans réseau tant qu\'elles n\'auront pas été revues en ligne.'))) return;
    try {
      await invoke('clear_tiles_cache');
      await loadTilesCacheInfo();
      toast('Cache de tuiles vidé.');
    } catch (e) {
      showError(el('setting-error'), String(e));
    }
  });
  el('bandeau-quota-fermer').addEventListener('click', () => {
    el('bandeau-quota').hidden = true;
    try { localStorage.setItem('nvs.bandeauQuota.masqueLe', jourParis()); } catch (e) { /* not kept */ }
  });
  el('setting-appareil-nom').addEventListener('change', () => enregistrerAppareil());
  el('btn-update-later').addEventListener('click', () => { el('update-bar').hidden = true; });
  el('btn-pkg-install').addEventListener('click', installerPaquet);
  el('rc5-notice-close').addEventListener('click', () => { el('rc5-notice').hidden = true; });

  // Workspace.
  el('stations-prev').addEventListener('click', () => showStationsPage(pageStations - 1));
  el('stations-next').addEventListener('click', () => showStationsPage(pageStations + 1));
  for (const d of document.querySelectorAll('.pager-dot')) d.addEventListener('click', () => showStationsPage(Number(d.dataset.page)));
  el('btn-clear-selection').addEventListener('click', () => NvsMap.clearSelection());
  el('btn-import').addEventListener('click', clicImport);
  el('btn-new-point').addEventListener('click', () => openPointDialog('create'));
  el('point-category').addEventListener('change', majTailles);
  el('form-point').addEventListener('submit', submitPoint);
  el('form-point').addEventListener('input', () => { el('dlg-point').dataset.modifie = '1'; });
  el('dlg-point').addEventListener('close', () => {
    delete el('dlg-point').dataset.modifie;
    fichiersEnAttente = [];
  });
  el('point-latitude').addEventListener('input', majBoutonIgn);
  el('point-longitude').addEventListener('input', majBoutonIgn);
  el('btn-point-ign').addEventListener('click', altitudeIgn);
  el('btn-delete-point-confirm').addEventListener('click', confirmerSuppressionPoint);
  wireImport();
  const reglagesCarte = [['setting-map-luminosite', 'luminosite'], ['setting-map-saturation', 'saturation'], ['setting-map-nettete', 'nettete']];
  const montrerCouleursCarte = () => {
    const f = NvsMap.getTileFilters();
    for (const [id, cle] of reglagesCarte) el(id).value = String(f[cle]);
  };
  for (const [id, cle] of reglagesCarte) el(id).addEventListener('input', () => NvsMap.setTileFilters({ [cle]: Number(el(id).value) }));
  el('btn-map-colours-reset').addEventListener('click', () => {
    NvsMap.setTileFilters({ luminosite: 0, saturation: 0, nettete: 0 });
    montrerCouleursCarte();
  });
  el('btn-settings').addEventListener('click', montrerCouleursCarte);
  el('form-agent').addEventListener('submit', (e) => {
    e.preventDefault();
    const q = el('agent-question').value.trim();
    if (!q) return;
    el('agent-question').value = '';
    clearTimeout(minuterieAnalyse);
    envoyerAgent('question', q);
  });

  // Loggers page.
  el('btn-elitech').addEventListener('click', () => openElitechPage().catch((e) => toast(String(e), true)));
  el('btn-elitech-close').addEventListener('click', () => {
    closeElitechPage();
    if (state.project) backToProjects();
  });

  // Packages handed over by a second launch, files dropped on the window.
  ecouter('nvs-paquet-ouvert', (evt) => { if (evt && evt.payload) ouvrirPaquet(String(evt.payload)); });
  const wv = window.__NVS__ && window.__NVS__.webview;
  if (wv && typeof wv.getCurrentWebview === 'function') {
    try {
      wv.getCurrentWebview().onDragDropEvent(gererDepot);
    } catch (e) {
      console.warn('Dépôt de fichiers indisponible :', e);
    }
  }
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());

  window.addEventListener('resize', () => {
    NvsMap.refresh();
    NvsCross.resize();
    NvsCrossPlein.resize();
  });

  // Page modules.
  const erreurToast = (m) => toast(String(m), true);
  NvsCross.init({ invoke, onError: erreurToast });
  NvsCrossPlein.init({ invoke, onError: erreurToast, points: () => state.points.slice(), selection: () => NvsMap.getSelection() });
  const depsLoggers = {
    invoke,
    onToast: (m, err) => toast(m, !!err),
    onError: erreurToast,
    confirmDuplicate: avecConfirmationDeReimport,
    onSaved: (projectId) => {
      if (state.project && state.project.id === projectId) loadPoints().catch(erreurToast);
    },
  };
  NvsElitech.init(depsLoggers);
  NvsMobile.init(Object.assign({}, depsLoggers, { listProjects: () => invoke('list_projects') }));
  if (NvsMobile.estMobile()) {
    NvsMobile.activer();
    const ongletUsb = el('import-tab-rc5');
    if (ongletUsb) ongletUsb.remove();
  }

  wireGestes();
  el('btn-home').disabled = true;
}

function wireGestes() {
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !el('toast').hidden && !dialogueOuvert()) el('toast').hidden = true;
  });
  document.addEventListener('keydown', (e) => {
    const ctrlSeul = e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey;
    if (!ctrlSeul || dialogueOuvert()) return;
    if (e.key === 'i' || e.key === 'I') {
      if (state.project && !el('view-project').hidden) {
        e.preventDefault();
        el('btn-import').click();
      }
    } else if (e.key === ',') {
      if (!el('btn-settings').disabled) {
        e.preventDefault();
        el('btn-settings').click();
      }
    }
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'F5' || ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R'))) e.preventDefault();
  });
  document.addEventListener('keydown', (e) => {
    const altSeul = e.altKey && !e.ctrlKey && !e.shiftKey && !e.metaKey;
    if (!altSeul || dialogueOuvert() || dansChamp(e.target)) return;
    if (e.key === 'ArrowLeft') {
      if (navigateAndroidBack()) e.preventDefault();
    } else if (e.key === 'ArrowRight') {
      if (naviguerAvant()) e.preventDefault();
    }
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || dialogueOuvert() || dansChamp(e.target)) return;
    if (NvsElitech.isOpen() && navigateAndroidBack()) e.preventDefault();
  });
  document.addEventListener('mouseup', (e) => {
    if (e.button !== 3 && e.button !== 4) return;
    if (dialogueOuvert() || dansChamp(e.target)) return;
    const fait = e.button === 3 ? navigateAndroidBack() : naviguerAvant();
    if (fait) e.preventDefault();
  });
  document.addEventListener('keydown', (e) => {
    if (e.altKey || !(e.ctrlKey || e.metaKey) || dansChamp(e.target)) return;
    const k = e.key.toLowerCase();
    if (k === 'z' && !e.shiftKey) {
      e.preventDefault();
      annulerOuRetablir('undo');
    } else if (k === 'y' || (k === 'z' && e.shiftKey)) {
      e.preventDefault();
      annulerOuRetablir('redo');
    }
  });
}

/* --------------------------------------------------------------- boot */

async function boot() {
  if (!invoke) {
    document.body.insertBefore(h('p', {
      class: 'form-error notice-hors-appli',
      text: 'Cette page doit être ouverte depuis l\'application Nivaloe : les commandes du programme ne sont pas disponibles dans un navigateur seul.',
    }), document.body.firstChild);
    return;
  }
  surveillerLimiteInfoclimat();
  invoke('confirmer_demarrage_maj').catch((e) => console.warn('Confirmation de mise à jour :', e));
  wireUp();
  refreshElitechButton();
  await listenRc5();
  await listenCloudProgress();
  try {
    await loadCategories();
    try {
      await loadSettings();
    } catch (e) {
      console.warn('Paramètres indisponibles :', e);
    }
    await loadUserName();
    if (!state.userName) {
      if (NvsMobile.estMobile()) showOnboarding();
      else showOnboardingKey();
      return;
    }
    const syncAuto = !!(state.cloud && state.cloud.logged_in && state.cloud.auto_sync);
    if (syncAuto) {
      cloudAutoSyncFaite = true;
      etapeCloudDemarrage('Chargement des projets…');
    }
    const projets = await loadProjects();
    if (syncAuto) synchroCloudDemarrage();
    if (!guideVu()) {
      if (projets.length > 0) marquerGuideVu();
      else showQuickstartGuide();
    }
    verifierMisesAJourAuDemarrage();
    try {
      const version = await invoke('consommer_apres_maj');
      if (version) {
        el('apres-maj-version').textContent = 'Version ' + version;
        el('dlg-apres-maj').showModal();
      }
    } catch (e) {
      console.warn('Écran après mise à jour :', e);
    }
    try {
      const paquet = await invoke('get_startup_package');
      if (paquet) promptPackageUpdate(paquet);
    } catch (e) {
      toast('Paquet .nvs refusé : ' + String(e), true);
    }
  } catch (e) {
    toast(String(e), true);
  }
}

document.addEventListener('DOMContentLoaded', boot);
