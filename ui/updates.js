// Updates: .nvs packages and the start-up check.
'use strict';

let paquetEnCours = null;

function promptPackageUpdate(inspection) {
  if (!inspection || !inspection.manifest) return;
  paquetEnCours = inspection.file_path;
  const m = inspection.manifest;
  hideError(el('pkg-update-error'));
  el('pkg-update-title').textContent = m.title || ('Mise à jour v' + m.version);
  el('pkg-update-versions').textContent = 'Version actuelle : ' + inspection.current_version + ' · nouvelle version : ' + m.version;
  el('pkg-update-notes').textContent = m.changelog || m.notes || 'Aucun détail fourni.';
  el('dlg-package-update').showModal();
}

async function installerPaquet() {
  hideError(el('pkg-update-error'));
  try {
    await invoke('apply_nvs_package', { path: paquetEnCours });
  } catch (e) {
    showError(el('pkg-update-error'), String(e));
  }
}

async function verifierMisesAJourAuDemarrage() {
  try {
    const r = await invoke('check_for_update', { manual: false });
    if (r && r.available && !r.skipped) {
      const v = r.available.version || r.available;
      el('update-bar-texte').textContent = 'Nivaloe ' + v + ' est disponible.';
      el('update-bar').hidden = false;
    }
  } catch (e) {
    console.warn('Vérification des mises à jour impossible :', e);
  }
}

async function loadUpdateSettings() {
  try {
    const u = await invoke('update_settings');
    el('update-version-line').textContent = 'Version installée : ' + u.current_version + '.';
    el('setting-update-notify').checked = u.mode !== 'off';
    el('setting-update-beta').checked = u.channel === 'beta';
  } catch (e) {
    console.warn('Réglages de mise à jour indisponibles :', e);
  }
}

async function ouvrirPaquet(chemin) {
  try {
    promptPackageUpdate(await invoke('inspect_nvs_package', { path: chemin }));
  } catch (e) {
    toast(String(e), true);
  }
}
