// Projects list, project creation and opening, project management and undo.
'use strict';

/* ------------------------------------------------------ projects list */

function badgeExemple() {
  return h('span', { class: 'badge-exemple', text: 'Exemple', title: 'Données synthétiques, jamais synchronisées vers le Cloud' });
}

async function loadProjects() {
  const projets = await invoke('list_projects');
  const corps = el('projects-body');
  clear(corps);
  const vide = projets.length === 0;
  el('projects-empty').hidden = !vide;
  el('projects-demo').hidden = !vide;
  el('projects-table').hidden = vide;
  for (const p of projets) {
    corps.appendChild(h('tr', { class: 'row-click', 'data-project-id': p.id, onclick: () => openProject(p.id) },
      h('td', null, h('span', { class: 'nom-projet', text: p.name }), p.is_demo ? badgeExemple() : null),
      h('td', { class: 'num', text: fmtNumber(p.point_count) }),
      h('td', { class: 'muted', text: fmtLocal(p.last_opened_at) }),
      h('td', { class: 'col-etroite' }, h('span', { class: 'lien', text: 'Ouvrir →' }))));
  }
  return projets;
}

function ouvrirNouveauProjet() {
  hideError(el('project-error'));
  el('form-project').reset();
  el('dlg-project').showModal();
}

async function submitProject(event) {
  event.preventDefault();
  hideError(el('project-error'));
  try {
    const projet = await invoke('create_project', { name: el('project-name').value });
    el('dlg-project').close();
    await loadProjects();
    toast('Projet « ' + projet.name + ' » créé.');
    await openProject(projet.id);
  } catch (e) {
    showError(el('project-error'), String(e));
  }
}

async function creerProjetExemple() {
  const btn = el('btn-demo-project');
  btn.disabled = true;
  try {
    const projet = await invoke('create_demo_project');
    toast('Projet d\'exemple créé : données fictives, supprimable depuis Paramètres › Gestion des projets.');
    await loadProjects();
    await openProject(projet.id);
  } catch (e) {
    toast(String(e), true);
  } finally {
    btn.disabled = false;
  }
}

async function openProject(projectId) {
  let ouvert;
  try {
    ouvert = await invoke('open_project', { project_id: projectId });
  } catch (e) {
    toast(String(e), true);
    return;
  }
  state.project = ouvert;
  state.detailPointId = null;
  state.selectedIds = [];
  state.exportSelection = new Set();
  showHomeScreen(ouvert);
  if (state.cloud && state.cloud.logged_in && state.cloud.auto_sync && !cloudAutoSyncFaite) {
    cloudAutoSyncFaite = true;
    invoke('cloud_sync').then(async (res) => {
      if (synchroAChange(res)) {
        toast('Synchronisation Cloud : ' + texteBilanSynchro(res) + '.');
        await loadCloudStatus();
        renderCloudStatus();
      }
    }).catch((e) => console.warn('Synchro Cloud auto :', e));
  }
}

/* ------------------------------------------------- services of the store */

async function renderProjetsGestion() {
  const corps = el('setting-projects-body');
  if (!corps) return;
  try {
    const projets = await invoke('list_projects');
    clear(corps);
    if (!projets.length) {
      corps.appendChild(h('tr', null, h('td', { colspan: '3', class: 'muted', text: 'Aucun projet.' })));
      return;
    }
    for (const p of projets) {
      corps.appendChild(h('tr', null,
        h('td', null, h('span', { class: 'nom-projet', text: p.name }), p.is_demo ? badgeExemple() : null),
        h('td', { class: 'num', text: fmtNumber(p.point_count) + ' points' }),
        h('td', { class: 'col-etroite' },
          h('button', { type: 'button', class: 'btn btn-small btn-danger-ghost', text: 'Supprimer', onclick: (e) => supprimerProjetUneFois(e, p) }))));
    }
  } catch (e) {
    erreurPres(corps, String(e), el('setting-error'));
  }
}

// One deletion at a time, whatever the row: its question is asked once.
const supprimerProjetUneFois = unParRafale((e, p) => supprimerProjet(p));

async function supprimerProjet(p) {
  let annulable = true;
  try {
    const compte = await invoke('project_measurement_count', { project_id: p.id });
    annulable = compte.undoable !== false;
  } catch (e) {
    annulable = true;
  }
  const message = 'Supprimer le projet « ' + p.name + ' »' + (!p.point_count ? ' (il ne contient aucun point)' : p.point_count === 1 ? ' et son point' : ' et ses ' + fmtPointCount(p.point_count)) + ' ?\n\n' + (annulable
    ? 'Ctrl+Z annule la suppression tant que l\'application reste ouverte.'
    : 'Ce projet est trop volumineux pour être gardé en mémoire : la suppression ne pourra pas être annulée.');
  if (!(await confirm(message))) return;
  const corps = el('setting-projects-body');
  cacherErreurPres(corps, el('setting-error'));
  try {
    await invoke('delete_project', { project_id: p.id });
    if (state.project && state.project.id === p.id) {
      location.reload();
      return;
    }
    renderProjetsGestion();
    if (!state.project) loadProjects().catch((e) => toast(String(e), true));
  } catch (e) {
    erreurPres(corps, String(e), el('setting-error'));
  }
}

async function annulerOuRetablir(sens) {
  try {
    const label = await invoke(sens === 'redo' ? 'redo_last' : 'undo_last');
    if (label === null || label === undefined) {
      toast(sens === 'redo' ? 'Rien à rétablir.' : 'Rien à annuler.');
      return;
    }
    toast((sens === 'redo' ? 'Rétabli' : 'Annulé') + ' : ' + label + '.');
    if (state.project) await loadPoints();
    if (!state.project) loadProjects().catch((e) => toast(String(e), true));
    if (el('dlg-settings').open) renderProjetsGestion();
  } catch (e) {
    toast(String(e), true);
  }
}
