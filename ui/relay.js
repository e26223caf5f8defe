// Relay screens: the SSH relay settings group, this device's group, the shared quota bar, the
// daily limit banner and the page's floating tooltip.
'use strict';

const COULEURS_APPAREIL = ['#1a73e8', '#e8711c', '#2fae6b', '#c62828', '#7b5cd6', '#0f9d9a', '#d4a514', '#d0488f'];
const FMT_JOUR_PARIS = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Paris', year: 'numeric', month: '2-digit', day: '2-digit' });
const FMT_INSTANT_PARIS = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'Europe/Paris', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
});
let minuterieLimite = null;

function jourParis() {
  return FMT_JOUR_PARIS.format(new Date());
}

// Paris offset from UTC, in milliseconds, at an instant (whole seconds).
function decalageParis(ms) {
  const t = Math.floor(ms / 1000) * 1000;
  const parts = FMT_INSTANT_PARIS.formatToParts(new Date(t));
  const v = (type) => Number(parts.find((p) => p.type === type).value);
  return Date.UTC(v('year'), v('month') - 1, v('day'), v('hour'), v('minute'), v('second')) - t;
}

// The instant of the next midnight in Paris, with the offset in force at that midnight (a day of a
// clock change lasts 23 or 25 hours).
function prochainMinuitParis(ms) {
  const jour = new Date(ms + decalageParis(ms));
  const minuitLocal = Date.UTC(jour.getUTCFullYear(), jour.getUTCMonth(), jour.getUTCDate() + 1);
  const essai = minuitLocal - decalageParis(ms);
  return minuitLocal - decalageParis(essai);
}

function avantRemiseQuota(maintenant = Date.now()) {
  const reste = (prochainMinuitParis(maintenant) - maintenant) / 1000;
  const minutes = Math.max(1, Math.ceil(reste / 60));
  const heures = Math.floor(minutes / 60);
  return heures !== 0
    ? 'réinitialisation dans ' + heures + ' h ' + String(minutes % 60).padStart(2, '0') + ' min'
    : 'réinitialisation dans ' + minutes + ' min';
}

function surveillerLimiteInfoclimat() {
  const verifier = async () => {
    let masqueLe = null;
    try {
      masqueLe = localStorage.getItem('nvs.bandeauQuota.masqueLe');
    } catch (e) {
      masqueLe = null;
    }
    let texte = null;
    try {
      const q = await invoke('quota_partage', { forcer: false });
      if (q && q.total >= q.plafond) {
        texte = 'Limite quotidienne Infoclimat atteinte pour l\'ensemble des appareils (' + fmtNumber(q.total) + ' / ' + fmtNumber(q.plafond) + ' requêtes).';
      }
    } catch (e) {
      /* ignored: the device's own counter is read next */
    }
    if (!texte) {
      try {
        const q = await invoke('get_infoclimat_quota');
        if (q && q.requests_today >= q.max_daily_requests) {
          texte = 'Limite quotidienne Infoclimat atteinte sur cet appareil (' + fmtNumber(q.requests_today) + ' / ' + fmtNumber(q.max_daily_requests) + ' requêtes).';
        }
      } catch (e) {
        /* ignored */
      }
    }
    if (texte) {
      el('bandeau-quota-texte').textContent = texte + ' Les récupérations reprendront à minuit, heure de Paris (' + avantRemiseQuota() + ').';
    }
    el('bandeau-quota').hidden = !texte || masqueLe === jourParis();
  };
  verifier();
  clearInterval(minuterieLimite);
  minuterieLimite = setInterval(verifier, 60000);
}

async function afficherQuotaPartage(forcer) {
  const zone = el('quota-bandeau');
  if (!zone) return;
  const barre = el('quota-barre');
  const legende = el('quota-legende');
  let q;
  try {
    q = await invoke('quota_partage', { forcer: !!forcer });
  } catch (e) {
    zone.hidden = false;
    clear(barre);
    legende.textContent = 'Quota partagé illisible (serveur relai injoignable).';
    legende.title = String(e);
    return;
  }
  if (!q) {
    zone.hidden = true;
    return;
  }
  clear(barre);
  const segment = (n, couleur, info) => {
    if (!n) return;
    const largeur = Math.min(100, (n / q.plafond) * 100);
    barre.appendChild(h('span', { class: 'quota-segment', style: 'width:' + largeur + '%;background:' + couleur, 'data-info': info }));
  };
  segment(q.automatiques, '#202124', 'Automatiques (serveur) : ' + fmtNumber(q.automatiques));
  segment(q.manuelles, '#9aa0a6', 'Manuelles (administrateur) : ' + fmtNumber(q.manuelles));
  for (const a of q.appareils || []) {
    segment(a.requetes, COULEURS_APPAREIL[a.couleur] || '#1a73e8', a.nom + (a.moi ? ' (cet appareil)' : '') + ' : ' + fmtNumber(a.requetes));
  }
  barre.setAttribute('aria-label', 'Quota Infoclimat : ' + q.total + ' requêtes sur ' + q.plafond + ' aujourd\'hui');
  legende.textContent = fmtNumber(q.total) + ' / ' + fmtNumber(q.plafond) + ' requêtes Infoclimat aujourd\'hui · ' + avantRemiseQuota();
  legende.title = 'Remise à zéro à minuit (heure de Paris). Lu à ' + fmtLocal(q.lu_le) + '.';
  zone.hidden = false;
}

let appareil = null;

async function chargerAppareil() {
  try {
    appareil = await invoke('appareil_identite');
  } catch (e) {
    console.warn('Identité de l\'appareil indisponible :', e);
    return;
  }
  el('setting-appareil-nom').value = appareil.nom || '';
  const groupe = el('setting-appareil-couleurs');
  clear(groupe);
  COULEURS_APPAREIL.forEach((couleur, i) => {
    groupe.appendChild(h('button', {
      type: 'button', class: 'pastille', role: 'radio', 'aria-label': 'Couleur ' + (i + 1),
      'aria-checked': appareil.couleur === i ? 'true' : 'false', style: 'background:' + couleur,
      onclick: (e) => enregistrerCouleurUneFois(e, i),
    }));
  });
}

const enregistrerCouleurUneFois = unParRafale((e, couleur) => enregistrerAppareil(couleur));

async function enregistrerAppareil(couleur) {
  const champNom = el('setting-appareil-nom');
  cacherErreurPres(champNom, el('setting-error'));
  const c = couleur === undefined ? (appareil ? appareil.couleur : 0) : couleur;
  try {
    appareil = await invoke('appareil_changer', { nom: el('setting-appareil-nom').value, couleur: c });
    for (const [i, b] of Array.from(el('setting-appareil-couleurs').children).entries()) {
      b.setAttribute('aria-checked', i === appareil.couleur ? 'true' : 'false');
    }
    afficherQuotaPartage(true);
  } catch (e) {
    erreurPres(champNom, String(e), el('setting-error'));
  }
}

/* -------------------------------------------------- SSH relay form */

function updateSshAuthTypeVisibility(type) {
  el('ssh-auth-key-fields').hidden = type !== 'key';
  el('ssh-auth-password-fields').hidden = type !== 'password';
}

function renderSshHostKey() {
  const r = state.sshRelay;
  const empreinte = r && r.trusted_host_key;
  el('ssh-host-key').textContent = empreinte || '';
  el('ssh-host-key-line').hidden = !empreinte;
}

function renderSshRelay() {
  if (!el('fs-ssh-relay')) return;
  const r = state.sshRelay;
  if (r) {
    el('setting-ssh-enabled').checked = !!r.enabled;
    el('setting-ssh-host').value = r.host || '';
    el('setting-ssh-port').value = r.port == null ? 22 : r.port;
    el('setting-ssh-user').value = r.user || '';
    for (const radio of document.querySelectorAll('input[name="ssh-auth-type"]')) radio.checked = radio.value === r.auth_type;
    el('setting-ssh-key-path').value = r.key_path || '';
    el('setting-ssh-passphrase').value = '';
    el('setting-ssh-password').value = '';
    el('setting-ssh-passphrase').placeholder = r.has_passphrase ? 'Phrase secrète enregistrée (laisser vide pour conserver)' : 'Laisser vide si la clé n\'est pas chiffrée';
    el('setting-ssh-password').placeholder = r.has_password ? 'Mot de passe enregistré (laisser vide pour conserver)' : 'Mot de passe du compte SSH distant';
  }
  // A stored secret that no longer opens: say which one, so that it is typed again.
  const illisible = el('ssh-secret-illisible');
  illisible.textContent = (r && r.unreadable_secret) || '';
  illisible.hidden = !(r && r.unreadable_secret);
  const choisi = document.querySelector('input[name="ssh-auth-type"]:checked');
  updateSshAuthTypeVisibility(choisi ? choisi.value : 'key');
  renderSshHostKey();
  const test = el('ssh-test-result');
  clear(test);
  test.hidden = true;
}

function getSshRelayFormInput() {
  const choisi = document.querySelector('input[name="ssh-auth-type"]:checked');
  const texte = el('setting-ssh-port').value.trim();
  const port = nombreSaisi(texte);
  const secret = (v) => (v.trim() ? v : null);
  return {
    enabled: el('setting-ssh-enabled').checked,
    host: el('setting-ssh-host').value.trim(),
    // Empty or 0: the default port; anything else goes as typed and is checked by the form.
    port: port === null || port === 0 ? 22 : port,
    user: el('setting-ssh-user').value.trim(),
    authType: choisi ? choisi.value : 'key',
    keyPath: el('setting-ssh-key-path').value.trim() || null,
    passphrase: secret(el('setting-ssh-passphrase').value),
    password: secret(el('setting-ssh-password').value),
  };
}

// The form's own checks; the message to show, or null.
function verifierFormulaireSsh(input) {
  if (!Number.isInteger(input.port) || input.port < 1 || input.port > 65535) {
    return { message: horsBornes(el('setting-ssh-port'), 'Port', 1, 65535), champ: el('setting-ssh-port') };
  }
  if (!input.enabled && !input.host && !input.user) return null;
  if (!input.host) return { message: 'Veuillez renseigner l\'adresse du serveur SSH.', champ: el('setting-ssh-host') };
  if (!input.user) return { message: 'Veuillez renseigner l\'utilisateur SSH.', champ: el('setting-ssh-user') };
  if (input.authType === 'key' && !input.keyPath) {
    return { message: 'Veuillez sélectionner un fichier de clé privée SSH.', champ: el('setting-ssh-key-path') };
  }
  return null;
}

async function saveSshRelayFromSettings() {
  const erreur = el('setting-error');
  const bouton = el('btn-save-ssh');
  cacherErreurPres(bouton, erreur);
  const input = getSshRelayFormInput();
  const refus = verifierFormulaireSsh(input);
  if (refus) {
    erreurPres(bouton, refus.message, erreur);
    refus.champ.classList.add('is-missing');
    return;
  }
  try {
    state.sshRelay = await invoke('save_ssh_relay_config', { input });
    renderSettings();
    toast('Configuration du relai SSH enregistrée.');
  } catch (e) {
    erreurPres(bouton, String(e), erreur);
  }
}

async function toggleSshRelayEnabled() {
  const box = el('setting-ssh-enabled');
  if (!state.sshRelay || !state.sshRelay.host) return;
  const voulu = box.checked;
  try {
    state.sshRelay = await invoke('set_ssh_relay_enabled', { enabled: voulu });
    toast(voulu ? 'Relai SSH activé.' : 'Relai SSH désactivé (appels directs).');
  } catch (e) {
    box.checked = !voulu;
    erreurPres(box, String(e), el('setting-error'));
  }
}

async function testSshRelayConnection() {
  const boite = el('ssh-test-result');
  const bouton = el('btn-test-ssh');
  boite.hidden = false;
  boite.className = 'banner';
  boite.textContent = 'Test de connexion en cours…';
  bouton.disabled = true;
  const input = getSshRelayFormInput();
  const refus = verifierFormulaireSsh(input);
  if (refus) {
    boite.className = 'banner is-danger';
    boite.textContent = refus.message;
    refus.champ.classList.add('is-missing');
    bouton.disabled = false;
    return;
  }
  try {
    const resultat = await invoke('test_ssh_relay_connection', { input });
    afficherResultatSsh(resultat, input);
  } catch (e) {
    boite.className = 'banner is-danger';
    texteAvecIcone(boite, 'croix', 'Échec du test SSH : ' + String(e));
  } finally {
    bouton.disabled = false;
  }
}

function afficherResultatSsh(r, input) {
  const boite = el('ssh-test-result');
  clear(boite);
  boite.hidden = false;
  if (r.ok) {
    boite.className = 'banner is-ok';
    texteAvecIcone(boite, 'ok', r.message);
    return;
  }
  if (r.host_key_status === 'unknown') {
    boite.className = 'banner banner-warn';
    const bouton = h('button', { type: 'button', class: 'btn btn-primary', id: 'btn-ssh-trust-key' }, 'C\'est la bonne empreinte : faire confiance');
    bouton.addEventListener('click', async () => {
      bouton.disabled = true;
      try {
        state.sshRelay = await invoke('trust_ssh_host_key', { host: input.host, port: input.port, fingerprint: r.host_key });
        renderSshHostKey();
        testSshRelayConnection();
      } catch (e) {
        bouton.disabled = false;
        toast(String(e), true);
      }
    });
    boite.append(
      h('strong', null, 'Premier contact avec ce serveur'),
      h('p', null, r.message),
      h('p', null, 'Empreinte présentée : ', h('code', { id: 'ssh-presented-key' }, r.host_key || '')),
      h('p', null, 'Comparez-la avec celle du serveur, en tapant sur celui-ci : ',
        h('code', null, 'ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub'),
        '. Si elles diffèrent, n\'acceptez pas : quelqu\'un se fait passer pour votre serveur.'),
      bouton);
    return;
  }
  if (r.host_key_status === 'changed') {
    boite.className = 'banner is-danger';
    boite.append(
      h('strong', null, 'La clé du serveur a changé'),
      h('p', null, r.message),
      h('button', { type: 'button', class: 'btn', onclick: oublierEmpreinteUneFois }, 'Le serveur a été réinstallé : oublier l\'ancienne empreinte'));
    return;
  }
  boite.className = 'banner is-danger';
  texteAvecIcone(boite, 'croix', 'Échec du test SSH : ' + r.message);
}

const oublierEmpreinteUneFois = unParRafale(() => forgetSshHostKey());

async function forgetSshHostKey() {
  try {
    state.sshRelay = await invoke('forget_ssh_host_key');
    renderSshHostKey();
    toast('Empreinte oubliée : le prochain test demandera de confirmer la nouvelle.');
  } catch (e) {
    toast(String(e), true);
  }
}

async function browseSshKeyFile() {
  try {
    const chemin = await invoke('pick_ssh_key_file');
    if (chemin) el('setting-ssh-key-path').value = chemin;
  } catch (e) {
    erreurPres(el('setting-ssh-key-path'), String(e), el('setting-error'));
  }
}

/* ------------------------------------------------ floating tooltip */

function bulleSouris() {
  const bulle = h('div', { class: 'bulle-souris', role: 'tooltip', hidden: true });
  document.body.appendChild(bulle);
  document.addEventListener('mousemove', (ev) => {
    const cible = ev.target instanceof Element ? ev.target.closest('[data-info]') : null;
    if (!cible) {
      bulle.hidden = true;
      return;
    }
    const modal = document.querySelector('dialog[open]');
    const parent = modal || document.body;
    if (bulle.parentNode !== parent) parent.appendChild(bulle);
    bulle.textContent = cible.getAttribute('data-info');
    bulle.hidden = false;
    const l = bulle.offsetWidth;
    const hauteur = bulle.offsetHeight;
    const x = Math.max(8, Math.min(ev.clientX + 14, window.innerWidth - l - 8));
    const y = Math.max(8, Math.min(ev.clientY - 10 - hauteur, window.innerHeight - hauteur - 8));
    bulle.style.left = x + 'px';
    bulle.style.top = y + 'px';
  });
}

function brancherRelai() {
  el('btn-save-ssh').addEventListener('click', unParRafale(saveSshRelayFromSettings));
  el('btn-test-ssh').addEventListener('click', testSshRelayConnection);
  el('btn-browse-ssh-key').addEventListener('click', browseSshKeyFile);
  el('setting-ssh-enabled').addEventListener('change', toggleSshRelayEnabled);
  for (const r of document.querySelectorAll('input[name="ssh-auth-type"]')) {
    r.addEventListener('change', () => updateSshAuthTypeVisibility(r.value));
  }
  el('btn-ssh-forget-key').addEventListener('click', oublierEmpreinteUneFois);
  el('bandeau-quota-fermer').addEventListener('click', () => {
    el('bandeau-quota').hidden = true;
    try { localStorage.setItem('nvs.bandeauQuota.masqueLe', jourParis()); } catch (e) { /* not kept */ }
  });
  el('setting-appareil-nom').addEventListener('change', () => enregistrerAppareil());
  el('setting-appareil-nom').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); ev.target.blur(); } });
  bulleSouris();
}
