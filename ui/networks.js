// Weather networks: the shared Infoclimat quota banner and bar, device identity.
'use strict';

/* ---------------------------------------- services of the relay, quota */

const COULEURS_APPAREIL = ['#1a73e8', '#e8711c', '#2fae6b', '#c62828', '#7b5cd6', '#0f9d9a', '#d4a514', '#d0488f'];
const FMT_JOUR_PARIS = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Paris', year: 'numeric', month: '2-digit', day: '2-digit' });
const FMT_HEURE_PARIS = new Intl.DateTimeFormat('en-GB', { timeZone: 'Europe/Paris', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
let minuterieLimite = null;

function jourParis() {
  return FMT_JOUR_PARIS.format(new Date());
}

function avantRemiseQuota() {
  const parts = FMT_HEURE_PARIS.formatToParts(new Date());
  const v = (t) => Number((parts.find((p) => p.type === t) || { value: 0 }).value);
  const reste = 86400 - (v('hour') * 3600 + v('minute') * 60 + v('second'));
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
        texte = 'Limite quotidienne Infoclimat atteinte pour l\'ensemble des appareils (' + q.total + ' / ' + q.plafond + ' requêtes).';
      }
    } catch (e) {
      /* ignored: the device's own counter is read next */
    }
    if (!texte) {
      try {
        const q = await invoke('get_infoclimat_quota');
        if (q && q.requests_today >= q.max_daily_requests) {
          texte = 'Limite quotidienne Infoclimat atteinte sur cet appareil (' + q.requests_today + ' / ' + q.max_daily_requests + ' requêtes).';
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
    barre.appendChild(h('span', { class: 'quota-segment', style: 'width:' + largeur + '%;background:' + couleur, 'data-info': info, title: info }));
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
      onclick: () => enregistrerAppareil(i),
    }));
  });
}

async function enregistrerAppareil(couleur) {
  hideError(el('setting-error'));
  const c = couleur === undefined ? (appareil ? appareil.couleur : 0) : couleur;
  try {
    appareil = await invoke('appareil_changer', { nom: el('setting-appareil-nom').value, couleur: c });
    for (const [i, b] of Array.from(el('setting-appareil-couleurs').children).entries()) {
      b.setAttribute('aria-checked', i === appareil.couleur ? 'true' : 'false');
    }
    afficherQuotaPartage(true);
  } catch (e) {
    showError(el('setting-error'), String(e));
  }
}
