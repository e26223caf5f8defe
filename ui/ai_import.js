// AI import assistant: queue of files and pictures, analysis by the Groq model, review and import.
'use strict';

importState.ai = { files: [], selectedIndex: 0, currentMapping: null };

const AI_STATUTS = { pending: 'En attente', analyzing: 'Analyse…', done: 'Prêt', error: 'Erreur' };

function aiTypeDe(f) {
  const nom = String(f.name || '').toLowerCase();
  const type = String(f.type || '');
  if (type.startsWith('image/') || /\.(png|jpe?g|webp)$/.test(nom)) return 'image';
  if (type.startsWith('text/') || type === 'application/json' || /\.(csv|tsv|json|txt|dat|log)$/.test(nom)) return 'text';
  return null;
}

function panneauAiVisible() {
  return el('dlg-import').open && importState.onglet === 'ai';
}

async function checkAiKeyStatus() {
  try {
    const a = await invoke('agent_settings');
    el('ai-key-warning').hidden = !(a && a.key && a.key.configured === false);
  } catch (e) {
    // the warning stays as it was
  }
}

function handleAiFiles(liste) {
  const ai = importState.ai;
  for (const f of Array.from(liste || [])) {
    const type = aiTypeDe(f);
    if (!type) {
      toast('Fichier ignoré car format non supporté : ' + f.name, true);
      continue;
    }
    if (ai.files.some((it) => it.name === f.name && it.size === f.size)) continue;
    ai.files.push({
      file: f, name: f.name, size: f.size, type, status: 'pending',
      content: null, base64: null, dataUrl: null,
      mimeType: f.type || (type === 'image' ? 'image/png' : 'text/plain'),
      result: null, error: null, mapping: null, saisies: null,
    });
  }
  renderAiQueue();
}

function renderAiQueue() {
  const ai = importState.ai;
  const n = ai.files.length;
  el('ai-files-queue').hidden = n === 0;
  if (n === 0) el('ai-review-container').hidden = true;
  el('ai-queue-title').textContent = 'Fichiers & Images (' + n + ')';
  const liste = el('ai-queue-list');
  clear(liste);
  ai.files.forEach((it, i) => {
    const retirer = h('button', {
      type: 'button', class: 'btn-icon', 'aria-label': 'Retirer ce fichier', title: 'Retirer ce fichier', text: '✕',
      onclick: (e) => {
        e.stopPropagation();
        retirerFichierAi(it);
      },
    });
    liste.appendChild(h('li', {
      class: 'ai-queue-item ' + it.status + (i === ai.selectedIndex ? ' is-selected' : ''),
      onclick: () => {
        ai.selectedIndex = i;
        renderAiQueue();
        if (it.result) renderAiReview(it);
      },
    },
    icone(it.type === 'image' ? 'image' : 'fichier', 'ai-queue-icon'),
    h('span', { class: 'ai-queue-name', text: it.name }),
    h('span', { class: 'hint', text: fmtNumber(it.size) + ' octets · ' + AI_STATUTS[it.status] }),
    retirer));
  });
}

// Takes an item out of the queue. Another item removed leaves the selection, its review and the
// user's column choices as they are; the selected item removed hands the selection to its neighbour
// (the last one when it was last), whose own review is drawn.
function retirerFichierAi(it) {
  const ai = importState.ai;
  const i = ai.files.indexOf(it);
  if (i < 0) return;
  const choisi = ai.files[ai.selectedIndex];
  ai.files.splice(i, 1);
  if (choisi !== it) {
    ai.selectedIndex = Math.max(0, ai.files.indexOf(choisi));
    renderAiQueue();
    return;
  }
  if (ai.selectedIndex >= ai.files.length) ai.selectedIndex = Math.max(0, ai.files.length - 1);
  renderAiQueue();
  const suivant = ai.files[ai.selectedIndex];
  if (suivant && suivant.result) renderAiReview(suivant);
  else el('ai-review-container').hidden = true;
}

function lireDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error || new Error('lecture impossible'));
    r.readAsDataURL(file);
  });
}

async function runAiAnalysis() {
  const ai = importState.ai;
  if (ai.files.length === 0) {
    toast('Aucun fichier à analyser. Déposez d\'abord des fichiers ou images.', true);
    return;
  }
  hideError(el('import-error'));
  const consigne = el('ai-instruction').value.trim() || null;
  const bouton = el('btn-ai-analyze-all');
  bouton.disabled = true;
  el('ai-loading').hidden = false;
  // Queue order, followed live: an item removed meanwhile is passed over, one added is taken.
  const vus = new Set();
  for (;;) {
    const it = ai.files.find((x) => !vus.has(x) && x.status !== 'done');
    if (!it) break;
    vus.add(it);
    it.status = 'analyzing';
    renderAiQueue();
    el('ai-loading-text').textContent = 'Analyse IA de « ' + it.name + ' » (' + (ai.files.indexOf(it) + 1) + '/' + ai.files.length + ')…';
    try {
      if (it.type === 'image') {
        if (!it.dataUrl) {
          it.dataUrl = await lireDataUrl(it.file);
          it.base64 = it.dataUrl.slice(it.dataUrl.indexOf(',') + 1);
        }
        it.result = await invoke('ai_analyze_vision', { payload: {
          file_name: it.name, image_base64: it.base64, mime_type: it.mimeType || 'image/png', user_instruction: consigne,
        } });
      } else {
        if (it.content === null) it.content = await readFileAsText(it.file);
        it.result = await invoke('ai_analyze_file', { payload: { file_name: it.name, content: it.content, user_instruction: consigne } });
      }
      it.status = 'done';
      it.error = null;
    } catch (e) {
      it.status = 'error';
      it.error = String(e);
      showError(el('import-error'), 'Erreur sur « ' + it.name + ' » : ' + it.error);
    }
  }
  el('ai-loading').hidden = true;
  bouton.disabled = false;
  renderAiQueue();
  const choisi = ai.files[ai.selectedIndex] || ai.files[0];
  if (choisi && choisi.result) renderAiReview(choisi);
}

function aiConfiance(it) {
  const r = it.result || {};
  const c = it.type === 'image' ? r.confidence : (r.mapping && r.mapping.confidence);
  return Math.round((c ? c : 0.9) * 100);
}

function renderAiReview(it) {
  const r = it.result;
  const p = aiConfiance(it);
  const badge = el('ai-review-badge');
  badge.textContent = (it.type === 'image' ? 'Capture d\'écran' : 'Fichier structuré') + ' (confiance ~' + p + '%)';
  badge.classList.toggle('badge-success', p >= 80);
  badge.classList.toggle('badge-warn', p < 80);
  const explication = it.type === 'image' ? r.explanation : (r.mapping && r.mapping.explanation);
  el('ai-review-explanation').textContent = explication || 'Structure analysée avec succès.';
  const remarques = el('ai-review-warnings');
  clear(remarques);
  const avert = r.warnings || [];
  if (avert.length) {
    remarques.appendChild(h('strong', { text: 'Remarques de l\'IA :' }));
    const ul = h('ul');
    for (const w of avert) ul.appendChild(h('li', { text: typeof w === 'string' ? w : 'Ligne ' + w.line_number + ' : ' + w.message }));
    // A file's analysis lists the first rejected lines and counts them all.
    if (r.warning_count > avert.length) ul.appendChild(h('li', { text: '… et ' + fmtNumber(r.warning_count - avert.length) + ' autres' }));
    remarques.appendChild(ul);
  }
  remarques.hidden = avert.length === 0;
  el('ai-vision-side-by-side').hidden = it.type !== 'image';
  el('ai-text-review').hidden = it.type === 'image';
  if (it.type === 'image') {
    el('ai-vision-img-preview').src = it.dataUrl || ('data:' + it.mimeType + ';base64,' + it.base64);
    const corps = el('ai-vision-table').tBodies[0];
    clear(corps);
    // The cells as the user typed them, kept with the item: a redraw of its review shows them again.
    const texte = (v) => (v == null ? '' : String(v));
    if (!it.saisies) it.saisies = (r.rows || []).map((row) => [texte(row.raw_timestamp), texte(row.temperature), texte(row.humidity)]);
    (r.rows || []).forEach((row, i) => {
      const saisie = it.saisies[i];
      const cellule = (k, attrs) => h('input', { ...attrs, autocomplete: 'off', value: saisie[k], oninput: (e) => { saisie[k] = e.target.value; } });
      // Decimal text fields: the browser's locale never reads "-3,7" as -37.
      const nombre = (k) => cellule(k, { type: 'text', inputmode: 'decimal', class: 'num' });
      corps.appendChild(h('tr', {},
        h('td', { text: String(row.source_line != null ? row.source_line : i + 1) }),
        h('td', {}, cellule(0, { type: 'text', class: 'ai-horodatage' })),
        h('td', {}, nombre(1)),
        h('td', {}, nombre(2))));
    });
  } else {
    // The item's own mapping: the one its table was computed with, kept across redraws.
    const m = it.mapping || r.mapping || {};
    importState.ai.currentMapping = JSON.parse(JSON.stringify(m));
    el('ai-map-delimiter').value = m.delimiter || ';';
    el('ai-map-skip').value = String(m.skip_lines || 0);
    const n = Math.max((m.datetime_column ?? -1) + 1, (m.temperature_column ?? -1) + 1, (m.humidity_column ?? -1) + 1, 1, 8);
    const remplir = (sel, valeur, aucune) => {
      clear(sel);
      if (aucune) sel.appendChild(h('option', { value: '', text: '— aucune —' }));
      for (let k = 1; k <= n; k++) sel.appendChild(h('option', { value: String(k - 1), text: 'Col ' + k }));
      sel.value = valeur == null ? '' : String(valeur);
    };
    remplir(el('ai-map-dt'), m.datetime_column, false);
    remplir(el('ai-map-temp'), m.temperature_column, false);
    remplir(el('ai-map-hum'), m.humidity_column, true);
    renderAiTextTable(r.preview_rows || []);
  }
  el('ai-review-container').hidden = false;
}

function renderAiTextTable(lignes) {
  const corps = el('ai-text-table').tBodies[0];
  clear(corps);
  if (!lignes.length) {
    corps.appendChild(h('tr', {}, h('td', { colspan: '4', text: 'Aucune ligne de mesure reconnue' })));
    return;
  }
  for (const row of lignes) {
    corps.appendChild(h('tr', {},
      h('td', { text: String(row.source_line) }),
      h('td', { text: row.raw_timestamp || '' }),
      h('td', { text: fmtTemp(row.temperature) }),
      h('td', { text: row.humidity == null ? '—' : fmtNumber(row.humidity, 1) + ' %' })));
  }
}

function aiItemChoisi() {
  const ai = importState.ai;
  const it = ai.files[ai.selectedIndex];
  return it && it.result ? it : null;
}

async function recalculateAiPreview() {
  const it = aiItemChoisi();
  if (!it || it.type !== 'text' || it.content === null) return;
  hideError(el('import-error'));
  const skip = Number.parseInt(el('ai-map-skip').value, 10);
  const saut = Number.isFinite(skip) && skip > 0 ? skip : 0;
  const col = (id) => (el(id).value === '' ? null : Number(el(id).value));
  const m = it.result.mapping || {};
  const mapping = {
    file_type: 'custom',
    delimiter: el('ai-map-delimiter').value || ';',
    skip_lines: saut,
    has_header: saut > 0,
    datetime_column: col('ai-map-dt') ?? 0,
    time_column: null,
    temperature_column: col('ai-map-temp') ?? 1,
    humidity_column: col('ai-map-hum'),
    pressure_column: null, wind_speed_column: null, rain_column: null,
    json_records_path: null, json_time_field: null, json_temp_field: null, json_humidity_field: null,
    explanation: m.explanation || 'Mapping ajusté manuellement',
    confidence: 1.0,
  };
  try {
    const rep = await invoke('ai_preview_parsed', { content: it.content, mapping });
    // The mapping goes with the rows it gave: the import sends what the table shows.
    it.mapping = mapping;
    it.result.preview_rows = rep.preview_rows || rep.rows || [];
    it.result.warnings = rep.warnings || [];
    it.result.warning_count = rep.warning_count;
    if (aiItemChoisi() === it) {
      importState.ai.currentMapping = mapping;
      renderAiTextTable(it.result.preview_rows);
    }
    toast('Aperçu recalculé.');
  } catch (e) {
    showError(el('import-error'), 'Impossible de recalculer l\'aperçu : ' + String(e));
  }
}

function collectVisionTableRows() {
  const lignes = [];
  const trs = Array.from(el('ai-vision-table').tBodies[0].rows);
  trs.forEach((tr, i) => {
    const champs = tr.querySelectorAll('input');
    const horodatage = champs[0].value.trim();
    const temp = champs[1].value.trim();
    if (!horodatage || !temp) return;
    const t = nombreSaisi(temp);
    if (!Number.isFinite(t)) return;
    const hum = nombreSaisi(champs[2].value);
    lignes.push({ source_line: i + 1, raw_timestamp: horodatage, temperature: t, humidity: Number.isFinite(hum) ? hum : null,
      pressure: null, wind_speed: null, rain: null });
  });
  return lignes;
}

// The import of the panel: an error text, or the function that runs it (forced or not).
function preparerImportAi() {
  const it = aiItemChoisi();
  if (!it) return { erreur: 'Sélectionnez et analysez d\'abord un fichier ou une image avec l\'IA avant d\'importer.' };
  let source;
  let contenu = '';
  if (it.type === 'image') {
    const rows = collectVisionTableRows();
    if (!rows.length) return { erreur: 'Aucune ligne de mesure valide dans le tableau.' };
    source = { kind: 'DirectRows', rows };
  } else {
    contenu = it.content;
    source = { kind: 'TextMapped', mapping: it.mapping || it.result.mapping };
  }
  importState.nomFichier = it.name;
  return {
    lancer: (force) => invoke('import_ai', { payload: {
      common: { ...importCommon(force), file_name: it.name, content: contenu }, source_kind: source,
    } }),
  };
}

function extensionType(nom) {
  const n = nom.toLowerCase();
  if (n.endsWith('.png')) return 'image/png';
  if (/\.jpe?g$/.test(n)) return 'image/jpeg';
  if (n.endsWith('.webp')) return 'image/webp';
  if (n.endsWith('.json')) return 'application/json';
  if (/\.(csv|tsv|txt|dat|log)$/.test(n)) return 'text/plain';
  return '';
}

// Paths dropped from the system: read through the host, then queued.
async function deposerFichiersAi(chemins) {
  const fichiers = [];
  for (const chemin of chemins) {
    if (String(chemin).toLowerCase().endsWith('.nvs')) continue;
    const nom = nomSansDossier(chemin);
    try {
      const octets = await invoke('read_dropped_file', { path: chemin });
      fichiers.push(new File([new Uint8Array(octets)], nom, { type: extensionType(nom) }));
    } catch (e) {
      toast(String(e), true);
    }
  }
  if (fichiers.length) handleAiFiles(fichiers);
}

function dansZoneAi(p) {
  if (!p || !p.position || !panneauAiVisible()) return false;
  const ratio = window.devicePixelRatio || 1;
  const x = p.position.x / ratio;
  const y = p.position.y / ratio;
  const r = el('ai-dropzone').getBoundingClientRect();
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

// The shell's drag-and-drop events while the panel is shown.
function gererGlisserAi(evt) {
  const p = evt && evt.payload;
  if (!p || !panneauAiVisible()) return;
  const zone = el('ai-dropzone');
  if (p.type === 'enter' || p.type === 'over') zone.classList.toggle('is-dragover', dansZoneAi(p));
  else if (p.type === 'leave') zone.classList.remove('is-dragover');
  else if (p.type === 'drop') {
    zone.classList.remove('is-dragover');
    if (dansZoneAi(p)) deposerFichiersAi(Array.isArray(p.paths) ? p.paths : []);
  }
}

function wireAiImport() {
  el('ai-dropzone-icons').append(icone('fichier'), icone('image'));
  el('ai-input-files').addEventListener('change', (e) => { handleAiFiles(e.target.files); e.target.value = ''; });
  el('ai-input-dir').addEventListener('change', (e) => { handleAiFiles(e.target.files); e.target.value = ''; });
  el('btn-ai-analyze-all').addEventListener('click', runAiAnalysis);
  el('btn-ai-recalculate-preview').addEventListener('click', recalculateAiPreview);
  el('btn-open-settings-groq').addEventListener('click', () => { el('dlg-import').close(); ouvrirParametres(); });
  const zone = el('ai-dropzone');
  zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('is-dragover'); });
  zone.addEventListener('dragleave', () => zone.classList.remove('is-dragover'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('is-dragover');
    if (e.dataTransfer && e.dataTransfer.files) handleAiFiles(e.dataTransfer.files);
  });
  document.addEventListener('paste', (e) => {
    if (!panneauAiVisible() || !e.clipboardData) return;
    const pris = [];
    for (const item of Array.from(e.clipboardData.items || [])) {
      if (item.kind !== 'file' || !item.type.startsWith('image/')) continue;
      const f = item.getAsFile();
      if (!f) continue;
      const instant = new Date().toISOString().replace(/[:.]/g, '-');
      pris.push(new File([f], 'capture-' + instant + '.png', { type: item.type }));
    }
    if (pris.length) {
      handleAiFiles(pris);
      toast(pris.length + ' capture(s) collée(s) depuis le presse-papier.');
    }
  });
}
