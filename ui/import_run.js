// Import run: commands, duplicate prompt, report, dropped files and import wiring.
'use strict';

function importCommon(force) {
  const zone = Number(el('import-zone').value) || 0;
  const derive = nombreSaisi(el('import-drift').value) || 0;
  return {
    point_id: el('import-point').value,
    content: contenuImport(),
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
    const octets = classeurEnvoye(importState.classeur);
    return (force) => invoke('import_elitech_xlsx', { payload: Object.assign(importCommon(force), { content: '', bytes: octets }) });
  }
  if (onglet === 'auto') return (force) => invoke('import_elitech', { payload: importCommon(force) });
  if (onglet === 'romma') return commandeRomma();
  if (onglet === 'rc5') return commandeRc5();
  if (onglet === 'infoclimat') return commandeInfoclimat();
  if (onglet === 'ai') return importState.importAi;
  if (onglet === 'manual') {
    const col = (id) => (el(id).value === '' ? null : Number(el(id).value));
    const mapping = {
      delimiter: el('import-delimiter').value || importState.delimiteur,
      skip_lines: nombreSaisi(el('import-skip').value) || 0,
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
        const v = importState.saisies.has(j) ? nombreSaisi(importState.saisies.get(j)) : null;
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
  return !!(r.date_format_uncertain || r.forced_duplicate || r.anomaly_count > 0 || (r.anomalies && r.anomalies.length) || r.warning_count > 0 ||
    r.duplicate_count > 0 || (r.notes && r.notes.length) || (r.date_order && r.date_order.sequence));
}

const SANS_POINT = 'Sélectionnez un point de rattachement.';

async function submitImport() {
  const erreur = el('import-error');
  oublierIssue();
  const t = importState.onglet;
  if (importState.enCours) return;
  if (t === 'station') { recupererStations(); return; }
  if (t === 'rc5') {
    if (!rc5Import.readingId) {
      showError(erreur, 'Cliquez d\'abord sur « Lire les données du logger » : l\'import reprend la lecture que vous venez de vérifier, il ne relit pas l\'appareil à l\'aveugle.');
      return;
    }
  } else if (t === 'entry') {
    const r = joursSaisie();
    if (r.erreur) { showError(erreur, r.erreur); return; }
    const manque = r.jours.find((j) => !importState.saisies.has(j) || !Number.isFinite(nombreSaisi(importState.saisies.get(j))));
    if (manque) {
      const champ = document.querySelector('#entry-days input[data-date="' + manque + '"]');
      const jour = FMT_JOUR_ECRIT.format(new Date(manque + 'T00:00:00Z'));
      const brut = importState.saisies.has(manque) ? String(importState.saisies.get(manque)).trim() : '';
      erreurSurChamp(erreur, brut === ''
        ? 'Le ' + jour + ' n\'a pas de valeur : chaque jour porte sa propre valeur relevée.'
        : 'La valeur du ' + jour + ' (« ' + brut + ' ») n\'est pas un nombre : écrivez par exemple -3,5.', champ);
      return;
    }
  } else if (t === 'ai') {
    const pret = preparerImportAi();
    if (pret.erreur) { showError(erreur, pret.erreur); return; }
    importState.importAi = pret.lancer;
  } else if (!importState.classeur && !contenuPresent()) {
    // The message stays in view; the file field is only marked.
    showError(erreur, importState.nomFichier ? fichierVide(nomSansDossier(importState.nomFichier)) : 'Choisissez un fichier ou collez son contenu.');
    if (!el('import-fichier-bloc').hidden) el('import-file').classList.add('is-missing');
    return;
  }
  if (importState.classeur && t !== 'auto') {
    showError(erreur, classeurHorsOnglet());
    return;
  }
  if (!el('import-point').value) { erreurSurChamp(erreur, SANS_POINT, el('import-point')); return; }
  if (t === 'manual' && !el('import-delimiter').value && !importState.delimiteur) {
    erreurSurChamp(erreur, 'Affichez d\'abord l\'aperçu pour déterminer le séparateur.', el('import-delimiter'));
    return;
  }
  if (t === 'manual' && !entierSaisi(el('import-skip').value, 0)) {
    erreurSurChamp(erreur, 'Lignes à sauter : un nombre entier positif ou nul est attendu.', el('import-skip'));
    return;
  }
  if (t !== 'entry' && !el('import-horloge').hidden && !entierSaisi(el('import-drift').value, null)) {
    erreurSurChamp(erreur, 'Dérive : un nombre entier de secondes est attendu.', el('import-drift'));
    return;
  }
  const lancer = commandeOnglet(t);
  if (!lancer) { showError(erreur, 'Cet onglet n\'importe pas depuis cette fenêtre.'); return; }
  if (t === 'rc5' && rc5Import.alerteDerive) {
    // The logger's clock was too far off to take its drift over: the user decides with that in view.
    if (importState.questionDerive) return;
    const derive = Math.trunc(nombreSaisi(el('import-drift').value)) || 0;
    const ouvertureQuestion = importState.ouverture;
    importState.questionDerive = true;
    let ok = false;
    try {
      ok = await window.confirm(rc5Import.alerteDerive + ' Importer quand même avec une dérive de ' + signe(derive) + ' s ?');
    } finally {
      importState.questionDerive = false;
    }
    if (ouvertureQuestion !== importState.ouverture) return;
    if (!ok) {
      showError(erreur, 'Import annulé : vérifiez l\'horloge du logger, le fuseau et la dérive, puis importez à nouveau.');
      return;
    }
  }
  const btn = el('btn-import-submit');
  const texteBouton = btn.textContent;
  const point = state.points.find((p) => p.id === el('import-point').value);
  const nomPoint = point ? point.name : '';
  importState.enCours = (importState.nomFichier ? nomSansDossier(importState.nomFichier) : texteBouton) + ' → ' + nomPoint;
  el('import-fond-label').textContent = importState.enCours;
  btn.textContent = 'Import en cours…';
  btn.disabled = true;
  const progres = el('import-progress');
  progres.textContent = 'Import en cours : vous pouvez fermer la fenêtre « Importer des données », l\'import se poursuit ; ' +
    'gardez l\'application ouverte jusqu\'à la fin.';
  progres.hidden = false;
  const ouverture = importState.ouverture;
  const memeFenetre = () => ouverture === importState.ouverture && el('dlg-import').open;
  // The assistant's queue holds several files: its sentences name the one imported.
  const depuis = t === 'ai' && importState.nomFichier ? ' depuis « ' + importState.nomFichier + ' »' : '';
  const phrase = 'Import de ' + (importState.nomFichier ? '« ' + nomSansDossier(importState.nomFichier) + ' »' : 'la saisie') +
    (nomPoint ? ' sur « ' + nomPoint + ' »' : '') + '…';
  try {
    // Each run of the command is a phase of its own: the duplicate question between them is not one.
    const rapport = await avecConfirmationDeReimport((force) => avecPhase('import', phrase, () => lancer(force)));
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
      toast(fmtNumber(rapport.imported_count) + ' mesures importées sur « ' + rapport.point_name + ' »' + depuis + '.');
      if (!aLire) el('dlg-import').close();
    } else {
      toast('Import terminé : ' + fmtNumber(rapport.imported_count) + ' mesures sur « ' + rapport.point_name + ' »' + depuis + '.', false,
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
    } else if (el('dlg-import').open) {
      // A window reopened meanwhile waited for this import: it is free now.
      btn.disabled = false;
      el('import-en-cours').hidden = true;
      el('import-en-cours').textContent = '';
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
  if (r.corrected_kept_count) t.append(ligneInfo('Corrections à la main conservées', fmtNumber(r.corrected_kept_count)));
  if (r.duplicate_count) {
    const repetes = ligneInfo('Instants répétés dans la source', fmtNumber(r.duplicate_count));
    repetes.title = 'Mesures gardées à la seconde : les lignes d\'une même seconde sont fusionnées, seule la première est gardée.';
    t.append(repetes);
  }
  t.append(
    ligneInfo('Lignes écartées', fmtNumber(r.skipped_count)),
    ligneInfo('Période couverte (UTC)', fmtUtc(r.period_start_utc) + ' → ' + fmtUtc(r.period_end_utc)));
  if (utc) t.append(ligneInfo('Horloge', 'heures UTC à la source : aucune correction appliquée'));
  else if (r.source_type === 'ManualEntry') {
    t.append(ligneInfo('Décalage d\'horloge appliqué', signe(r.clock_offset_seconds) + ' s'));
  } else {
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
    const seq = r.date_order && r.date_order.sequence;
    zone.appendChild(h('div', { class: 'bandeau-alerte' }, h('strong', { text: 'Format de date à confirmer' }),
      h('p', { text: (seq ? 'Ordre des dates ' + seq : 'Aucune date du fichier ne permettait de trancher entre jour en premier et mois en premier.') +
        ' Confirmez ou corrigez l\'ordre depuis la fiche du point.' })));
  }
  const notes = notesLecture(r.notes);
  if (notes) zone.appendChild(notes);
  if (r.forced_duplicate) {
    zone.appendChild(h('div', { class: 'bandeau-alerte' }, h('strong', { text: 'Série créée malgré un contenu déjà présent' }),
      h('p', { text: 'Ce point porte désormais deux séries identiques : supprimez-en une depuis sa fiche si ce n\'était pas voulu.' })));
  }
  const sauts = listeSauts(r.anomalies, r.anomaly_count, 'écart trop rapide entre deux mesures');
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
    await chargerFichierImport(nomSansDossier(fichiers[0]), async () => new Uint8Array(await invoke('read_dropped_file', { path: fichiers[0] })));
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
      handleAiFiles([new File([new Uint8Array(octets)], nom, { type: extensionType(nom) })]);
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
  el('btn-import-oublier').addEventListener('click', oublierFichier);
  // A point chosen answers the message that asked for one.
  el('import-point').addEventListener('change', () => {
    if (el('import-point').value && el('import-error').textContent === SANS_POINT) hideError(el('import-error'));
  });
  window.addEventListener('beforeunload', avantFermeture);
  el('import-zone').addEventListener('change', majAideHorloge);
  el('import-drift').addEventListener('input', majAideHorloge);
  el('btn-import-preview').addEventListener('click', apercuDelimite);
  el('import-delimiter').addEventListener('change', () => { if (contenuPresent()) apercuDelimite(); });
  const apercuSiMappage = () => { if (importState.onglet === 'manual' && contenuPresent()) apercuDelimite(); };
  el('import-skip').addEventListener('input', apercuSiMappage);
  el('import-header').addEventListener('change', apercuSiMappage);
  for (const id of ['entry-first', 'entry-last', 'entry-start', 'entry-end', 'entry-kind', 'entry-zone']) el(id).addEventListener('change', dessinerJoursSaisie);
  el('btn-import-submit').addEventListener('click', submitImport);
  wireImportRc5();
  el('dlg-import').addEventListener('close', () => {
    importState.ouverture += 1;
    // What was read or analysed for this window is dropped; an import goes on.
    if (phaseEnCours && phaseEnCours.etape !== 'import') finirPhase();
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
  if (contenuPresent() || importState.classeur) lancerApercu();
}
