// Import window, tab "USB direct (RC-5)": search a logger, read it, show the analysis, import the reading.
'use strict';

const rc5Import = { readingId: null, port: null, analyse: null, alerteDerive: null };

function oublierLectureRc5() {
  rc5Import.readingId = null;
  rc5Import.port = null;
  rc5Import.analyse = null;
  rc5Import.alerteDerive = null;
  const zone = el('import-rc5-result');
  if (zone) clear(zone);
  const statut = el('import-rc5-status');
  if (statut) statut.textContent = '';
}

function cadenceRc5(s) {
  if (s === null || s === undefined) return '—';
  const hh = Math.floor(s / 3600), mm = Math.floor((s % 3600) / 60), ss = s % 60;
  const parts = [];
  if (hh) parts.push(hh + ' h');
  if (mm) parts.push(mm + ' min');
  if (ss || !parts.length) parts.push(ss + ' s');
  return parts.join(' ');
}

async function rechercherLoggerImport() {
  const statut = el('import-rc5-status');
  hideError(el('import-error'));
  statut.textContent = 'Recherche en cours…';
  try {
    await invoke('rescan_rc5');
    const id = await invoke('identify_rc5', { port_name: null });
    rc5Import.port = id.port_name;
    statut.textContent = id.model_label + ' trouvé sur ' + id.port_name + ' — n° ' + (id.logger_serial || 'inconnu') + ', ' +
      fmtNumber(id.rec_count) + ' mesure(s) en mémoire, ' + id.work_status_label + ', cadence ' + cadenceRc5(id.sample_interval_seconds) + '.';
  } catch (e) {
    statut.textContent = '';
    showError(el('import-error'), String(e));
  }
}

// Drift = the logger's offset to UTC minus the chosen zone; taken over only up to an hour.
function proposerDeriveRc5() {
  const a = rc5Import.analyse;
  const zone = el('import-rc5-drift');
  if (!a || !zone) return;
  clear(zone);
  rc5Import.alerteDerive = null;
  const off = a.clock_offset_vs_utc_seconds;
  if (off === null || off === undefined) {
    zone.append(h('p', { class: 'hint', text: 'Horloge du logger illisible : aucune dérive proposée.' }));
    return;
  }
  const d = off - (Number(el('import-zone').value) || 0);
  const ok = NvsRc5Panel.deriveAdoptable(d);
  if (ok.ok) {
    el('import-drift').value = String(d);
    zone.append(h('p', { class: 'hint', text: 'Dérive proposée : ' + signe(d) + ' s (écart mesuré entre l\'horloge du logger et l\'heure attendue).' }));
  } else {
    el('import-drift').value = '0';
    rc5Import.alerteDerive = ok.message;
    zone.append(h('p', { class: 'rc5-bandeau', text: ok.message }));
  }
  majAideHorloge();
}

async function lireLoggerImport() {
  const ouverture = importState.ouverture;
  const statut = el('import-rc5-status');
  const zone = el('import-rc5-result');
  hideError(el('import-error'));
  clear(zone);
  rc5Import.readingId = null;
  statut.textContent = 'Lecture du logger… (une dizaine de secondes pour une mémoire pleine)';
  try {
    const a = await invoke('read_rc5', { port_name: rc5Import.port });
    if (ouverture !== importState.ouverture) return;
    rc5Import.readingId = a.reading_id;
    rc5Import.port = a.port_name;
    rc5Import.analyse = a;
    const t = h('tbody');
    const temp = (v) => (v === null || v === undefined ? '—' : fmtDec(v, 1) + ' °C');
    t.append(
      ligneInfo('Voie', 'lecture USB directe sur ' + a.port_name + ', sans le logiciel du fabricant'),
      ligneInfo('Modèle', a.model_label),
      ligneInfo('N° de série lu', a.logger_serial || 'non transmis'),
      ligneInfo('Description', a.user_info || '—'),
      ligneInfo('État du logger', a.work_status_label),
      ligneInfo('Mesures lues', fmtNumber(a.measurement_count)),
      ligneInfo('Période brute (non corrigée)', fmtBrut(a.raw_period_start) + ' → ' + fmtBrut(a.raw_period_end)),
      ligneInfo('Cadence annoncée', cadenceRc5(a.sample_interval_seconds)),
      ligneInfo('Horloge du logger', a.device_clock ? fmtBrut(a.device_clock) : 'illisible'),
      ligneInfo('Seuils d\'alarme configurés', temp(a.lower_limit_celsius) + ' → ' + temp(a.upper_limit_celsius)),
      ligneInfo('Correction interne de l\'appareil', a.temperature_calibration ? temp(a.temperature_calibration) + ' (déjà incluse dans les valeurs)' : 'aucune'),
      ligneInfo('Ordre des dates', 'sans objet — les instants sont calculés à partir du départ et de la cadence'));
    zone.append(h('table', { class: 'table table-info' }, t));
    if (a.logger_serial) {
      zone.append(h('p', { class: 'hint', text: 'Le protocole ne transmet que 10 caractères du numéro : un numéro plus long, lu sur l\'étiquette du logger et saisi dans le champ « N° de série du logger », prévaut.' }));
    }
    zone.append(h('div', { id: 'import-rc5-drift' }));
    if (Array.isArray(a.sample) && a.sample.length) {
      zone.append(h('ul', { class: 'mono' }, a.sample.map((m, i) => h('li', { text: 'n° ' + (m.source_line || i + 1) + ' · ' + fmtBrut(m.raw_timestamp) + ' · ' + temp(m.temperature_celsius) }))));
    }
    for (const w of a.read_warnings || []) zone.append(h('p', { class: 'rc5-bandeau', text: NvsRc5Panel.texteAvertissement(w) }));
    const sauts = listeSauts(a.anomalies, a.anomaly_count, texteSeuilsSauts(a.jump_thresholds));
    if (sauts) zone.append(sauts);
    proposerDeriveRc5();
    statut.textContent = fmtNumber(a.measurement_count) + ' mesure(s) lues. Vérifiez, puis importez.';
  } catch (e) {
    if (ouverture !== importState.ouverture) return;
    rc5Import.readingId = null;
    statut.textContent = '';
    showError(el('import-error'), String(e));
  }
}

function commandeRc5() {
  return (force) => invoke('import_rc5', {
    payload: Object.assign(importCommon(force), { content: '', file_name: null, reading_id: rc5Import.readingId, port_name: rc5Import.port }),
  });
}

function wireImportRc5() {
  el('btn-import-rc5-search').addEventListener('click', rechercherLoggerImport);
  el('btn-import-rc5-read').addEventListener('click', lireLoggerImport);
  el('import-zone').addEventListener('change', () => { if (importState.onglet === 'rc5') proposerDeriveRc5(); });
}
