// Detail sheet of a point and its series cards.
'use strict';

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
  corps.appendChild(renderInfoclimatBar(p));
  const barreRomma = renderRommaBar(p, series);
  if (barreRomma) corps.appendChild(barreRomma);
  if (!series.length) {
    corps.appendChild(h('p', { class: 'empty', text: 'Aucune série sur ce point. Utilisez « Importer un fichier logger ».' }));
    return;
  }
  for (const s of series) corps.appendChild(carteSerie(p, s));
}

// The chip of a series' dates: UTC at the source, written year first (no day/month order), or the order read.
function pastilleDates(s, utc) {
  if (utc) return h('span', { class: 'chip', text: 'Dates : UTC d\'origine' });
  if (s.dates_unambiguous) {
    return h('span', { class: 'chip', text: 'Dates : non ambiguës',
      title: 'Dates écrites année en premier (ou données par le logger) : l\'ordre jour/mois n\'y est pas en question.' });
  }
  return h('span', { class: 'chip', text: s.date_order === 'MonthFirst' ? 'Dates : mm/jj' : 'Dates : jj/mm' });
}

function carteSerie(p, s) {
  const utc = SOURCES_UTC.has(s.source_type);
  // Neither the confirmation banner nor the swap where the day/month order was never in question.
  const sansOrdre = utc || !!s.dates_unambiguous;
  const carte = h('section', { class: 'serie', 'data-series-id': s.id });
  const ligne = h('div', { class: 'serie-tete' },
    h('span', { class: 'chip' + (s.role === 'Primary' ? ' chip-principal' : ''), text: s.role === 'Primary' ? 'Principal' : 'Secours' }),
    h('strong', { text: libelleSource(s) }),
    h('span', { text: s.logger_serial ? 'Logger ' + s.logger_serial : 'Logger sans numéro de série' }),
    h('span', { class: 'hint', text: '· ' + fmtNumber(s.measurement_count) + ' mesures · importé le ' + fmtLocal(s.imported_at) }),
    s.raw_file_reference ? h('span', { class: 'hint mono', text: s.raw_file_reference }) : null,
    h('span', { class: 'hint', text: '· décalage horloge ' + signe(s.clock_offset_seconds) + ' s' }),
    pastilleDates(s, utc),
    s.station_id ? h('span', { class: 'hint', text: 'Station ' + s.station_id }) : null);
  carte.appendChild(ligne);
  if (estSerieRommaDirect(s)) carte.appendChild(renderAttributionRomma(s));
  if (s.source_type === 'InfoclimatApi') carte.appendChild(renderAttribution(s));
  if (s.date_format_uncertain && !sansOrdre) {
    const autre = s.date_order === 'MonthFirst' ? 'jj/mm' : 'mm/jj';
    const lu = s.date_order === 'MonthFirst' ? 'mm/jj' : 'jj/mm';
    carte.appendChild(h('div', { class: 'bandeau-alerte' },
      h('strong', { text: 'Format de date à confirmer' }),
      h('p', { text: 'Aucune date du fichier ne permettait de trancher entre jour en premier et mois en premier : les dates ont été lues en ' + lu + '.' }),
      h('div', { class: 'unit-actions' },
        h('button', { type: 'button', class: 'btn btn-small', text: 'Confirmer ' + lu, onclick: (e) => resoudreOrdreUneFois(e, p, s, false) }),
        h('button', { type: 'button', class: 'btn btn-small', text: 'Corriger en ' + autre, onclick: (e) => resoudreOrdreUneFois(e, p, s, true) }))));
  }
  const stats = h('div', { class: 'serie-stats' }, h('p', { class: 'hint', text: 'Statistiques…' }));
  carte.appendChild(stats);
  chargerStatsSerie(s.id, stats);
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
    sansOrdre || s.date_format_uncertain ? null : h('button', { type: 'button', class: 'btn btn-small', text: 'Inverser jour/mois', onclick: (e) => resoudreOrdreUneFois(e, p, s, true) }),
    h('button', { type: 'button', class: 'btn btn-small btn-danger-ghost', text: 'Supprimer la série', onclick: (e) => supprimerSerieUneFois(e, p, s) }));
  carte.appendChild(actions);
  carte.appendChild(donnees);
  if (seriesOuvertes.has(s.id)) basculer();
  return carte;
}

// Fills a series card's statistics; called again after a correction.
function chargerStatsSerie(serieId, stats) {
  return invoke('series_stats', { series_id: serieId }).then((st) => {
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
}

function rafraichirStatsSerie(serieId) {
  const stats = document.querySelector('.serie[data-series-id="' + CSS.escape(serieId) + '"] .serie-stats');
  return stats ? chargerStatsSerie(serieId, stats) : Promise.resolve();
}

// One change of a series at a time: a double click never swaps the dates twice nor asks twice.
const resoudreOrdreUneFois = unParRafale((e, p, s, inverser) => resoudreOrdre(p, s, inverser));
const supprimerSerieUneFois = unParRafale((e, p, s) => supprimerSerie(p, s));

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

let serieARecalibrer = null;

function recalibrer(p, s) {
  serieARecalibrer = s;
  el('recalibrer-text').textContent = libelleSource(s) + ' de « ' + p.name + ' » : décalage en secondes à ajouter à l\'heure brute du logger.';
  el('recalibrer-offset').value = String(s.clock_offset_seconds);
  hideError(el('recalibrer-error'));
  const dlg = el('dlg-recalibrer');
  if (!dlg.open) dlg.showModal();
  el('recalibrer-offset').select();
}

async function validerRecalibrage(event) {
  event.preventDefault();
  const s = serieARecalibrer;
  if (!s) return;
  const champ = el('recalibrer-offset');
  const v = nombreSaisi(champ.value);
  if (v === null || !Number.isInteger(v)) {
    erreurSurChamp(el('recalibrer-error'), 'Décalage invalide : un nombre entier de secondes est attendu.', champ);
    return;
  }
  try {
    const n = await invoke('recalibrate_series', { series_id: s.id, clock_offset_seconds: v });
    serieARecalibrer = null;
    el('dlg-recalibrer').close();
    toast(fmtNumber(n) + ' mesure(s) recalée(s) sur un décalage de ' + v + ' s.');
    await loadPoints();
  } catch (e) {
    erreurSurChamp(el('recalibrer-error'), String(e), null);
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
