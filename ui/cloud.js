// Cloud status, progress and start-up sync.
'use strict';

/* ---------------------------------------------- services of the cloud */

async function loadCloudStatus() {
  try {
    state.cloud = await invoke('cloud_status');
  } catch (e) {
    console.warn('Statut Cloud indisponible :', e);
    state.cloud = { logged_in: false, account: null, last_sync_at: null, auto_sync: true };
  }
}

function renderCloudStatus() {
  const zone = el('cloud-status');
  if (!zone) return;
  const c = state.cloud;
  zone.textContent = c && c.logged_in
    ? 'Connecté : ' + (c.account || '') + ' · dernière synchronisation ' + fmtLocal(c.last_sync_at)
    : 'Non connecté.';
}

function popoverMontrer(id, montrer) {
  const p = el(id);
  if (!p || typeof p.showPopover !== 'function') return;
  try {
    if (montrer) p.showPopover();
    else p.hidePopover();
  } catch (e) {
    /* already in that state */
  }
}

function listenCloudProgress() {
  return Promise.all([
    ecouter('cloud-progress', (evt) => {
      const p = (evt && evt.payload) || {};
      const id = cloudDemarrageEnCours ? 'cloud-demarrage' : 'cloud-progress';
      el(id + '-label').textContent = [p.label, p.project].filter(Boolean).join(' — ');
      const barre = el(id + '-bar');
      if (p.total > 0) {
        barre.max = p.total;
        barre.value = p.done || 0;
      } else {
        barre.removeAttribute('value');
      }
      popoverMontrer(id, true);
    }),
    ecouter('cloud-progress-end', () => popoverMontrer('cloud-progress', false)),
  ]);
}

function etapeCloudDemarrage(texte) {
  cloudDemarrageEnCours = true;
  el('cloud-demarrage-label').textContent = texte;
  el('cloud-demarrage-bar').removeAttribute('value');
  popoverMontrer('cloud-demarrage', true);
}

async function synchroCloudDemarrage() {
  try {
    const res = await invoke('cloud_sync');
    if (res && (res.uploaded > 0 || res.downloaded > 0)) {
      toast('Synchronisation Cloud : ' + res.uploaded + ' envoyé(s), ' + res.downloaded + ' reçu(s).');
      await loadCloudStatus();
      renderCloudStatus();
      if (!state.project) await loadProjects();
    }
  } catch (e) {
    toast('Synchronisation Cloud impossible : ' + String(e), true);
  } finally {
    cloudDemarrageEnCours = false;
    popoverMontrer('cloud-demarrage', false);
  }
}
