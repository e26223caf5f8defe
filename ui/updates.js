// Updates: the update bar, the "Mises à jour" settings, the .nvs package dialog and the start-up check.
'use strict';

const majState = { reglages: null, disponible: null };
let pendingPackagePath = null;

const MAJ_VERSION_SIMPLE = /^[0-9]{1,4}\.[0-9]{1,4}\.[0-9]{1,4}(-[A-Za-z0-9.-]{1,20})?$/;

function formatDateMaj(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return new Intl.DateTimeFormat('fr-FR', { dateStyle: 'medium', timeStyle: 'short' }).format(d);
}

function renderUpdateSettings(u) {
  majState.reglages = u;
  document.querySelectorAll('input[name="update-mode"]').forEach((r) => { r.checked = r.value === u.mode; });
  el('setting-update-beta').checked = u.channel === 'beta';
  let info = 'Version installée : ' + u.current_version + (u.current_is_prerelease ? ' (bêta)' : '') + '.';
  if (u.channel === 'beta') info += ' Canal : bêta.';
  if (u.last_check_at) info += ' Dernière vérification : ' + formatDateMaj(u.last_check_at) + '.';
  if (u.skipped_version) info += ' Version ignorée : ' + u.skipped_version + '.';
  el('setting-update-info').textContent = info;
}

async function loadUpdateSettings() {
  try {
    renderUpdateSettings(await invoke('update_settings'));
  } catch (e) {
    console.warn('Réglages de mise à jour indisponibles :', e);
  }
}

async function changerModeMaj(mode) {
  try {
    renderUpdateSettings(await invoke('set_update_mode', { mode }));
    toast(mode === 'off' ? 'Vérification des mises à jour désactivée.' : 'Vérification des mises à jour activée.');
  } catch (e) {
    toast(String(e), true);
  }
}

async function changerCanalMaj(beta) {
  try {
    renderUpdateSettings(await invoke('set_update_channel', { channel: beta ? 'beta' : 'stable' }));
    toast(beta ? 'Canal bêta activé : la prochaine vérification proposera aussi les versions bêta.'
      : 'Retour au canal officiel : seules les versions officielles seront proposées.');
  } catch (e) {
    toast(String(e), true);
  }
}

function afficherBandeauMiseAJour(offre) {
  majState.disponible = offre;
  const actuelle = majState.reglages ? majState.reglages.current_version : '';
  el('update-bar-text').textContent = offre.prerelease
    ? 'Version bêta ' + offre.version + ' de Nivaloe disponible, pour tester les nouveautés (vous avez la ' + actuelle + ').'
    : 'Nivaloe ' + offre.version + ' est disponible (vous avez la ' + actuelle + ').';
  const notes = el('update-bar-notes');
  notes.textContent = offre.notes || '';
  notes.hidden = true;
  el('update-bar-notes-toggle').hidden = !offre.notes;
  el('update-bar').hidden = false;
}

async function verifierMaintenant() {
  const bouton = el('btn-check-update');
  const resultat = el('setting-update-result');
  resultat.hidden = false;
  resultat.textContent = 'Vérification en cours…';
  cacherErreurPres(bouton, el('setting-error'));
  bouton.disabled = true;
  try {
    const r = await invoke('check_for_update', { manual: true });
    // The settings line (last check) and the result change together.
    await loadUpdateSettings();
    if (r.available) {
      resultat.textContent = 'La version ' + r.available.version + (r.available.prerelease ? ' (version bêta)' : '') + ' est disponible.';
    } else {
      resultat.textContent = 'Vous avez la dernière version (' + r.current_version + ').';
    }
    if (r.available) afficherBandeauMiseAJour(r.available);
  } catch (e) {
    resultat.hidden = true;
    erreurPres(bouton, String(e), el('setting-error'));
  } finally {
    bouton.disabled = false;
  }
}

async function verifierMisesAJourAuDemarrage() {
  try {
    const r = await invoke('check_for_update', { manual: false });
    if (r && r.available && !r.skipped) {
      if (!majState.reglages) majState.reglages = { current_version: r.current_version };
      afficherBandeauMiseAJour(r.available);
    }
  } catch (e) {
    console.info('Vérification des mises à jour impossible :', e);
  }
}

async function telechargerMiseAJour() {
  const offre = majState.disponible;
  if (!offre) return;
  let url = offre.url;
  if (MAJ_VERSION_SIMPLE.test(offre.version)) {
    try {
      url = new URL(offre.url).origin + '/nvs/download/?maj=' + offre.version;
    } catch (e) { /* the offer's own address stays */ }
  }
  try {
    await invoke('open_update_download', { url });
  } catch (e) {
    toast(String(e), true);
  }
}

async function ignorerVersion() {
  const offre = majState.disponible;
  if (!offre) return;
  try {
    renderUpdateSettings(await invoke('skip_update_version', { version: offre.version }));
    el('update-bar').hidden = true;
    toast('La version ' + offre.version + ' ne sera plus signalée.');
  } catch (e) {
    toast(String(e), true);
  }
}

function promptPackageUpdate(inspection) {
  if (!inspection || !inspection.manifest) return;
  pendingPackagePath = inspection.file_path;
  const m = inspection.manifest;
  el('pkg-update-title').textContent = m.title || ('Mise à jour v' + m.version);
  el('pkg-current-version').textContent = 'v' + inspection.current_version;
  el('pkg-new-version').textContent = 'v' + m.version;
  el('pkg-update-changelog').textContent = m.changelog || 'Aucun détail fourni.';
  hideError(el('pkg-update-error'));
  const bouton = el('btn-pkg-install');
  bouton.disabled = false;
  bouton.textContent = 'Installer la mise à jour et redémarrer';
  const dlg = el('dlg-package-update');
  if (!dlg.open) dlg.showModal();
}

async function applyPackageUpdate() {
  const bouton = el('btn-pkg-install');
  bouton.disabled = true;
  bouton.textContent = 'Installation en cours...';
  hideError(el('pkg-update-error'));
  try {
    await invoke('apply_nvs_package', { path: pendingPackagePath });
  } catch (e) {
    bouton.disabled = false;
    bouton.textContent = 'Installer la mise à jour et redémarrer';
    showError(el('pkg-update-error'), String(e));
  }
}

async function ouvrirPaquet(chemin) {
  try {
    promptPackageUpdate(await invoke('inspect_nvs_package', { path: chemin }));
  } catch (e) {
    toast(String(e), true);
  }
}

async function handleOpenNvsPackageFile() {
  try {
    const dlg = window.__NVS__ && window.__NVS__.dialog;
    if (!dlg) throw new Error('boîte de dialogue indisponible');
    const choix = await dlg.open({
      title: 'Sélectionner un paquet de mise à jour .nvs',
      filters: [{ name: 'Paquet NVS (*.nvs)', extensions: ['nvs'] }],
      multiple: false,
    });
    if (!choix) return;
    const chemin = typeof choix === 'string' ? choix : choix.path;
    if (!chemin) return;
    promptPackageUpdate(await invoke('inspect_nvs_package', { path: chemin }));
  } catch (e) {
    toast(String(e), true);
  }
}

function wireUpdates() {
  document.querySelectorAll('input[name="update-mode"]').forEach((r) => {
    r.addEventListener('change', () => { if (r.checked) changerModeMaj(r.value); });
  });
  el('setting-update-beta').addEventListener('change', (e) => changerCanalMaj(e.target.checked));
  el('btn-check-update').addEventListener('click', verifierMaintenant);
  el('btn-open-nvs-package').addEventListener('click', () => {
    const reglages = el('dlg-settings');
    if (reglages.open) reglages.close();
    handleOpenNvsPackageFile();
  });
  el('update-bar-notes-toggle').addEventListener('click', () => {
    const notes = el('update-bar-notes');
    notes.hidden = !notes.hidden;
  });
  el('btn-update-download').addEventListener('click', telechargerMiseAJour);
  el('btn-update-skip').addEventListener('click', unParRafale(ignorerVersion));
  el('btn-update-later').addEventListener('click', () => { el('update-bar').hidden = true; });
  el('btn-pkg-install').addEventListener('click', applyPackageUpdate);
}
