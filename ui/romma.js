// ROMMA: the settings group, the live refresh and its timer, the detail's bar and attribution, the archive tab.
'use strict';

let rommaEnCours = false;
let rommaMinuteur = null;
let rommaErreurSignalee = false;

function rommaActif() {
  return !!(state.romma && state.romma.key && state.romma.key.configured);
}

function rommaAccueil() {
  return state.romma && state.romma.key_signup_url ? state.romma.key_signup_url : 'https://www.romma.fr/';
}

function rommaDomaine() {
  try { return new URL(rommaAccueil()).host; } catch (e) { return 'www.romma.fr'; }
}

function renderRommaSettings() {
  const r = state.romma;
  const actif = rommaActif();
  if (r) renderKeyStatus(el('setting-romma-key'), r.key, r.key_file);
  el('setting-romma-key-link').textContent = rommaDomaine();
  el('setting-romma-auto').checked = !!(r && r.auto_refresh);
  el('setting-romma-auto').disabled = !actif;
  el('btn-romma-refresh').disabled = !actif || rommaEnCours;
  const minutes = r ? r.interval_minutes : 10;
  el('setting-romma-last').textContent = r && r.last_call_utc
    ? 'Dernier appel à ROMMA : ' + fmtLocal(r.last_call_utc) + '. Un appel au plus toutes les ' + minutes + ' min.'
    : 'Aucun appel à ROMMA pour l\'instant. Un appel au plus toutes les ' + minutes + ' min.';
}

async function saveRommaKey(cle) {
  state.romma = await invoke('set_romma_key', { key: cle });
  renderRommaSettings();
  planifierRommaAuto();
}

function saveRommaKeyFromSettings() {
  return enregistrerCle('setting-romma-key-input', saveRommaKey, 'Clé ROMMA enregistrée.');
}

async function toggleRommaAuto() {
  const err = el('setting-error');
  cacherErreurPres(el('setting-romma-auto'), err);
  try {
    state.romma = await invoke('set_romma_live_auto', { enabled: el('setting-romma-auto').checked });
    renderRommaSettings();
    planifierRommaAuto();
  } catch (e) {
    erreurPres(el('setting-romma-auto'), String(e), err);
  }
}

function openRommaSite() {
  return openExternal(rommaAccueil());
}

function rommaStationUrl(id) {
  const t = String(id || '').trim();
  if (!state.romma || !/^[0-9]{1,9}$/.test(t)) return null;
  return state.romma.station_page_prefix + t;
}

function estSerieRommaDirect(s) {
  return s.source_type === 'RommaImport' && !!state.romma && s.raw_file_reference === state.romma.live_reference;
}

function texteRafraichissement(rep) {
  const rattachees = rep.stations.filter((s) => s.points.length > 0).length;
  let texte;
  if (!rep.stations.length) texte = 'ROMMA : la clé ne donne accès à aucune station.';
  else if (!rattachees) {
    texte = 'ROMMA : ' + rep.stations.length + ' station(s) disponible(s), aucune rattachée à un point ' +
      '(renseignez son identifiant ROMMA dans « Modifier » le point).';
  } else {
    texte = 'ROMMA : ' + rep.inserted + ' mesure(s) ajoutée(s), ' + rep.already_present + ' déjà présente(s)' +
      (rep.ignored ? ', ' + rep.ignored + ' ignorée(s)' : '') + ' — ' + rattachees + ' station(s) rattachée(s).';
  }
  if (rep.from_cache) texte += ' Réponse précédente réutilisée (un appel au plus toutes les 10 min).';
  return texte;
}

async function rommaRefresh(manuel) {
  if (!rommaActif() || rommaEnCours) return;
  rommaEnCours = true;
  el('btn-romma-refresh').disabled = true;
  try {
    const rep = await invoke('romma_live_refresh');
    rommaErreurSignalee = false;
    if (manuel) toast(texteRafraichissement(rep));
    for (const w of rep.warnings || []) console.warn('ROMMA :', w);
    if (rep.inserted > 0) {
      if (state.project) await loadPoints().catch(() => {});
      if (state.detailPointId && el('dlg-detail').open) await renderDetail(state.detailPointId);
    }
  } catch (e) {
    if (manuel || !rommaErreurSignalee) toast(String(e), true);
    if (!manuel) rommaErreurSignalee = true;
  } finally {
    // A failed call is recorded too: the last-call line follows the back end either way.
    state.romma = await invoke('romma_settings').catch(() => state.romma);
    rommaEnCours = false;
    renderRommaSettings();
    if (rommaActif()) el('btn-romma-refresh').disabled = false;
  }
}

function planifierRommaAuto() {
  const r = state.romma;
  const voulu = rommaActif() && !!r.auto_refresh;
  if (voulu && rommaMinuteur) return;
  if (rommaMinuteur) {
    clearInterval(rommaMinuteur);
    rommaMinuteur = null;
  }
  if (!voulu) return;
  rommaMinuteur = setInterval(() => rommaRefresh(false), ((Number(r.interval_minutes) || 10) * 60 + 20) * 1000);
  rommaRefresh(false);
}

// The ROMMA bar of a point's detail; null when ROMMA is off or the point has no ROMMA id.
function renderRommaBar(p, series) {
  const id = String(p.romma_station_id || '').trim();
  if (!rommaActif() || !id) return null;
  const direct = series.find((s) => estSerieRommaDirect(s) && String(s.station_id || '').trim() === id);
  const url = rommaStationUrl(id);
  return h('div', { class: 'barre-reseau barre-romma' },
    h('span', { class: 'chip', text: 'ROMMA' }),
    h('span', { class: 'mono', text: id }),
    h('span', { class: 'hint', text: direct && direct.last_api_fetch_at
      ? 'Dernière mise à jour : ' + fmtLocal(direct.last_api_fetch_at) : 'Pas encore de mesure en direct' }),
    h('button', { type: 'button', class: 'btn btn-small', text: 'Récupérer maintenant', onclick: () => rommaRefresh(true) }),
    url
      ? h('button', { type: 'button', class: 'btn-link', text: 'Page de la station sur ' + rommaDomaine(), onclick: () => openExternal(url) })
      : h('span', { class: 'hint', text: 'Identifiant non numérique : la récupération en direct attend l\'id_station ROMMA (ex. 133).' }));
}

function renderAttributionRomma(s) {
  const url = rommaStationUrl(s.station_id);
  return h('p', { class: 'hint attribution' },
    (state.romma && state.romma.attribution) || 'Source : ROMMA',
    url ? ' · ' : null,
    url ? h('button', { type: 'button', class: 'btn-link', text: 'page de la station', onclick: () => openExternal(url) }) : null);
}

function fmtPart(n, total) {
  return fmtNumber(n) + ' (' + Math.round((100 * n) / Math.max(total, 1)) + ' %)';
}

function ligneEchantillon(r) {
  let t = fmtUtc(r.timestamp_utc) + ' · ' + fmtTemp(r.temperature_celsius);
  if (r.humidity_percent != null) t += ' · ' + fmtNumber(r.humidity_percent) + ' %';
  if (r.pressure_hpa != null) t += ' · ' + fmtNumber(r.pressure_hpa) + ' hPa';
  if (r.wind_avg_kmh != null) t += ' · vent ' + fmtNumber(r.wind_avg_kmh) + ' km/h';
  if (r.wind_direction_degrees != null) t += ' (' + fmtNumber(r.wind_direction_degrees) + '°)';
  if (r.rain_mm != null) t += ' · ' + fmtDec(r.rain_mm) + ' mm';
  if (r.solar_radiation != null) t += ' · ' + fmtNumber(r.solar_radiation) + ' W/m²';
  return t;
}

async function analyzeRomma() {
  const boite = el('romma-analysis');
  const erreur = el('import-error');
  hideError(erreur);
  boite.hidden = true;
  let a;
  try {
    a = await avecPhase('analyse', phraseAnalyse(), () => invoke('analyze_romma', { content: contenuImport() }));
  } catch (e) {
    showError(erreur, String(e));
    return;
  }
  clear(boite);
  const n = a.measurement_count;
  const c = a.field_counts;
  boite.append(
    ligneInfo('Lignes de données', fmtNumber(a.total_data_lines)),
    ligneInfo('Mesures exploitables', fmtNumber(n)),
    ligneInfo('Lignes écartées', fmtNumber(a.skipped_count) +
      (a.skipped_count > 0 ? ' (sans température : une mesure ne peut pas s\'en passer)' : '')),
    ligneInfo('Instants en double (ignorés)', fmtNumber(a.duplicate_count)),
    ligneInfo('Période (UTC)', fmtUtc(a.period_start_utc) + ' → ' + fmtUtc(a.period_end_utc)),
    ligneInfo('Cadence déduite', a.sample_interval_seconds == null ? '—' : fmtDuration(a.sample_interval_seconds)),
    ligneInfo('Colonnes', a.columns.map((x) => x.trim()).join(' · ')),
    ligneInfo('Unités lues dans le fichier', a.units.length ? a.units.map((u) => u[0] + ' : ' + u[1]).join(' · ') : 'aucune ligne d\'unités'),
    ligneInfo('Horodatage', 'colonne « timestamp » (epoch Unix, UTC) — aucune correction appliquée'),
    ligneInfo('Couverture des capteurs', 'humidité ' + fmtPart(c.humidity, n) + ' · pression ' + fmtPart(c.pressure, n) +
      ' · vent ' + fmtPart(c.wind_avg, n) + ' · rafale ' + fmtPart(c.wind_gust, n) + ' · direction ' + fmtPart(c.wind_direction, n) +
      ' · pluie ' + fmtPart(c.rain, n) + ' · rayonnement ' + fmtPart(c.solar, n)));
  if (a.solar_from_max) {
    boite.appendChild(h('p', { class: 'hint', text: 'La colonne « RadSolaire » est vide sur tout le fichier : c\'est « RadSolaireMax » qui ' +
      'alimente le rayonnement. Ce n\'est pas la même grandeur (un maximum sur l\'intervalle, pas une moyenne) — à garder en tête si ' +
      'vous exploitez ce champ plus tard.' }));
  }
  const echantillon = h('ul', { class: 'echantillon' });
  for (const r of a.sample) echantillon.appendChild(h('li', { class: 'mono', text: ligneEchantillon(r) }));
  boite.appendChild(echantillon);
  if (a.warnings.length) {
    const liste = h('ul', { class: 'avertissements' });
    for (const w of a.warnings) liste.appendChild(h('li', { text: 'Ligne ' + w.line_number + ' : ' + w.reason + ' — ' + w.raw_line }));
    boite.append(h('p', { class: 'hint', text: fmtNumber(a.skipped_count) + ' ligne(s) écartée(s)' +
      (a.warnings.length < a.skipped_count ? ' (les ' + a.warnings.length + ' premières ci-dessous)' : '') }), liste);
  }
  boite.hidden = false;
}

function commandeRomma() {
  const station = el('romma-station').value.trim();
  return (force) => invoke('import_romma', { payload: {
    point_id: el('import-point').value,
    content: contenuImport(),
    file_name: importState.nomFichier,
    role: el('import-role').value,
    station_id: station || null,
    label: null,
    force_duplicate: !!force,
  } });
}

// The station field follows the chosen point.
function remplirStationRomma() {
  const p = state.points.find((x) => x.id === el('import-point').value);
  el('romma-station').value = p && p.romma_station_id ? p.romma_station_id : '';
}
