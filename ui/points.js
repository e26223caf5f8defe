// Points list of the workspace, source labels and point deletion.
'use strict';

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
  if (estSerieRommaDirect(serie)) return 'ROMMA en direct';
  return LIBELLES_SOURCES[serie.source_type] || serie.source_type;
}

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
    const ligne = h('li', {
      class: 'point-row', role: 'option', 'data-point-id': p.id, tabindex: '0', 'aria-label': p.name + ' — ' + p.category + (p.size ? ' ' + p.size : ''),
      onclick: () => NvsMap.toggleSelection(p.id),
      onkeydown: (e) => {
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        NvsMap.toggleSelection(p.id);
      },
    },
      h('div', { class: 'point-ligne' },
        h('span', { class: 'point-nom', text: p.name }),
        h('span', { class: 'chip', text: p.category }),
        p.size ? h('span', { class: 'chip', text: p.size }) : null,
        h('span', { class: 'point-actions' },
          bouton('Détail', () => openDetail(p.id)),
          bouton('Modifier', () => openPointDialog('edit', p)),
          bouton('Supprimer', () => demanderSuppressionPoint(p)))),
      h('div', { class: 'point-meta', text: altitude + ' · ' + fmtNumber(p.series_count) + ' série(s) · ' +
        p.latitude.toFixed(4) + ', ' + p.longitude.toFixed(4) }));
    corps.appendChild(ligne);
  }
  corps.hidden = state.points.length === 0;
  el('points-empty').hidden = state.points.length > 0;
  NvsMap.setPoints(state.points);
  state.selectedIds = NvsMap.getSelection();
  renderSelection();
  if (state.detailPointId && el('dlg-detail').open) renderDetail(state.detailPointId);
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
