// Import window: close guards, tabs, file loading and previews.
'use strict';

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

/* ------------------------------------------------------ phases of the file */

// What the import window is doing with the user's file ('lecture', 'analyse' or 'import'): its
// sentence stays in view with the time it has taken, and closing the window or the tab asks first.
let phaseEnCours = null;

function commencerPhase(etape, texte) {
  if (phaseEnCours) clearInterval(phaseEnCours.minuteur);
  const ligne = el('import-phase');
  const phase = { etape, texte, debut: Date.now(), minuteur: null };
  phase.minuteur = setInterval(() => {
    ligne.textContent = texte + ' ' + fmtNumber(Math.floor((Date.now() - phase.debut) / 1000)) + ' s';
  }, 1000);
  phaseEnCours = phase;
  ligne.textContent = texte;
  ligne.hidden = false;
  if (el('dlg-import').open) ligne.scrollIntoView({ block: 'nearest' });
  return phase;
}

// Ends `phase` when it is still the current one (any phase when none is given).
function finirPhase(phase) {
  if (!phaseEnCours || (phase && phase !== phaseEnCours)) return;
  clearInterval(phaseEnCours.minuteur);
  phaseEnCours = null;
  el('import-phase').hidden = true;
  el('import-phase').textContent = '';
}

// Resolves once the browser had a frame to paint what just changed (soon in any case: a hidden tab
// paints nothing).
function unePeinture() {
  return new Promise((resolve) => {
    const auPlusTard = setTimeout(resolve, 100);
    requestAnimationFrame(() => setTimeout(() => { clearTimeout(auPlusTard); resolve(); }, 0));
  });
}

// Runs `travail` with its phase shown first.
async function avecPhase(etape, texte, travail) {
  const phase = commencerPhase(etape, texte);
  try {
    await unePeinture();
    return await travail();
  } finally {
    finirPhase(phase);
  }
}

// The name the sentences give to what is read: the file, or the pasted content.
function nomContenu() {
  return importState.nomFichier ? '« ' + nomSansDossier(importState.nomFichier) + ' »' : 'du contenu collé';
}

function phraseAnalyse() {
  return importState.nomFichier ? 'Analyse de ' + nomContenu() + '…' : 'Analyse du contenu collé…';
}

// The question asked before the page goes away while a phase runs, or null.
function questionFermeture() {
  if (!phaseEnCours) return null;
  const quoi = phaseEnCours.etape === 'lecture' ? 'La lecture du fichier n\'est pas finie'
    : phaseEnCours.etape === 'analyse' ? 'L\'analyse du fichier est en cours' : 'Un import est en cours';
  return quoi + ' : fermer maintenant l\'interromprait, et le fichier ne serait pas importé.\n\nFermer quand même ?';
}

// Closing the tab or the window (the window hands this question to its own dialog).
function avantFermeture(e) {
  const question = questionFermeture();
  if (!question) return;
  e.preventDefault();
  e.returnValue = question;
}

/* ------------------------------------------------------------ import window */

const CLE_ONGLET_IMPORT = 'nvs_import_tab';
const ONGLETS_IMPORT = ['auto', 'infoclimat', 'romma', 'manual', 'ai', 'entry', 'rc5', 'station'];
const ONGLETS_FICHIER = ['auto', 'infoclimat', 'romma', 'manual', 'ai'];
const LIBELLES_FICHIER = {
  auto: 'Export ElitechLog (.txt, .csv ou classeur .xls/.xlsx)',
  infoclimat: 'Infoclimat (JSON / CSV)',
  romma: 'ROMMA (archives CSV)',
  manual: 'Fichier texte à colonnes (.csv, .txt, .dat…)',
};
const importState = {
  onglet: 'auto',
  enCours: null,
  ouverture: 0,
  nomFichier: null,
  delimiteur: null,
  classeur: null,
  fichier: null,  // a loaded text file: { texte, envoi (what commands receive), taille, vide }
  saisies: new Map(),
};

// What the commands receive as `content`: the loaded file's text, else the text pasted in the field.
function contenuImport() {
  return importState.fichier ? importState.fichier.envoi : el('import-content').value;
}

function contenuPresent() {
  return importState.fichier ? !importState.fichier.vide : el('import-content').value.trim() !== '';
}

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
  el('import-romma').hidden = t !== 'romma';
  el('import-infoclimat').hidden = t !== 'infoclimat';
  el('import-stations').hidden = t !== 'station';
  el('import-ai').hidden = t !== 'ai';
  if (t === 'ai') checkAiKeyStatus();
  el('import-entry').hidden = t !== 'entry';
  el('import-rc5').hidden = t !== 'rc5';
  el('btn-import-submit').textContent = t === 'station' ? 'Récupérer' : t === 'entry' ? 'Enregistrer' : 'Importer';
  el('import-file-label').textContent = LIBELLES_FICHIER[t] || 'Fichier';
  const autre = el('import-autre');
  const notes = {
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
  const derive = Math.trunc(nombreSaisi(el('import-drift').value)) || 0;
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
  remplirStationRomma();
  remplirStationInfoclimat();
  remplirStations();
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
  montrerContenu('', null);
  el('import-file').value = '';
  importState.nomFichier = null;
  importState.classeur = null;
  importState.fichier = null;
  importState.apercu = null;
  importState.classeurRefuse = null;
  importState.delimiteur = null;
  importState.suggestionPour = null;
  importState.saisies = new Map();
  saisieManuelleEnCours = false;
  oublierLectureRc5();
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
  if (o.fichier) chargerFichierImport(o.fichier.nom, o.fichier.octets, o.fichier.octets.length);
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

// First bytes of a ZIP archive (an xlsx workbook) and of an OLE container (a binary .xls workbook, a
// workbook protected by a password, or another Office 97–2003 document).
const SIGNATURE_ZIP = [0x50, 0x4b, 0x03, 0x04];
const SIGNATURE_OLE = [0xd0, 0xcf, 0x11, 0xe0];

function commencePar(octets, signature) {
  return !!octets && octets.length >= signature.length && signature.every((o, i) => octets[i] === o);
}

// Whether the kept workbook is an OLE container, which only the workbook reader can name.
function classeurOle() {
  return commencePar(importState.classeur, SIGNATURE_OLE);
}

// What the workbook commands receive as `bytes`: the kept workbook beside the arguments, made once for
// all of its sends (detection, analysis, import).
const classeursEnvoyes = new WeakMap();
function classeurEnvoye(octets) {
  if (!classeursEnvoyes.has(octets)) classeursEnvoyes.set(octets, octetsEnvoyes(octets));
  return classeursEnvoyes.get(octets);
}

// The one reading step of a chosen or dropped file: a workbook (a ZIP or an OLE container) is kept as
// its bytes, any other file is decoded to text, with the UTF-8 bytes that the commands receive.
function lireFichierImport(octets) {
  const b = octets instanceof Uint8Array ? octets : new Uint8Array(octets);
  if (commencePar(b, SIGNATURE_ZIP) || commencePar(b, SIGNATURE_OLE)) return { classeur: b };
  const lu = decoderTexteEtOctets(b);
  const utf8 = lu.utf8 || new TextEncoder().encode(lu.texte);
  return { texte: lu.texte, envoi: texteEnvoye(lu.texte, utf8), taille: utf8.length, vide: lu.texte.trim() === '' };
}

// Lines and characters of a file shown in the content field: its head only, never the whole text.
const DEBUT_LIGNES = 40;
const DEBUT_CARACTERES = 4000;

function debutTexte(texte) {
  let fin = 0;
  for (let i = 0; i < DEBUT_LIGNES && fin < texte.length; i++) {
    const n = texte.indexOf('\n', fin);
    fin = n < 0 ? texte.length : n + 1;
  }
  return texte.slice(0, Math.min(fin, DEBUT_CARACTERES));
}

// The content field: what was pasted (editable, `note` null), or the head of a loaded file with its size.
function montrerContenu(texte, note) {
  const champ = el('import-content');
  champ.value = texte;
  champ.readOnly = note !== null;
  el('import-taille').hidden = note === null;
  el('import-taille-texte').textContent = note || '';
}

function montrerFichier(f) {
  const debut = debutTexte(f.texte);
  montrerContenu(debut, debut.length < f.texte.length
    ? 'Début du fichier ci-dessus, sur ' + tailleLisible(f.taille) + ' : le fichier entier est analysé et importé.'
    : 'Fichier entier ci-dessus (' + tailleLisible(f.taille) + ').');
}

// Back to pasting: the loaded file is dropped from the window.
function oublierFichier() {
  importState.fichier = null;
  importState.classeur = null;
  importState.nomFichier = null;
  importState.apercu = null;
  el('import-file').value = '';
  el('import-detection').textContent = '';
  el('import-preview').hidden = true;
  oublierIssue();
  montrerContenu('', null);
  el('import-content').focus();
}

// A new file, or a new attempt: the previous outcome, its message and the marked fields go.
function oublierIssue() {
  hideError(el('import-error'));
  clear(el('import-report'));
  el('import-report').hidden = true;
  for (const champ of document.querySelectorAll('#dlg-import .is-missing')) champ.classList.remove('is-missing');
}

// `source`: the file's bytes, or a function that reads them.
async function chargerFichierImport(nom, source, taille) {
  const ouverture = importState.ouverture;
  oublierIssue();
  el('import-preview').hidden = true;
  importState.nomFichier = nom;
  importState.fichier = null;
  importState.classeur = null;
  importState.classeurRefuse = null;
  importState.classeurElitechLog = false;
  importState.apercu = null;
  el('import-serial').value = '';
  let lu;
  const phase = commencerPhase('lecture', 'Lecture de « ' + nomSansDossier(nom) + ' »' + (taille ? ' (' + tailleLisible(taille) + ')' : '') + '…');
  try {
    await unePeinture();
    lu = lireFichierImport(typeof source === 'function' ? await source() : source);
  } catch (e) {
    if (ouverture === importState.ouverture) showError(el('import-error'), 'Lecture impossible de « ' + nom + ' » : ' + String(e));
    return;
  } finally {
    finirPhase(phase);
  }
  if (ouverture !== importState.ouverture) return;
  const ole = commencePar(lu.classeur, SIGNATURE_OLE);
  const zip = !!lu.classeur && !ole;
  if (lu.classeur) {
    // An ElitechLog workbook is announced once the Elitech reader has found ElitechLog's summary in it.
    importState.classeur = lu.classeur;
    montrerContenu('[' + (ole ? 'fichier Office 97–2003' : 'classeur xlsx') + ' : ' + nom + ' — ' + lu.classeur.length + ' octets]', '');
    el('import-detection').textContent = 'Le contenu d\'un classeur ne peut pas être affiché ici.';
    showImportTab('auto');
  } else {
    importState.fichier = lu;
    montrerFichier(lu);
    if (lu.vide) {
      el('import-detection').textContent = '« ' + nom + ' » : fichier vide.';
      showError(el('import-error'), fichierVide(nom));
      return;
    }
  }
  let guess;
  try {
    // An OLE container is told apart by its directory, wherever the file holds it: it goes whole.
    const demande = { file_name: nomSansDossier(nom), text: lu.classeur ? '' : lu.texte.slice(0, 65536), is_zip: zip };
    guess = await invoke('detect_import_format', ole ? Object.assign(demande, { bytes: classeurEnvoye(lu.classeur) }) : demande);
  } catch (e) {
    if (ouverture === importState.ouverture) showError(el('import-error'), String(e));
    return;
  }
  if (ouverture !== importState.ouverture) return;
  showImportTab(guess.onglet);
  const ligne = el('import-detection');
  ligne.textContent = zip ? '« ' + nom + ' » : classeur xlsx.'
    : guess.reconnu ? '« ' + nom + ' » : ' + guess.libelle + '.' : '« ' + nom + ' » : format non reconnu.';
  if (!guess.reconnu) {
    showImportTab('manual');
    showError(el('import-error'), 'Ce fichier n\'a pas été reconnu : désignez ses colonnes ci-dessous, ou confiez-le à l\'assistant IA (« Autre : lecture par l\'assistant IA »).');
    if (!lu.classeur) apercuDelimite({ garderErreur: true });
    return;
  }
  lancerApercu();
}

function choisirFichierImport() {
  const f = el('import-file').files && el('import-file').files[0];
  if (!f) return;
  chargerFichierImport(f.name, () => f.arrayBuffer(), f.size);
}

// A loaded file that holds nothing: what to do instead.
function fichierVide(nom) {
  return '« ' + nom + ' » est vide : il ne contient aucune mesure. Choisissez un autre fichier, ou collez son contenu ci-dessus.';
}

// A workbook in a tab that reads text: the way on depends on what the Elitech reader made of it. An
// OLE container (protected, binary .xls) gets the reader's own refusal, which names the way on.
function classeurHorsOnglet() {
  if (classeurOle()) return importState.classeurRefuse || 'Un classeur ne s\'importe que par l\'onglet Elitech.';
  return importState.classeurRefuse
    ? 'Ce classeur n\'est pas un export ElitechLog et l\'import par colonnes ne lit que du texte : enregistrez la feuille de ses mesures au format CSV depuis votre tableur, puis choisissez ce fichier CSV ici.'
    : 'Un classeur ' + (importState.classeurElitechLog ? 'ElitechLog (xlsx)' : 'xlsx') + ' ne s\'importe que par l\'onglet Elitech.';
}

function lancerApercu() {
  const t = importState.onglet;
  if (t === 'auto') return apercuElitech();
  if (t === 'manual' && importState.classeur) return showError(el('import-error'), classeurHorsOnglet());
  if (t === 'manual') return apercuDelimite();
  return null;
}

function ligneInfo(libelle, valeur) {
  return h('tr', null, h('th', { text: libelle }), h('td', { text: valeur === null || valeur === undefined || valeur === '' ? '—' : String(valeur) }));
}

function fmtBrut(t) { return t ? t.replace('T', ' ') : '—'; }

function texteOrdreDates(d) {
  if (!d) return '—';
  if (d.sequence) return d.sequence;
  const ordre = d.order === 'MonthFirst' ? 'mois en premier (mm/jj)' : 'jour en premier (jj/mm)';
  if (d.iso_hits > 0 && d.day_first_hits === 0 && d.month_first_hits === 0 && d.ambiguous_hits === 0) return 'ISO (AAAA-MM-JJ), non ambigu';
  if (d.conflicting) return 'contradictoire : ' + d.day_first_hits + ' date(s) prouvent jour en premier, ' + d.month_first_hits + ' mois en premier ; lu ' + ordre;
  if (d.uncertain) return ordre + ', supposé sans preuve (aucune date ne tranche)';
  if (!(d.day_first_hits > 0 || d.month_first_hits > 0)) return ordre;
  return ordre + ', prouvé par le fichier' + (d.samples && d.samples.length ? ' (ex. ' + d.samples[0] + ')' : '');
}

function listeAvertissements(total, liste) {
  if (!total) return null;
  return h('details', { class: 'import-warnings' },
    h('summary', { text: total + ' ligne(s) écartée(s)' + (liste.length < total ? ' (' + liste.length + ' détaillées)' : '') }),
    h('ul', null, liste.map((w) => h('li', { class: 'mono', text: 'ligne ' + w.line_number + ' — ' + w.reason + ' — « ' + w.raw_line + ' »' }))));
}

// The jump detector's rule as it applies it: more than the threshold, rows at most the gap apart.
function texteSeuilsSauts(seuils) {
  const s = seuils || { min_delta_c: 3, max_gap_seconds: 1200 };
  return 'plus de ' + Number(s.min_delta_c).toFixed(1) + ' °C entre deux mesures séparées de ' +
    Math.round(s.max_gap_seconds / 60) + ' min au plus';
}

// `total` counts every jump; the answer lists only the first ones, and the banner the first 20.
function listeSauts(anomalies, total, enTete) {
  const liste = anomalies || [];
  const nombre = Math.max(total || 0, liste.length);
  if (!nombre) return null;
  const fmt = (v) => fmtDec(v, 1);
  const montres = liste.slice(0, 20);
  const lignes = montres.map((a) => h('li', { class: 'mono', text:
    fmt(a.from_celsius) + ' → ' + fmt(a.to_celsius) + ' · ' + fmtBrut(a.from_timestamp) + ' → ' + fmtBrut(a.to_timestamp) +
    ' (' + (a.delta_c > 0 ? '+' : '') + fmt(a.delta_c) + ' en ' + Math.round(a.gap_seconds / 60) + ' min) · ligne ' + a.source_line }));
  if (nombre > montres.length) lignes.push(h('li', { text: '… et ' + fmtNumber(nombre - montres.length) + ' autres' }));
  return h('div', { class: 'bandeau-alerte' },
    h('strong', { text: fmtNumber(nombre) + ' saut(s) suspect(s) — ' + enTete }),
    h('ul', null, lignes));
}

async function apercuElitech() {
  const ouverture = importState.ouverture;
  const zone = el('import-preview');
  try {
    const classeur = importState.classeur;
    const r = await avecPhase('analyse', phraseAnalyse(), () => (classeur
      ? invoke('analyze_elitech_xlsx', { bytes: classeurEnvoye(classeur) })
      : invoke('analyze_elitech', { content: contenuImport() })));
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
    const notes = notesLecture(r.notes);
    if (notes) zone.appendChild(notes);
    zone.appendChild(h('ul', { class: 'import-sample mono' }, r.sample.map((m) => h('li', { text:
      'ligne ' + m.source_line + ' · ' + fmtBrut(m.raw_timestamp) + ' · ' + fmtDec(m.temperature_celsius, 1) +
      (m.humidity_percent == null ? '' : ' · ' + fmtDec(m.humidity_percent, 0) + ' %') }))));
    if (classeur) {
      const sauts = listeSauts(r.anomalies, r.anomaly_count, texteSeuilsSauts(r.jump_thresholds));
      if (sauts) zone.appendChild(sauts);
    }
    const av = listeAvertissements(r.warning_count, r.warnings);
    if (av) zone.appendChild(av);
    if (!classeur && r.metadata.logger_serial && !el('import-serial').value) el('import-serial').value = r.metadata.logger_serial;
    zone.hidden = false;
    // Other makers' workbooks are read the same way, without ElitechLog's summary.
    if (classeur) importState.classeurElitechLog = !!r.elitechlog_summary;
    if (classeur && importState.nomFichier && r.elitechlog_summary) {
      el('import-detection').textContent = '« ' + importState.nomFichier + ' » : classeur ElitechLog (xlsx).';
      toast('« ' + importState.nomFichier + ' » reconnu comme classeur ElitechLog.');
    }
  } catch (e) {
    if (ouverture !== importState.ouverture) return;
    if (importState.classeur) importState.classeurRefuse = String(e);
    showError(el('import-error'), String(e));
  }
}

// What the reader did to read the file right (a scale converted, decimal commas joined).
function notesLecture(notes) {
  if (!notes || !notes.length) return null;
  return h('div', { class: 'import-notes' }, h('strong', { text: 'Lecture du fichier' }),
    h('ul', null, notes.map((n) => h('li', { text: n }))));
}

// Rows shown in the preview, after the skipped lines (and the heading line).
const APERCU_LIGNES = 12;
// Lines read beyond the skipped ones: enough to pass a long header block and reach the data.
const APERCU_FENETRE = 200;

function optionsColonnes(sel, n, aucune, intitules) {
  const avant = sel.value;
  clear(sel);
  if (aucune) sel.appendChild(h('option', { value: '', text: '— aucune —' }));
  for (let i = 0; i < n; i++) {
    const nom = intitules && intitules[i] ? String(intitules[i]).trim() : '';
    sel.appendChild(h('option', { value: String(i), text: 'Colonne ' + (i + 1) + (nom ? ' — ' + nom : '') }));
  }
  if (Array.from(sel.options).some((o) => o.value === avant)) sel.value = avant;
}

// The most frequent field count among the rows (the larger on a tie).
function largeurCourante(lignes) {
  const compte = new Map();
  for (const l of lignes) compte.set(l.length, (compte.get(l.length) || 0) + 1);
  let n = 0, meilleur = 0;
  for (const [largeur, c] of compte) if (c > meilleur || (c === meilleur && largeur > n)) { n = largeur; meilleur = c; }
  return n;
}

// Preview of a delimited file. The back end is asked once per content and separator choice for the
// rows the preview looks at past the skipped lines; the heading box, or fewer skipped lines, redraw
// from the rows already received, and only more skipped lines than they cover ask again. The
// suggested mapping is applied once per content and separator choice.
async function apercuDelimite(options) {
  const o = options && typeof options === 'object' && !(options instanceof Event) ? options : {};
  const ouverture = importState.ouverture;
  const demande = importState.apercuDemandes = (importState.apercuDemandes || 0) + 1;
  const zone = el('import-preview');
  if (!o.garderErreur) hideError(el('import-error'));
  try {
    const d = el('import-delimiter').value;
    const source = importState.fichier || el('import-content').value;
    const sautAvant = nombreSaisi(el('import-skip').value);
    const lignes = (Number.isInteger(sautAvant) && sautAvant > 0 ? sautAvant : 0) + 1 + APERCU_FENETRE;
    const avant = importState.apercu;
    const recu = avant && avant.source === source && avant.delimiteur === d && (lignes <= avant.lignes || avant.reponse.rows.length < avant.lignes);
    if (!recu) {
      const reponse = await avecPhase('analyse', phraseAnalyse(), () => invoke('preview_delimited', {
        content: contenuImport(), delimiter: d === '' ? null : d, max_rows: lignes,
      }));
      if (ouverture !== importState.ouverture || demande !== importState.apercuDemandes) return;
      importState.apercu = { source, delimiteur: d, lignes, reponse };
    }
    const r = importState.apercu.reponse;
    importState.delimiteur = r.delimiter;
    const pour = importState.suggestionPour;
    const s = !pour || pour.source !== source || pour.delimiteur !== d ? r.suggested : null;
    importState.suggestionPour = { source, delimiteur: d };
    if (s) {
      el('import-skip').value = String(s.skip_lines || 0);
      el('import-header').checked = !!s.has_header;
    }
    const sautSaisi = nombreSaisi(el('import-skip').value);
    const saut = Math.min(Number.isInteger(sautSaisi) && sautSaisi > 0 ? sautSaisi : 0, r.rows.length);
    const entete = el('import-header').checked;
    const suite = r.rows.slice(saut);
    const n = largeurCourante(suite.length ? suite : r.rows) || r.column_count;
    // The suggested headings as the lines around them complete them ("Hi" over "Temp").
    const s0 = r.suggested;
    const joints = r.suggested_headings && s0 && s0.has_header && entete && saut === s0.skip_lines ? r.suggested_headings : null;
    const intitules = entete && suite.length ? joints || suite[0] : null;
    optionsColonnes(el('import-map-ts'), n, false, intitules);
    optionsColonnes(el('import-map-time'), n, true, intitules);
    optionsColonnes(el('import-map-temp'), n, false, intitules);
    optionsColonnes(el('import-map-hum'), n, true, intitules);
    if (s) {
      el('import-map-ts').value = String(s.datetime_column);
      el('import-map-time').value = s.time_column == null ? '' : String(s.time_column);
      el('import-map-temp').value = String(s.temperature_column);
      el('import-map-hum').value = s.humidity_column == null ? '' : String(s.humidity_column);
    }
    clear(zone);
    const montrees = suite.slice(0, APERCU_LIGNES + (entete ? 1 : 0));
    zone.appendChild(h('p', { class: 'hint', text: 'Séparateur : ' + r.delimiter + ' · ' + n + ' colonne(s) · ' + fmtNumber(r.total_lines) + ' ligne(s) au total' +
      (saut > 0 ? ' · aperçu à partir de la ligne ' + (saut + 1) : '') }));
    if (r.limit_note) zone.appendChild(h('p', { class: 'bandeau-alerte', text: r.limit_note }));
    const tete = h('tr', null, Array.from({ length: n }, (_, i) => h('th', { text: 'Colonne ' + (i + 1) })));
    zone.appendChild(h('div', { class: 'table-defile' }, h('table', { class: 'table table-compact mono' }, h('thead', null, tete),
      h('tbody', null, (intitules ? [intitules, ...montrees.slice(1)] : montrees).map((ligne, k) => h('tr', { class: entete && k === 0 ? 'apercu-intitules' : null },
        Array.from({ length: n }, (_, i) => h('td', { text: ligne[i] === undefined ? '' : ligne[i] }))))))));
    zone.hidden = false;
  } catch (e) {
    if (ouverture === importState.ouverture) showError(el('import-error'), String(e));
  }
}
