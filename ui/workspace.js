// Project workspace: stations panel pages, map wiring, back and forward navigation, selection.
'use strict';

let pageStations = 0;

function showStationsPage(index) {
  pageStations = Math.max(0, Math.min(1, index));
  el('stations-page-0').hidden = pageStations !== 0;
  el('stations-page-1').hidden = pageStations !== 1;
  el('stations-title').textContent = pageStations === 0 ? 'Points' : 'Export';
  for (const d of document.querySelectorAll('.pager-dot')) d.classList.toggle('is-active', Number(d.dataset.page) === pageStations);
  el('stations-prev').disabled = pageStations === 0;
  el('stations-next').disabled = pageStations === 1;
  if (pageStations === 1) renderExportPage();
}

async function enterWorkspace() {
  el('view-projects').hidden = true;
  el('view-home').hidden = true;
  NvsElitech.close();
  el('view-project').hidden = false;
  el('topbar-project').textContent = state.project ? state.project.name : '';
  el('topbar-sep').hidden = false;
  el('btn-home').disabled = false;
  showStationsPage(0);
  resetAgentBlock();
  NvsCross.reset();
  NvsCrossPlein.reset();
  renderSelection();
  playReveal();
  NvsMap.ensure('map', {
    onCreateHere: (lat, lon) => openPointDialog('create', { latitude: lat, longitude: lon }),
    onEditPoint: (id) => {
      const p = state.points.find((x) => x.id === id);
      if (p) openPointDialog('edit', p);
    },
    onOpenDetail: (id) => openDetail(id),
    onFetchData: (id) => onFetchData(id),
    onSelectionChange: (ids) => {
      state.selectedIds = ids;
      renderSelection();
    },
  });
  NvsMap.refresh();
  try {
    await loadPoints();
  } catch (e) {
    toast(String(e), true);
  }
}

let minuterieReveal = null;

function playReveal() {
  const v = el('view-project');
  v.classList.remove('is-revealing');
  void v.offsetWidth;
  v.classList.add('is-revealing');
  clearTimeout(minuterieReveal);
  minuterieReveal = setTimeout(() => v.classList.remove('is-revealing'), 700);
}

function backToProjects() {
  if (state.project) navState.projetQuitte = state.project.id;
  state.project = null;
  state.selectedIds = [];
  state.detailPointId = null;
  resetAgentBlock();
  NvsCross.destroy();
  annulerRemplissage();
  NvsTypewriter.cancel(el('home-script'));
  NvsMap.destroy();
  if (el('dlg-detail').open) el('dlg-detail').close();
  NvsElitech.close();
  el('view-home').hidden = true;
  el('view-project').hidden = true;
  el('view-projects').hidden = false;
  el('topbar-project').textContent = '';
  el('topbar-sep').hidden = true;
  el('btn-home').disabled = true;
  loadProjects().catch((e) => toast(String(e), true));
}

function goHome() {
  if (NvsMobile.actif && NvsMobile.retourAccueil()) return;
  if (NvsElitech.isOpen()) {
    closeElitechPage();
    if (state.project) backToProjects();
    return;
  }
  if (state.project) backToProjects();
}

function navigateAndroidBack() {
  if (NvsMobile.actif && NvsMobile.retourAccueil()) return true;
  if (NvsElitech.isOpen()) {
    if (NvsElitech.fermerOngletActif()) return true;
    closeElitechPage();
    if (state.project) backToProjects();
    return true;
  }
  if (state.project) {
    backToProjects();
    return true;
  }
  return false;
}
window.__nvsAndroidBack = navigateAndroidBack;

function naviguerAvant() {
  if (state.project || el('view-projects').hidden || !navState.projetQuitte) return false;
  const id = navState.projetQuitte;
  navState.projetQuitte = null;
  openProject(id);
  return true;
}

// The measurements of some point changed, wherever the edit was made: the screens that show
// figures of the selected points ask for them again.
function mesuresModifiees() {
  if (state.selectedIds && state.selectedIds.length) NvsCross.reload();
}

function renderSelection() {
  const ids = state.selectedIds;
  const choisis = new Set(ids);
  for (const row of document.querySelectorAll('#points-body [data-point-id]')) {
    row.classList.toggle('is-picked', choisis.has(row.dataset.pointId));
    row.setAttribute('aria-selected', choisis.has(row.dataset.pointId) ? 'true' : 'false');
  }
  // The bar keeps its room while empty: the first selection must not push the rows under the pointer.
  el('selection-bar').classList.toggle('is-vide', ids.length === 0);
  el('selection-count').textContent = ids.length === 1 ? '1 point sélectionné' : choisis.size + ' points sélectionnés';
  NvsMap.setSelectionColors(NvsCross.paletteFor(ids));
  NvsCross.setSelection(ids);
  renderAgentActions();
  planifierAnalyseAuto();
  if (pageStations === 1) renderExportPage();
}
