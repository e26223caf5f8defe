// Imports window: every series imported into the project.
'use strict';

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
