// Map services: tiles cache line and the export page.
'use strict';

async function loadTilesCacheInfo() {
  const info = await invoke('tiles_cache_info');
  state.tilesCache = info;
  const ligne = el('setting-tiles-cache');
  if (ligne) ligne.textContent = texteCacheTuiles(info);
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
  // One export at a time: a double click opens one save box.
  const exporter = unParRafale(async (e, format) => {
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
  });
  page.appendChild(h('div', { class: 'unit-actions' },
    h('button', { type: 'button', class: 'btn btn-small', text: 'Exporter en CSV', onclick: (e) => exporter(e, 'csv') }),
    h('button', { type: 'button', class: 'btn btn-small', text: 'Exporter en TXT', onclick: (e) => exporter(e, 'txt') }),
    h('button', { type: 'button', class: 'btn btn-small', text: 'Exporter en HTML', onclick: (e) => exporter(e, 'html') })));
  page.appendChild(message);
}
