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

// "{} envoyé(s), {} reçu(s)", then the deletions of both directions when there were some, then the
// hand corrections of this device that another device's replaced.
function texteBilanSynchro(res) {
  const remplacees = (res.details || []).filter((d) => /^\d+ corrections? remplacées? par /.test(d));
  return res.uploaded + ' envoyé(s), ' + res.downloaded + ' reçu(s)' + (res.deleted > 0 ? ', ' + res.deleted + ' suppression(s)' : '') +
    remplacees.map((d) => ' ; ' + d).join('');
}

function synchroAChange(res) {
  return !!res && (res.uploaded > 0 || res.downloaded > 0 || res.deleted > 0);
}

function texteDerniereSynchro(secondes) {
  if (!secondes) return 'Dernière synchronisation : aucune.';
  const d = new Date(secondes * 1000);
  const deux = (n) => String(n).padStart(2, '0');
  return 'Dernière synchronisation : ' + d.toLocaleDateString('fr-FR') + ' à ' + deux(d.getHours()) + ':' + deux(d.getMinutes()) + '.';
}

function renderCloudStatus() {
  if (!el('cloud-logged-in')) return;
  const c = state.cloud || { logged_in: false };
  if (c.logged_in) renderCloudProjects();
  const erreur = el('cloud-error');
  erreur.hidden = true;
  erreur.textContent = '';
  // A session that no longer opens here: the login form again, with the account and the reason.
  const rouverte = c.logged_in && !!c.session_error;
  el('cloud-logged-out').hidden = !!c.logged_in && !rouverte;
  el('cloud-logged-in').hidden = !c.logged_in || rouverte;
  if (rouverte) {
    el('cloud-account').value = c.account || '';
    el('cloud-password').value = '';
    erreur.textContent = 'La session du compte « ' + (c.account || '') + ' » ne s\'ouvre plus sur cet appareil. ' +
      c.session_error + ' Saisissez votre mot de passe puis « Se connecter ».';
    erreur.hidden = false;
  } else if (c.logged_in) {
    el('cloud-display-account').textContent = c.account || '';
    el('cloud-sync-status').textContent = texteDerniereSynchro(c.last_sync_at);
    el('cloud-auto-sync').checked = c.auto_sync !== false;
  } else {
    el('cloud-password').value = '';
    el('cloud-invite').value = '';
  }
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

// A determinate bar when the total is known, else the sliding one.
function barreCloud(id, done, total) {
  const barre = el(id + '-bar');
  const compte = el(id + '-count');
  if (total > 0) {
    barre.classList.remove('indetermine');
    barre.style.width = Math.min(100, Math.round((100 * (done || 0)) / total)) + '%';
    compte.textContent = (done || 0) + '/' + total;
  } else {
    barre.classList.add('indetermine');
    barre.style.width = '';
    compte.textContent = '';
  }
}

const PHASES_CLOUD = { verification: 'Vérification', reception: 'Réception', envoi: 'Envoi', suppression: 'Suppression' };

function listenCloudProgress() {
  return Promise.all([
    ecouter('cloud-progress', (evt) => {
      const p = (evt && evt.payload) || {};
      const phase = PHASES_CLOUD[p.phase] || 'Synchronisation';
      if (cloudDemarrageEnCours) {
        popoverMontrer('cloud-demarrage', true);
        el('cloud-demarrage-titre').textContent = p.projet ? 'Projet Cloud : ' + p.projet : 'Projet Cloud';
        el('cloud-demarrage-label').textContent = phase + ' : ' + (p.label || '');
        barreCloud('cloud-demarrage', p.done, p.total);
      } else {
        popoverMontrer('cloud-progress', true);
        el('cloud-progress-phase').textContent = phase;
        el('cloud-progress-label').textContent = p.label || '';
        barreCloud('cloud-progress', p.done, p.total);
      }
    }),
    ecouter('cloud-progress-end', () => {
      if (!cloudDemarrageEnCours) popoverMontrer('cloud-progress', false);
    }),
  ]);
}

function etapeCloudDemarrage(texte) {
  cloudDemarrageEnCours = true;
  popoverMontrer('cloud-demarrage', true);
  el('cloud-demarrage-label').textContent = texte;
  el('cloud-demarrage-titre').textContent = 'Projet Cloud';
  barreCloud('cloud-demarrage', 0, 0);
}

async function synchroCloudDemarrage() {
  etapeCloudDemarrage('Vérification des paquets…');
  try {
    const res = await invoke('cloud_sync');
    if (synchroAChange(res)) {
      toast('Synchronisation Cloud : ' + texteBilanSynchro(res) + '.');
      await loadCloudStatus();
      renderCloudStatus();
      await loadProjects();
    }
  } catch (e) {
    console.warn('Synchronisation Cloud au démarrage :', e);
    toast('Synchronisation Cloud impossible : ' + String(e), true);
  } finally {
    cloudDemarrageEnCours = false;
    popoverMontrer('cloud-demarrage', false);
  }
}
