// Extensions: the settings list and the catalogue, the panel buttons, the panel dialog and its message bridge.
var NvsExtensions = (function () {
  'use strict';

  const ETATS = {
    Desactivee: 'désactivée',
    Chargement: 'chargement…',
    Active: 'active',
    Incompatible: 'incompatible',
    Erreur: 'erreur',
  };
  const PERMISSIONS = {
    db_read: 'lecture de la base',
    db_write: 'ÉCRITURE dans la base',
    network: 'accès Internet',
  };

  let liste = [];
  let panneau = null; // { id, frame }

  function appel() {
    return typeof invoke === 'function' ? invoke : null;
  }
  function noeud(id) {
    return document.getElementById(id);
  }
  function vider(n) {
    while (n && n.firstChild) n.removeChild(n.firstChild);
  }
  function elem(tag, classe, texte) {
    const n = document.createElement(tag);
    if (classe) n.className = classe;
    if (texte !== undefined) n.textContent = texte;
    return n;
  }
  function bouton(texte, classe) {
    const b = elem('button', 'btn btn-small' + (classe ? ' ' + classe : ''), texte);
    b.type = 'button';
    return b;
  }
  function texteErreur(e) {
    return e && e.message ? e.message : String(e);
  }
  function projetCourant() {
    try {
      return typeof state !== 'undefined' && state && state.project ? state.project.id : null;
    } catch (_) {
      return null;
    }
  }
  async function demander(message) {
    return (await window.confirm(message)) === true;
  }

  // Where the shell serves panels: its own scheme in the window, the host's panel folder in a browser.
  function basePanneaux() {
    const base = window.__NVS__ && window.__NVS__.panels;
    if (typeof base === 'string' && base) return base;
    return /windows/i.test(navigator.userAgent || '') ? 'http://nvsext.localhost/' : 'nvsext://localhost/';
  }
  function adressePanneau(ext) {
    return basePanneaux() + encodeURIComponent(ext.id) + '/' + ext.ui_entry;
  }

  // Settings list.
  function rendreListe() {
    const zone = noeud('extensions-list');
    if (!zone) return;
    vider(zone);
    const vide = noeud('extensions-empty');
    if (vide) vide.hidden = liste.length > 0;
    for (const ext of liste) {
      const item = elem('div', 'extension-item');
      item.dataset.id = ext.id;
      const tete = elem('div', 'extension-item-tete');
      const case_ = document.createElement('input');
      case_.type = 'checkbox';
      case_.checked = !!ext.enabled;
      const kind = ext.state && ext.state.kind;
      case_.disabled = kind === 'Chargement';
      case_.setAttribute('aria-label', 'Activer ' + ext.name);
      case_.addEventListener('change', () => basculer(ext, case_));
      tete.appendChild(case_);
      tete.appendChild(elem('strong', '', ext.name + ' ' + ext.version));
      tete.appendChild(elem('span', 'extension-etat is-' + String(kind || '').toLowerCase(), ETATS[kind] || kind));
      item.appendChild(tete);
      if (ext.description) item.appendChild(elem('p', 'hint', ext.description));
      if (ext.permissions && ext.permissions.length) {
        item.appendChild(elem('p', 'hint', 'Déclare : ' + ext.permissions.map((p) => PERMISSIONS[p] || p).join(', ') + '.'));
      }
      if (ext.state && ext.state.detail) item.appendChild(elem('p', 'hint', 'Attention : ' + ext.state.detail));
      if (ext.last_backup) item.appendChild(elem('p', 'hint', 'Sauvegarde avant écriture : ' + ext.last_backup));
      const retirer = bouton('Désinstaller');
      retirer.addEventListener('click', unParRafale(() => desinstaller(ext, retirer)));
      item.appendChild(retirer);
      zone.appendChild(item);
    }
  }

  async function basculer(ext, case_) {
    const call = appel();
    if (!call) return;
    const active = case_.checked;
    if (active && (ext.permissions || []).includes('db_write')) {
      const ok = await demander('« ' + ext.name + ' » demande l\'écriture dans la base.\n\n' +
        'Une copie complète de la base va être faite avant son chargement (cela peut prendre plusieurs minutes et plusieurs Go sur une grosse base). Cette copie protège vos données, mais pas contre un plantage de l\'application pendant que l\'extension tourne.\n\n' +
        'Continuer ?');
      if (!ok) {
        case_.checked = false;
        return;
      }
    }
    case_.disabled = true;
    try {
      await call('set_extension_enabled', { id: ext.id, enabled: active });
    } catch (e) {
      alert('Extension : ' + texteErreur(e));
    }
    await rafraichir();
  }

  async function desinstaller(ext, btn) {
    const call = appel();
    if (!call) return;
    if (!(await demander('Désinstaller « ' + ext.name + ' » ? Ses fichiers seront supprimés (vos données ne sont pas touchées).'))) return;
    btn.disabled = true;
    try {
      await call('extension_uninstall', { id: ext.id });
    } catch (e) {
      alert('Extension : ' + texteErreur(e));
    }
    await rafraichir();
    await rendreCatalogue();
  }

  // Panel buttons.
  function rendreBoutons() {
    const carte = noeud('map-extensions');
    const reglages = noeud('settings-extensions');
    vider(carte);
    vider(reglages);
    for (const ext of liste) {
      if (!ext.state || ext.state.kind !== 'Active' || !ext.ui_entry) continue;
      let zone = null;
      if (ext.hook === 'map_view') zone = carte;
      else if (ext.hook === 'settings') zone = reglages;
      if (!zone) continue;
      const b = bouton(ext.name, zone === carte ? 'map-ext-btn' : '');
      b.title = ext.description || ext.name;
      b.dataset.id = ext.id;
      b.addEventListener('click', () => ouvrir(ext));
      zone.appendChild(b);
    }
    if (reglages) reglages.hidden = reglages.childElementCount === 0;
  }

  // Panel dialog.
  function ouvrir(ext) {
    const dlg = noeud('dlg-extension');
    const cadre = noeud('extension-frame');
    if (!dlg || !cadre) return;
    noeud('dlg-extension-title').textContent = ext.name;
    vider(cadre);
    const frame = document.createElement('iframe');
    frame.title = ext.name;
    frame.src = adressePanneau(ext);
    cadre.appendChild(frame);
    panneau = { id: ext.id, frame };
    if (!dlg.open) dlg.showModal();
  }

  function fermer() {
    const dlg = noeud('dlg-extension');
    if (dlg && dlg.open) dlg.close();
  }

  function apresFermeture() {
    vider(noeud('extension-frame'));
    panneau = null;
  }

  function poster(message) {
    if (panneau && panneau.frame.contentWindow) panneau.frame.contentWindow.postMessage(message, '*');
  }

  async function surMessage(ev) {
    if (!panneau || ev.source !== panneau.frame.contentWindow) return;
    const m = ev.data;
    if (!m || typeof m !== 'object') return;
    switch (m.nvs) {
      case 'escape':
        fermer();
        break;
      case 'map_tile_style':
        if (typeof NvsMap !== 'undefined' && NvsMap && typeof NvsMap.setTileFilters === 'function') {
          NvsMap.setTileFilters(m.payload && typeof m.payload === 'object' ? m.payload : {});
        }
        break;
      case 'ready':
        poster({ nvs: 'context', project_id: projetCourant() });
        break;
      case 'call': {
        if (typeof m.method !== 'string') return;
        const call = appel();
        if (!call) return;
        const payload = Object.assign({}, m.payload && typeof m.payload === 'object' ? m.payload : {});
        payload.project_id = projetCourant();
        let reponse;
        try {
          reponse = { nvs: 'reply', rid: m.rid, ok: await call('extension_call', { id: panneau.id, method: m.method, payload }) };
        } catch (e) {
          reponse = { nvs: 'reply', rid: m.rid, err: texteErreur(e) };
        }
        poster(reponse);
        break;
      }
      default:
        break;
    }
  }

  // Catalogue.
  function taille(octets) {
    return (octets / 1048576).toFixed(1).replace('.', ',') + ' Mo';
  }

  async function rendreCatalogue() {
    const call = appel();
    const zone = noeud('extensions-catalogue');
    const statut = noeud('extensions-catalogue-status');
    if (!call || !zone || !statut) return;
    statut.textContent = 'Chargement du catalogue…';
    let entrees;
    try {
      entrees = await call('extensions_catalogue');
    } catch (e) {
      vider(zone);
      statut.textContent = 'Catalogue indisponible : ' + texteErreur(e);
      return;
    }
    vider(zone);
    statut.textContent = entrees.length ? '' : 'Aucune extension publiée pour le moment.';
    for (const c of entrees) {
      const item = elem('div', 'extension-item');
      item.dataset.id = c.id;
      const tete = elem('div', 'extension-item-tete');
      tete.appendChild(elem('strong', '', c.name + ' ' + c.version));
      let etat;
      let action = null;
      if (c.pending_restart) etat = 'redémarrage nécessaire';
      else if (!c.compatible) etat = 'demande une version plus récente de l\'application';
      else if (!c.installed_version) {
        etat = taille(c.size);
        action = 'Installer';
      } else if (c.installed_version !== c.version) {
        etat = 'installée : ' + c.installed_version;
        action = 'Mettre à jour';
      } else etat = 'installée, à jour';
      tete.appendChild(elem('span', 'hint extension-catalogue-etat', etat));
      if (action) {
        const b = bouton(action);
        b.addEventListener('click', () => installer(c, b));
        tete.appendChild(b);
      }
      item.appendChild(tete);
      if (c.description) item.appendChild(elem('p', 'hint', c.description));
      zone.appendChild(item);
    }
  }

  async function installer(c, b) {
    const call = appel();
    if (!call) return;
    b.disabled = true;
    b.textContent = 'Téléchargement…';
    try {
      const r = await call('extension_install', { id: c.id });
      if (r && r.restart_required) {
        alert('« ' + c.name + ' » ' + r.version + ' est prête : elle remplacera la version en cours au prochain démarrage de l\'application.');
      }
    } catch (e) {
      alert('Installation impossible : ' + texteErreur(e));
    }
    await rafraichir();
    await rendreCatalogue();
  }

  async function rafraichir() {
    const call = appel();
    if (!call) return;
    try {
      liste = await call('list_extensions');
      if (!Array.isArray(liste)) liste = [];
    } catch (e) {
      liste = [];
      console.error('[extensions]', e);
    }
    rendreListe();
    rendreBoutons();
  }

  function demarrer() {
    if (!appel()) return;
    const dlg = noeud('dlg-extension');
    if (dlg) dlg.addEventListener('close', apresFermeture);
    const fermerBtn = noeud('btn-close-extension');
    if (fermerBtn) fermerBtn.addEventListener('click', fermer);
    const reglages = noeud('btn-settings');
    if (reglages) reglages.addEventListener('click', () => rafraichir());
    const groupe = document.querySelector('details[data-group="extensions"]');
    if (groupe) groupe.addEventListener('toggle', () => { if (groupe.open) rendreCatalogue(); });
    window.addEventListener('message', surMessage);
    rafraichir();
    setTimeout(rafraichir, 2500);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', demarrer);
  else demarrer();

  return { rafraichir, get liste() { return liste.slice(); } };
})();
