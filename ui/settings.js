// Settings frame: loading, rendering and saving settings and keys; clearing all data.
'use strict';

async function loadSettings() {
  const resultats = await Promise.allSettled([
    invoke('infoclimat_settings'),
    invoke('agent_settings'),
    invoke('get_ssh_relay_status').catch((e) => {
      console.warn('Impossible de charger le statut du relai SSH :', e);
      return state.sshRelay;
    }),
    invoke('romma_settings').catch((e) => {
      console.warn('Réglages ROMMA indisponibles :', e);
      return state.romma;
    }),
    loadTilesCacheInfo().catch((e) => console.warn('Cache de tuiles :', e)),
    loadUpdateSettings(),
    loadIssuedShares(),
    loadCloudStatus(),
  ]);
  if (resultats[0].status === 'rejected') throw resultats[0].reason;
  if (resultats[1].status === 'rejected') throw resultats[1].reason;
  state.infoclimat = resultats[0].value;
  state.agent = resultats[1].value;
  state.userName = state.agent && state.agent.user_name != null ? state.agent.user_name : null;
  state.sshRelay = resultats[2].value;
  state.romma = resultats[3].value;
  renderSettings();
  planifierRommaAuto();
}

let minuterieQuota = null;

async function ouvrirParametres() {
  hideError(el('setting-error'));
  const nom = el('setting-user-name');
  const refresh = el('setting-refresh');
  nom.disabled = true;
  refresh.disabled = true;
  const dlg = el('dlg-settings');
  if (!dlg.open) dlg.showModal();
  afficherQuotaPartage(false);
  clearInterval(minuterieQuota);
  minuterieQuota = setInterval(() => {
    if (!dlg.open) {
      clearInterval(minuterieQuota);
      minuterieQuota = null;
      return;
    }
    afficherQuotaPartage(true);
  }, 10000);
  chargerAppareil();
  requestAnimationFrame(() => { el('settings-form').scrollTop = 0; });
  renderProjetsGestion();
  try {
    await loadSettings();
  } catch (e) {
    showError(el('setting-error'), String(e));
  } finally {
    nom.disabled = false;
    refresh.disabled = false;
  }
}

function renderKeyStatus(box, key, keyFile) {
  if (!box) return;
  clear(box);
  const k = key || {};
  if (k.configured) {
    box.appendChild(h('div', { class: 'key-line' },
      h('span', { class: 'chip chip-primary', text: 'Clé configurée' }),
      h('span', { class: 'mono', text: k.hint + ' · ' + k.length + ' caractères' })));
    if (k.source_path) box.appendChild(h('p', { class: 'hint', text: 'Lue dans ' + k.source_path }));
  } else {
    box.appendChild(h('div', { class: 'key-line' },
      h('span', { class: 'chip', text: 'Aucune clé' }),
      h('span', { class: 'muted mono', text: keyFile || '' })));
    box.appendChild(h('p', { class: 'hint', text: k.problem || '' }));
  }
}

function renderSettings() {
  const s = state.infoclimat;
  if (!s) return;
  el('setting-refresh').value = s.refresh_min_minutes;
  el('setting-attribution').textContent = 'Mention affichée avec ces données : « ' + s.attribution + ' ». ' +
    'Chaque appel couvre au plus ' + s.max_days_per_request + ' jours ; ' +
    'les périodes plus longues sont découpées automatiquement.';
  renderKeyStatus(el('setting-key'), s.key, s.key_file);
  el('setting-infoclimat-key-input').value = '';
  renderRommaSettings();
  el('setting-user-name').value = state.userName || '';
  const prefs = NvsElitech.getPrefs();
  el('setting-elitech-close-on-exit').checked = !!prefs.closeTabsOnExit;
  for (const r of document.querySelectorAll('input[name="elitech-tab-position"]')) r.checked = r.value === prefs.tabPosition;
  const a = state.agent;
  if (a) {
    renderKeyStatus(el('setting-groq-key'), a.key, a.key_file);
    el('setting-groq-key-input').value = '';
    el('setting-groq-model').textContent = 'Modèle : ' + a.model + '. Le palier gratuit est plafonné à ' +
      fmtNumber(a.tokens_per_minute) + ' tokens par minute, soit environ six analyses consécutives — au-delà, l\'agent répond qu\'il faut attendre.';
    if (a.key_signup_url) {
      el('setting-groq-key-link').textContent = a.key_signup_url.replace(/^https?:\/\//, '');
      el('onboarding-key-link').textContent = a.key_signup_url.replace(/^https?:\/\//, '');
    }
  }
  renderSshRelay();
  renderShareBlock();
  renderCloudStatus();
}

async function saveSettings() {
  const err = el('setting-error');
  hideError(err);
  const minutes = nombreSaisi(el('setting-refresh').value);
  if (minutes === null || !Number.isInteger(minutes) || minutes < 1) {
    erreurSurChamp(err, 'Indiquez un nombre entier de minutes (1 au minimum).', el('setting-refresh'));
    return;
  }
  try {
    const nom = el('setting-user-name').value.trim();
    if (nom !== (state.userName || '')) {
      state.userName = await invoke('set_user_name', { name: nom });
    }
    if (!state.infoclimat || state.infoclimat.refresh_min_minutes !== minutes) {
      state.infoclimat = await invoke('set_infoclimat_refresh_minutes', { minutes });
      toast('Rafraîchissement automatique limité à un appel toutes les ' + minutes + ' minutes.');
    }
    renderSettings();
  } catch (e) {
    showError(err, String(e));
  }
}

const MESSAGE_CLE_VIDE = 'Collez une clé dans le champ avant d\'enregistrer. Laisser le champ vide ne supprime pas la clé déjà en place.';

async function saveGroqKey(cle) {
  const a = await invoke('set_groq_key', { key: cle });
  state.agent = a;
  if (a && a.user_name !== undefined) state.userName = a.user_name;
  renderSettings();
  return a;
}

async function saveInfoclimatKey(cle) {
  state.infoclimat = await invoke('set_infoclimat_key', { key: cle });
  renderSettings();
}

async function enregistrerCle(champId, ecrire, message) {
  const err = el('setting-error');
  hideError(err);
  const cle = el(champId).value.trim();
  if (!cle) {
    showError(err, MESSAGE_CLE_VIDE);
    return;
  }
  try {
    await ecrire(cle);
    el(champId).value = '';
    toast(message);
  } catch (e) {
    showError(err, String(e));
  }
}

async function openExternal(url) {
  try {
    await invoke('open_external_url', { url });
  } catch (e) {
    toast(String(e), true);
  }
}

async function openInfoclimatKeysPage() {
  try {
    if (!state.infoclimat) state.infoclimat = await invoke('infoclimat_settings');
  } catch (e) {
    toast(String(e), true);
    return;
  }
  await openExternal(state.infoclimat.key_signup_url);
}

async function ouvrirPageCle(fournisseur) {
  if (fournisseur === 'infoclimat') {
    await openInfoclimatKeysPage();
    return;
  }
  let url;
  try {
    if (fournisseur === 'groq') {
      if (!state.agent) state.agent = await invoke('agent_settings');
      url = state.agent.key_signup_url;
    } else {
      if (!state.romma) state.romma = await invoke('romma_settings').catch(() => null);
      url = state.romma ? state.romma.key_signup_url : 'https://www.romma.fr/';
    }
  } catch (e) {
    toast(String(e), true);
    return;
  }
  await openExternal(url);
}

async function clearAllData() {
  const ok = await confirm([
    'Êtes-vous sûr(e) ? Cette action supprimera :',
    '• Tous les projets',
    '• Tous les points',
    '• Toutes les données importées',
    '• Votre prénom',
    '',
    'Cette action ne peut pas être annulée.',
  ].join('\n'));
  if (!ok) return;
  try {
    await invoke('clear_all_data');
    toast('Toutes les données ont été supprimées.');
    el('dlg-settings').close();
    setTimeout(() => location.reload(), 500);
  } catch (e) {
    showError(el('setting-error'), String(e));
  }
}
