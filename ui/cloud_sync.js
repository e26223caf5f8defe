// Cloud account block of the settings: register, log in and out, synchronise, per-project choices.
'use strict';

const CLOUD_ID_MOTIF = /^[a-z]{3,32}$/;

function erreurCloud(texte) {
  const ligne = el('cloud-error');
  ligne.textContent = texte;
  ligne.hidden = !texte;
}

// Identifier and password as the page checks them; null after showing the refusal.
function champsCloud() {
  erreurCloud('');
  const account = el('cloud-account').value.trim().toLowerCase();
  const password = el('cloud-password').value;
  if (!CLOUD_ID_MOTIF.test(account)) {
    erreurCloud("L'identifiant doit comporter 3 à 32 lettres minuscules (a-z uniquement).");
    return null;
  }
  if (!password || password.length < 8 || password.length > 30) {
    erreurCloud('Le mot de passe doit comporter entre 8 et 30 caractères.');
    return null;
  }
  return { account, password };
}

async function apresSynchroCloud(res) {
  await loadCloudStatus();
  renderCloudStatus();
  await loadProjects();
  return res;
}

async function cloudLogin() {
  const champs = champsCloud();
  if (!champs) return;
  const bouton = el('btn-cloud-login');
  const texte = bouton.textContent;
  bouton.disabled = true;
  bouton.textContent = 'Connexion en cours…';
  try {
    let statut;
    try {
      statut = await invoke('cloud_login', champs);
    } catch (e) {
      erreurCloud(String(e));
      return;
    }
    state.cloud = statut;
    renderCloudStatus();
    toast('Connecté au compte Cloud « ' + statut.account + ' ». Synchronisation…');
    try {
      const res = await invoke('cloud_sync');
      await apresSynchroCloud(res);
      toast('Synchronisation terminée : ' + texteBilanSynchro(res) + '.');
    } catch (e) {
      toast('Connecté, mais la synchronisation a échoué : ' + String(e), true);
    }
  } finally {
    bouton.textContent = texte;
    bouton.disabled = false;
  }
}

async function cloudRegister() {
  const champs = champsCloud();
  if (!champs) return;
  const invite = el('cloud-invite').value.trim().toUpperCase();
  if (!invite) {
    erreurCloud("Le code d'invitation est obligatoire pour une première inscription.");
    return;
  }
  const bouton = el('btn-cloud-register');
  const texte = bouton.textContent;
  bouton.disabled = true;
  bouton.textContent = 'Inscription en cours…';
  try {
    let statut;
    try {
      statut = await invoke('cloud_register', { ...champs, invite });
    } catch (e) {
      erreurCloud(String(e));
      return;
    }
    state.cloud = statut;
    renderCloudStatus();
    toast('Compte Cloud « ' + statut.account + ' » créé ! Envoi initial des données…');
    try {
      const res = await invoke('cloud_sync');
      await apresSynchroCloud(res);
      toast('Données synchronisées dans le Cloud : ' + res.uploaded + ' envoyé(s).');
    } catch (e) {
      toast("Compte créé, mais l'envoi initial a échoué : " + String(e), true);
    }
  } finally {
    bouton.textContent = texte;
    bouton.disabled = false;
  }
}

async function cloudLogout() {
  if (!(await confirm('Se déconnecter du compte Cloud sur cet appareil ? Vos données locales sont conservées.'))) return;
  try {
    state.cloud = await invoke('cloud_logout');
    renderCloudStatus();
    toast('Déconnecté du Projet Cloud.');
  } catch (e) {
    toast('La déconnexion du Cloud a échoué : ' + String(e), true);
  }
}

async function cloudSync() {
  const bouton = el('btn-cloud-sync');
  const texte = bouton.textContent;
  bouton.disabled = true;
  bouton.textContent = 'Synchronisation…';
  try {
    const res = await invoke('cloud_sync');
    toast('Synchronisation terminée : ' + texteBilanSynchro(res) + '.');
    await loadCloudStatus();
    renderCloudStatus();
    const projets = await loadProjects();
    if (state.project) {
      if (projets.some((p) => p.id === state.project.id)) {
        await loadPoints();
        if (state.detailPointId && el('dlg-detail').open) await renderDetail(state.detailPointId);
      } else {
        toast('Ce projet a été supprimé sur un autre poste.');
        goHome();
      }
    }
  } catch (e) {
    toast('La synchronisation Cloud a échoué : ' + String(e) + ' Réessayez plus tard.', true);
  } finally {
    bouton.textContent = texte;
    bouton.disabled = false;
  }
}

async function cloudSetAutoSync(enabled) {
  try {
    await invoke('cloud_set_auto_sync', { enabled });
    if (state.cloud) state.cloud.auto_sync = enabled;
  } catch (e) {
    console.warn('Synchronisation automatique :', e);
  }
}

async function renderCloudProjects() {
  const zone = el('cloud-projects');
  if (!zone) return;
  let prefs;
  try {
    prefs = await invoke('cloud_project_prefs');
  } catch (e) {
    clear(zone);
    zone.textContent = String(e);
    return;
  }
  clear(zone);
  for (const p of prefs) {
    const choix = h('select', { 'data-project-id': p.id, 'aria-label': 'Synchronisation de ' + p.name },
      h('option', { value: 'auto', text: 'Automatique' }),
      h('option', { value: 'on', text: 'Synchronisé' }),
      h('option', { value: 'off', text: 'Non synchronisé' }));
    choix.value = p.demo || p.excluded === true ? 'off' : p.excluded === false ? 'on' : 'auto';
    if (p.demo) {
      choix.disabled = true;
      choix.title = "Projet d'exemple : jamais synchronisé vers le Cloud";
    }
    choix.addEventListener('change', async () => {
      if (choix.value === 'auto') return;
      try {
        await invoke('cloud_set_project_excluded', { project_id: p.id, excluded: choix.value === 'off' });
      } catch (e) {
        toast(String(e), true);
      }
    });
    zone.appendChild(h('div', { class: 'cloud-projet' }, h('span', { text: p.name }), choix));
  }
}

function wireCloudSync() {
  el('btn-cloud-login').addEventListener('click', cloudLogin);
  el('btn-cloud-register').addEventListener('click', cloudRegister);
  el('btn-cloud-sync').addEventListener('click', cloudSync);
  el('btn-cloud-logout').addEventListener('click', unParRafale(cloudLogout));
  el('cloud-auto-sync').addEventListener('change', (e) => cloudSetAutoSync(e.target.checked));
  const entree = (id, action) => el(id).addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    action();
  });
  entree('cloud-password', cloudLogin);
  entree('cloud-invite', cloudRegister);
}

// The scripts load after the body; a page without the block (tests) has nothing to wire.
if (el('btn-cloud-login')) wireCloudSync();
