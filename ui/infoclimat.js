// Infoclimat: the point's bar and attribution, the fetch with its error banner, the history dialog.
'use strict';

let icHistoryUnlisten = null;

function sourceLabel(serie) {
  return libelleSource(serie);
}

function isUtcNative(serie) {
  return SOURCES_UTC.has(serie.source_type);
}

function renderAttribution(serie) {
  const s = state.infoclimat;
  let texte = s && s.attribution ? s.attribution : 'Données Infoclimat (www.infoclimat.fr)';
  if (serie && serie.data_license) texte += ' · licence : ' + serie.data_license;
  return h('p', { class: 'hint attribution-infoclimat', text: texte });
}

function renderInfoclimatBar(p) {
  const station = p.infoclimat_station_id && p.infoclimat_station_id.trim();
  if (!station) {
    return h('p', { class: 'hint barre-infoclimat', text: 'Aucune station Infoclimat rattachée. Renseignez son identifiant (par exemple STATIC0479) dans « Modifier » pour pouvoir récupérer ses données directement depuis l\'API.' });
  }
  const minutes = state.infoclimat ? state.infoclimat.refresh_min_minutes : null;
  const bouton = h('button', { type: 'button', id: 'btn-fetch-ic', class: 'btn btn-small', text: 'Récupérer les dernières données' });
  bouton.addEventListener('click', () => fetchInfoclimat(p, false));
  return h('div', { class: 'barre-infoclimat' },
    h('span', { class: 'chip', text: 'Infoclimat' }),
    h('span', { class: 'mono', text: station }),
    bouton,
    h('button', { type: 'button', class: 'btn btn-small', id: 'btn-ic-history', text: 'Récupération d\'anciennes données', onclick: () => openInfoclimatHistoryModal(p) }),
    h('span', { class: 'hint', text: minutes == null ? '' : 'Un appel au plus toutes les ' + minutes + ' min (modifiable dans Paramètres).' }));
}

// The values corrected by hand that the fetch left as they were.
function correctionsGardees(r) {
  const n = r.corrected_kept || 0;
  return n ? ' ' + n + ' valeur(s) corrigée(s) à la main conservée(s).' : '';
}

// `role` ("Primary" or "Backup") is the import window's choice; without one the back end keeps the series' role.
// Answers { ok: report }, { annule: true } when the user declined, or { erreur: text }. A failure is shown
// in the detail unless `auteurAffiche` is set: the caller then shows it where the user is looking.
async function fetchInfoclimat(p, force, role, auteurAffiche) {
  const bouton = el('btn-fetch-ic');
  if (bouton) {
    bouton.disabled = true;
    bouton.textContent = 'Appel en cours…';
  }
  try {
    const r = await avecConfirmationDeReimport((forceDoublon) => invoke('fetch_infoclimat', {
      payload: { point_id: p.id, station_id: p.infoclimat_station_id, force: !!force, force_duplicate: forceDoublon, ...(role ? { role } : {}) },
    }));
    if (!r) {
      toast('Récupération annulée : ces données sont déjà enregistrées sur ce point.');
      return { annule: true };
    }
    toast(r.inserted + ' nouvelle(s) mesure(s) sur « ' + r.point_name + ' » (' + r.unchanged + ' déjà connue(s), ' + r.updated +
      ' corrigée(s)) — ' + r.window_count + ' appel(s) du ' + r.requested_start + ' au ' + r.requested_end + '.' + correctionsGardees(r));
    await loadPoints();
    if (state.detailPointId === p.id) await renderDetail(p.id);
    return { ok: r };
  } catch (e) {
    const texte = String(e);
    if (!force && texte.includes('intervalle minimal')) {
      if ((await window.confirm(texte + '\n\nLancer quand même l\'appel maintenant ?')) === true) {
        return fetchInfoclimat(p, true, role, auteurAffiche);
      }
      return { annule: true };
    }
    if (!auteurAffiche) showFetchError(texte, p, role);
    return { erreur: texte };
  } finally {
    const b = el('btn-fetch-ic');
    if (b) {
      b.disabled = false;
      b.textContent = 'Récupérer les dernières données';
    }
  }
}

function relaiEnCause(texte) {
  return texte.toLowerCase().includes('ssh') || !!(state.sshRelay && state.sshRelay.enabled);
}

// The warning banner of a failed fetch; for a relay failure, a button that switches the relay off and
// calls `reessayer`.
function bandeauEchecRecuperation(titre, texte, reessayer) {
  const bandeau = h('div', { class: 'bandeau-alerte ic-fetch-error' },
    h('strong', { text: titre }),
    h('p', { style: 'white-space:pre-wrap', text: texte }));
  if (relaiEnCause(texte)) {
    bandeau.appendChild(h('button', {
      type: 'button', class: 'btn btn-small', text: 'Désactiver le relai SSH et réessayer en direct',
      onclick: unParRafale(async () => {
        try {
          await invoke('set_ssh_relay_enabled', { enabled: false });
        } catch (e) {
          toast('Le relai SSH n\'a pas pu être désactivé : ' + String(e), true);
          return;
        }
        toast('Relai SSH désactivé — nouvel essai en appel direct…');
        bandeau.remove();
        reessayer();
      }),
    }));
  }
  return bandeau;
}

function showFetchError(texte, p, role) {
  const corps = el('detail-body');
  const ancien = el('ic-fetch-error');
  if (ancien) ancien.remove();
  const bandeau = bandeauEchecRecuperation(relaiEnCause(texte) ? 'Échec de récupération (Relai SSH)' : 'Récupération impossible',
    texte, () => fetchInfoclimat(p, false, role));
  bandeau.id = 'ic-fetch-error';
  if (corps) corps.insertBefore(bandeau, corps.firstChild);
  toast('Récupération impossible — voir le détail dans la fiche.', true);
}

function jourUtc(d) {
  return d.toISOString().slice(0, 10);
}

function estimationHistorique(quota) {
  const debut = el('ic-history-start').value;
  const fin = el('ic-history-end').value;
  const erreur = el('ic-history-error');
  hideError(erreur);
  el('ic-history-warning').hidden = true;
  const tranches = el('ic-history-windows');
  const duree = el('ic-history-duration');
  const lancer = el('btn-ic-history-start');
  if (!debut || !fin) {
    tranches.textContent = '—';
    duree.textContent = '—';
    lancer.disabled = true;
    return;
  }
  if (debut > fin) {
    showError(erreur, 'La date de début doit être antérieure ou égale à la date de fin.');
    tranches.textContent = '—';
    duree.textContent = '—';
    lancer.disabled = true;
    return;
  }
  const minuit = (t) => { const [a, m, j] = t.split('-').map(Number); return new Date(a, m - 1, j).getTime(); };
  const jours = Math.round((minuit(fin) - minuit(debut)) / 86400000) + 1;
  const n = Math.ceil(jours / 7);
  tranches.textContent = n + ' tranche(s) de 7 jours (' + jours + ' jours au total)';
  const secondes = n * 1.01;
  duree.textContent = (secondes < 60 ? '~' + Math.ceil(secondes) + ' s'
    : '~' + Math.floor(secondes / 60) + ' min ' + String(Math.ceil(secondes % 60)).padStart(2, '0') + ' s') +
    ' (cadence : 1 requêtte / 1,01 s)';
  if (quota && quota.requests_today + n > quota.max_daily_requests) {
    el('ic-history-warning').textContent = 'Attention : cette opération (' + n + ' requêtes) risque de dépasser la limite recommandée de 5 000 requêtes / jour.';
    el('ic-history-warning').hidden = false;
  }
  lancer.disabled = false;
}

async function lireQuotaHistorique() {
  try {
    const q = await invoke('get_infoclimat_quota');
    el('ic-history-quota').textContent = q.requests_today + ' / ' + q.max_daily_requests + ' requêtes utilisées aujourd\'hui (' +
      q.date + ', fuseau ' + q.timezone_offset + ') · ' + avantRemiseQuota();
    return q;
  } catch (e) {
    el('ic-history-quota').textContent = 'Information de quota indisponible';
    return null;
  }
}

function arreterEcouteHistorique() {
  if (icHistoryUnlisten) {
    Promise.resolve(icHistoryUnlisten).then((stop) => { if (typeof stop === 'function') stop(); });
    icHistoryUnlisten = null;
  }
}

// `role`: the import window's choice, sent with the fetch; none from the detail.
async function openInfoclimatHistoryModal(p, role) {
  const dlg = el('dlg-infoclimat-history');
  const station = (p.infoclimat_station_id || '').trim();
  const corps = el('ic-history-body');
  clear(corps);
  const aujourdhui = jourUtc(new Date());
  const debutDefaut = jourUtc(new Date(Date.now() - 365 * 86400000));
  const champDebut = h('input', { type: 'date', id: 'ic-history-start', max: aujourdhui, value: debutDefaut });
  const champFin = h('input', { type: 'date', id: 'ic-history-end', max: aujourdhui, value: aujourdhui });
  corps.append(
    h('p', { text: 'Station Infoclimat : ' + station + '. L\'API Open Data d\'Infoclimat est interrogée par tranches de 7 jours, avec un délai de sécurité de 1,01 s entre chaque requête pour respecter strictement les règles d\'usage de l\'API.' }),
    h('div', { class: 'form-grid' },
      h('label', { class: 'field' }, h('span', { text: 'Du' }), champDebut),
      h('label', { class: 'field' }, h('span', { text: 'Au' }), champFin)),
    h('p', { class: 'hint', id: 'ic-history-quota', text: '' }),
    h('p', { id: 'ic-history-windows', text: '—' }),
    h('p', { class: 'hint', id: 'ic-history-duration', text: '—' }),
    h('p', { class: 'form-error', id: 'ic-history-warning', hidden: true }),
    h('div', { id: 'ic-history-progress', hidden: true },
      h('progress', { id: 'ic-history-bar', max: 100, value: 0 }),
      h('span', { id: 'ic-history-percent', text: '0%' }),
      h('p', { id: 'ic-history-label', text: '' }),
      h('p', { class: 'hint', id: 'ic-history-detail', text: '' })));
  el('ic-history-title').textContent = 'Récupération d\'anciennes données — ' + p.name;
  hideError(el('ic-history-error'));
  const lancer = el('btn-ic-history-start');
  lancer.disabled = false;
  lancer.textContent = 'C\'est parti !';
  for (const b of dlg.querySelectorAll('[data-close]')) b.disabled = false;
  let quota = null;
  champDebut.addEventListener('change', () => estimationHistorique(quota));
  champFin.addEventListener('change', () => estimationHistorique(quota));
  lancer.onclick = () => lancerHistorique(p, station, role, () => quota, (q) => { quota = q; });
  dlg.onclose = arreterEcouteHistorique;
  if (!dlg.open) dlg.showModal();
  estimationHistorique(null);
  quota = await lireQuotaHistorique();
  estimationHistorique(quota);
}

async function lancerHistorique(p, station, role, quota, majQuota) {
  const dlg = el('dlg-infoclimat-history');
  const lancer = el('btn-ic-history-start');
  const champs = [el('ic-history-start'), el('ic-history-end'), lancer, ...dlg.querySelectorAll('[data-close]')];
  for (const c of champs) c.disabled = true;
  lancer.textContent = 'Récupération en cours…';
  hideError(el('ic-history-error'));
  el('ic-history-progress').hidden = false;
  el('ic-history-bar').value = 0;
  el('ic-history-percent').textContent = '0%';
  el('ic-history-label').textContent = 'Démarrage de la récupération…';
  el('ic-history-detail').textContent = 'Préparation des tranches de 7 jours…';
  arreterEcouteHistorique();
  icHistoryUnlisten = ecouter('infoclimat-fetch-progress', (evt) => {
    const e = evt && evt.payload;
    if (!e || e.station_id !== station) return;
    const pct = Math.round((e.current / e.total) * 100);
    el('ic-history-bar').value = pct;
    el('ic-history-percent').textContent = pct + '%';
    el('ic-history-label').textContent = 'Tranche ' + e.current + ' / ' + e.total + ' en cours…';
    el('ic-history-detail').textContent = 'Période interrogée : du ' + e.start + ' au ' + e.end;
  });
  try {
    const r = await avecConfirmationDeReimport((forceDoublon) => invoke('fetch_infoclimat', {
      payload: {
        point_id: p.id, station_id: station, start_date: el('ic-history-start').value, end_date: el('ic-history-end').value,
        force: true, force_duplicate: forceDoublon, ...(role ? { role } : {}),
      },
    }));
    if (!r) {
      el('ic-history-label').textContent = 'Récupération annulée';
      el('ic-history-detail').textContent = 'Ces données sont déjà enregistrées sur ce point.';
      toast('Récupération annulée : données déjà enregistrées.');
    } else {
      el('ic-history-bar').value = 100;
      el('ic-history-percent').textContent = '100%';
      texteAvecIcone(el('ic-history-label'), 'ok', 'Récupération terminée');
      el('ic-history-detail').textContent = r.inserted + ' nouvelle(s) mesure(s) (' + r.unchanged + ' déjà connues, ' + r.updated +
        ' mises à jour) — ' + r.window_count + ' tranche(s) du ' + r.requested_start + ' au ' + r.requested_end + '.' + correctionsGardees(r);
      toast(r.inserted + ' nouvelle(s) mesure(s) ajoutée(s) sur « ' + r.point_name + ' » !' + correctionsGardees(r));
      majQuota(await lireQuotaHistorique());
      await loadPoints();
      if (state.detailPointId === p.id && el('dlg-detail').open) await renderDetail(p.id);
    }
  } catch (e) {
    showError(el('ic-history-error'), String(e));
    texteAvecIcone(el('ic-history-label'), 'croix', 'Échec de la récupération');
    el('ic-history-detail').textContent = 'Une erreur est survenue lors de l\'appel à l\'API.';
    toast('Échec de la récupération historique : ' + String(e), true);
  } finally {
    arreterEcouteHistorique();
    for (const c of champs) c.disabled = false;
    lancer.textContent = 'Relancer un import';
    void quota;
  }
}

async function onFetchData(pointId) {
  await openDetail(pointId);
  const p = state.points.find((x) => x.id === pointId);
  if (!p || !p.infoclimat_station_id) {
    toast('Aucune source de récupération directe : station Infoclimat non rattachée.', true);
  }
}

/* ---------------------------------------------- import dialog tabs */

function remplirStationInfoclimat() {
  const p = state.points.find((x) => x.id === el('import-point').value);
  el('ic-station').value = p && p.infoclimat_station_id ? p.infoclimat_station_id : '';
}

function commandeInfoclimat() {
  const station = el('ic-station').value.trim();
  return (force) => invoke('import_infoclimat', { payload: {
    point_id: el('import-point').value,
    content: contenuImport(),
    file_name: importState.nomFichier,
    role: el('import-role').value,
    station_id: station || null,
    label: null,
    append_to_existing: el('ic-append').checked,
    force_duplicate: !!force,
  } });
}

async function analyzeInfoclimat() {
  const boite = el('ic-analysis');
  const erreur = el('import-error');
  hideError(erreur);
  boite.hidden = true;
  let a;
  try {
    const station = el('ic-station').value.trim();
    a = await avecPhase('analyse', phraseAnalyse(), () => invoke('analyze_infoclimat', { content: contenuImport(), station_id: station || null }));
  } catch (e) {
    showError(erreur, String(e));
    return;
  }
  clear(boite);
  const s = a.station;
  boite.appendChild(ligneInfo('Station', a.station_id + (s && s.name ? ' — ' + s.name : '')));
  if (a.available_stations.length > 1) boite.appendChild(ligneInfo('Stations dans le fichier', a.available_stations.join(', ')));
  boite.append(
    ligneInfo('Mesures lisibles', fmtNumber(a.measurement_count)),
    ligneInfo('Lignes écartées', fmtNumber(a.warning_count)),
    ligneInfo('Instants en double (ignorés)', fmtNumber(a.duplicate_count)),
    ligneInfo('Période (UTC)', fmtUtc(a.period_start_utc) + ' → ' + fmtUtc(a.period_end_utc)),
    ligneInfo('Cadence déduite', a.sample_interval_seconds == null ? '—' : fmtDuration(a.sample_interval_seconds)),
    ligneInfo('Position / altitude', s && s.latitude != null && s.longitude != null
      ? s.latitude + ', ' + s.longitude + (s.elevation_m != null ? ' · ' + fmtNumber(s.elevation_m) + ' m' : '') : '—'),
    ligneInfo('Signal radio (RSSI)', fmtNumber(a.with_rssi) + ' mesure(s) renseignée(s)'),
    ligneInfo('Batterie (valeur brute)', fmtNumber(a.with_battery) + ' mesure(s) renseignée(s)'));
  if (a.unreadable_complements > 0) boite.appendChild(ligneInfo('Champs « complements » illisibles', fmtNumber(a.unreadable_complements)));
  boite.appendChild(ligneInfo('Licence annoncée', a.data_license || 'non précisée'));
  boite.appendChild(h('p', { class: 'hint', text: 'Premières mesures interprétées :' }));
  const liste = h('ul', { class: 'echantillon' });
  for (const r of a.sample) {
    let t = fmtUtc(r.timestamp_utc) + ' · ' + fmtTemp(r.temperature_celsius);
    if (r.humidity_percent != null) t += ' · ' + fmtNumber(r.humidity_percent) + ' %';
    if (r.rssi_dbm != null) t += ' · ' + fmtNumber(r.rssi_dbm) + ' dBm';
    if (r.battery != null) t += ' · batt. ' + fmtNumber(r.battery) + ' (unité indéterminée)';
    liste.appendChild(h('li', { class: 'mono', text: t }));
  }
  boite.appendChild(liste);
  boite.appendChild(h('p', { class: 'hint', text: a.attribution }));
  if (a.warnings.length) {
    const avert = h('ul', { class: 'avertissements' });
    for (const w of a.warnings) avert.appendChild(h('li', { text: 'Ligne ' + w.line_number + ' : ' + w.reason + ' — ' + w.raw_line }));
    boite.append(h('p', { class: 'hint', text: fmtNumber(a.warning_count) + ' ligne(s) écartée(s)' }), avert);
  }
  boite.hidden = false;
}

function remplirStations() {
  const zone = el('ic-stations-liste');
  clear(zone);
  clear(el('ic-stations-echecs'));
  const points = (state.points || []).filter((p) => p.infoclimat_station_id && p.infoclimat_station_id.trim());
  if (!points.length) {
    zone.appendChild(h('p', { class: 'hint', text: 'Aucun point n\'est rattaché à une station Infoclimat. Renseignez la station dans la fiche du point.' }));
    el('ic-stations-cout').textContent = '';
    return;
  }
  const choisis = new Set(state.selectedIds || []);
  if (state.detailPointId && el('dlg-detail').open) choisis.add(state.detailPointId);
  for (const p of points) {
    const boite = h('input', { type: 'checkbox', value: p.id, checked: choisis.size === 0 || choisis.has(p.id) });
    boite.addEventListener('change', majCoutStations);
    zone.appendChild(h('label', { class: 'check' }, boite, ' ' + p.name + ' (' + p.infoclimat_station_id + ')'));
  }
  majCoutStations();
}

function stationsCochees() {
  return Array.from(document.querySelectorAll('#ic-stations-liste input[type="checkbox"]:checked'))
    .map((b) => state.points.find((p) => p.id === b.value)).filter(Boolean);
}

function periodeChoisie() {
  const r = document.querySelector('input[name="station-quoi"]:checked');
  return r && r.value === 'periode';
}

function majCoutStations() {
  if (!document.querySelector('#ic-stations-liste input')) return;
  el('ic-stations-cout').textContent = periodeChoisie()
    ? 'Une période passée se récupère station par station : cochez-en une seule.'
    : 'Coût : ' + stationsCochees().length + ' requête(s) Infoclimat.';
}

async function recupererStations() {
  const erreur = el('import-error');
  hideError(erreur);
  const points = stationsCochees();
  if (!points.length) { showError(erreur, 'Cochez au moins une station.'); return; }
  const role = el('import-role').value;
  if (periodeChoisie()) {
    if (points.length > 1) { showError(erreur, 'Une période passée se récupère station par station : cochez-en une seule.'); return; }
    el('dlg-import').close();
    openInfoclimatHistoryModal(points[0], role);
    return;
  }
  await recupererPoints(points, role);
}

// The latest data of each point in turn; the dialog closes on success only. Failures are listed in the
// tab, each with the server's reason, or in an error toast when the dialog was closed meanwhile.
async function recupererPoints(points, role) {
  const ouverture = importState.ouverture;
  const cetteFenetre = () => el('dlg-import').open && ouverture === importState.ouverture;
  const btn = el('btn-import-submit');
  btn.disabled = true;
  const ligne = el('import-en-cours');
  const echecs = [];
  let reussies = 0;
  let laissees = 0;
  clear(el('ic-stations-echecs'));
  try {
    for (const [i, p] of points.entries()) {
      importState.enCours = 'récupération ' + (i + 1) + ' / ' + points.length + ' : ' + p.name;
      el('import-fond-label').textContent = importState.enCours;
      if (cetteFenetre()) {
        ligne.textContent = 'Récupération ' + (i + 1) + ' / ' + points.length + ' : ' + p.name + '…';
        ligne.hidden = false;
      } else {
        popoverMontrer('import-fond', true);
      }
      const issue = await fetchInfoclimat(p, false, role, true);
      if (issue.ok) reussies += 1;
      else if (issue.annule) laissees += 1;
      else echecs.push({ p, texte: issue.erreur });
    }
  } finally {
    importState.enCours = null;
    popoverMontrer('import-fond', false);
    ligne.hidden = true;
    btn.disabled = false;
  }
  const laisseesTexte = laissees ? ' ' + laissees + ' station(s) laissée(s) de côté à votre demande.' : '';
  if (!echecs.length) {
    if (cetteFenetre()) el('dlg-import').close();
    toast(reussies ? 'Récupération terminée pour ' + reussies + ' station(s).' + laisseesTexte
      : 'Aucune station récupérée :' + laisseesTexte);
    return;
  }
  const noms = echecs.map((x) => '« ' + x.p.name + ' »').join(', ');
  const bilan = 'Récupération impossible pour ' + echecs.length + ' station(s) sur ' + points.length + ' : ' + noms + '.' +
    (reussies ? ' Les ' + reussies + ' autre(s) sont à jour.' : '') + laisseesTexte;
  if (!cetteFenetre()) {
    toast(bilan + ' ' + echecs.map((x) => x.p.name + ' : ' + x.texte).join(' — '), true);
    return;
  }
  showError(el('import-error'), bilan);
  const zone = el('ic-stations-echecs');
  for (const x of echecs) {
    zone.appendChild(bandeauEchecRecuperation('« ' + x.p.name + ' » (' + x.p.infoclimat_station_id + ') : récupération impossible',
      x.texte, () => recupererPoints([x.p], role)));
  }
  toast(bilan, true);
}

function saveInfoclimatKeyFromSettings() {
  return enregistrerCle('setting-infoclimat-key-input', saveInfoclimatKey, 'Clé Infoclimat enregistrée.');
}
