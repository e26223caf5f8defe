// Loggers page "Nivaloe Elitech": one tab per plugged RC-5 logger and a detection tab with its cards.
var NvsElitech = (function () {
  'use strict';

  const CLE_PREFS = 'nvs.elitech.prefs';
  const CLE_ONGLETS = 'nvs.elitech.onglets-ouverts';
  const DETECTION = '\u0000detection';
  const FMT_FR = new Intl.NumberFormat('fr-FR');

  let deps = {};
  const detectes = new Map();
  const panneaux = new Map();
  let actif = null;
  let ouvert = false;
  let premiereOuverture = true;
  let projets = [];
  let projetSuggere = null;
  let pointSuggere = null;

  function lirePrefs() {
    const p = { closeTabsOnExit: true, tabPosition: 'droite' };
    try {
      const brut = localStorage.getItem(CLE_PREFS);
      if (brut !== null) {
        const v = JSON.parse(brut);
        if (v && typeof v === 'object') {
          p.closeTabsOnExit = v.closeTabsOnExit !== false;
          p.tabPosition = ['droite', 'gauche', 'haut'].includes(v.tabPosition) ? v.tabPosition : 'droite';
        }
      }
    } catch (e) {
      console.warn('Préférences Elitech illisibles :', e);
    }
    return p;
  }
  let prefs = lirePrefs();

  function lireARouvrir() {
    try {
      const v = JSON.parse(localStorage.getItem(CLE_ONGLETS) || '[]');
      return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
    } catch (e) {
      console.warn('Onglets à rouvrir illisibles :', e);
      return new Set();
    }
  }
  const aRouvrir = lireARouvrir();

  const vue = () => document.getElementById('view-elitech');
  const noeud = (id) => document.getElementById(id);

  function ecrireOnglets() {
    try {
      if (prefs.closeTabsOnExit) localStorage.removeItem(CLE_ONGLETS);
      else localStorage.setItem(CLE_ONGLETS, JSON.stringify(Array.from(panneaux.values(), (p) => p.deviceId)));
    } catch (e) {
      console.warn('Onglets ouverts non enregistrés :', e);
    }
  }

  function appliquerPosition() {
    const v = vue();
    if (!v) return;
    v.classList.remove('onglets-droite', 'onglets-gauche', 'onglets-haut');
    v.classList.add('onglets-' + prefs.tabPosition);
  }

  function init(d) {
    deps = d || {};
    appliquerPosition();
  }
  function getPrefs() { return Object.assign({}, prefs); }
  function setPrefs(p) {
    if (p && typeof p.closeTabsOnExit === 'boolean') prefs.closeTabsOnExit = p.closeTabsOnExit;
    if (p && 'tabPosition' in p) prefs.tabPosition = ['droite', 'gauche', 'haut'].includes(p.tabPosition) ? p.tabPosition : 'droite';
    try { localStorage.setItem(CLE_PREFS, JSON.stringify(prefs)); } catch (e) { console.warn('Préférences Elitech non enregistrées :', e); }
    appliquerPosition();
    ecrireOnglets();
  }

  /* ----------------------------------------------------------- panels */

  function creerPanneau(port) {
    if (panneaux.has(port)) return panneaux.get(port);
    const d = detectes.get(port) || {};
    const p = NvsRc5Panel.create({
      portName: port,
      modelLabel: d.modelLabel,
      loggerSerial: d.loggerSerial,
      invoke: deps.invoke,
      onToast: deps.onToast,
      confirmDuplicate: deps.confirmDuplicate,
      onSaved: deps.onSaved,
      onIdentity: () => {
        if (ouvert) { renderOnglets(); renderCartes(); }
        ecrireOnglets();
      },
      onClose: () => fermerOnglet(port),
    });
    p.pointSuggere = pointSuggere;
    p.element.hidden = true;
    panneaux.set(port, p);
    noeud('elitech-panels').append(p.element);
    p.remplirProjets(projets, projetSuggere);
    ecrireOnglets();
    return p;
  }

  function selectionner(cle) {
    actif = cle;
    noeud('elitech-detect').hidden = cle !== DETECTION;
    for (const [port, p] of panneaux) p.element.hidden = port !== cle;
    renderOnglets();
    renderCartes();
    const p = panneaux.get(cle);
    if (p) p.activer();
  }

  function fermerOnglet(port) {
    const p = panneaux.get(port);
    if (!p) return;
    p.destroy();
    panneaux.delete(port);
    if (actif === port) {
      const premier = panneaux.keys().next();
      selectionner(premier.done ? DETECTION : premier.value);
    } else {
      renderOnglets();
      renderCartes();
    }
    ecrireOnglets();
  }

  function fermerOngletActif() {
    if (!ouvert || actif === DETECTION || !panneaux.has(actif)) return false;
    fermerOnglet(actif);
    return true;
  }

  /* ------------------------------------------------------------- views */

  function libelleDetecte(d) {
    return NvsRc5Panel.libellePour(d.loggerSerial, d.portName, d.modelLabel);
  }

  function renderOnglets() {
    const nav = noeud('elitech-tabs');
    if (!nav) return;
    nav.replaceChildren();
    let premier = true;
    for (const [port, p] of panneaux) {
      if (!premier) nav.append(h('span', { class: 'onglet-sep', 'aria-hidden': 'true' }));
      premier = false;
      const lib = p.libelle();
      const b = h('button', {
        type: 'button',
        class: 'elitech-onglet' + (actif === port ? ' actif' : '') + (p.branche ? '' : ' debranche'),
        title: lib + ' — ' + port + (p.branche ? '' : ' (débranché)'),
      }, h('span', { class: 'onglet-libelle', text: lib }), h('span', { class: 'onglet-port', text: port + (p.branche ? '' : ' · débranché') }));
      b.dataset.port = port;
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-selected', actif === port ? 'true' : 'false');
      b.addEventListener('click', () => selectionner(port));
      nav.append(b);
    }
    if (panneaux.size > 0) nav.append(h('span', { class: 'onglet-sep fort', 'aria-hidden': 'true' }));
    const enAttente = Array.from(detectes.keys()).filter((port) => !panneaux.has(port)).length;
    const det = h('button', {
      type: 'button',
      class: 'elitech-onglet onglet-detection' + (actif === DETECTION ? ' actif' : ''),
      title: 'Chercher les loggers RC-5 branchés',
    }, h('span', { class: 'onglet-loupe', 'aria-hidden': 'true', text: '⌕' }), h('span', { class: 'onglet-libelle', text: 'Détection du RC-5' }));
    det.setAttribute('role', 'tab');
    det.setAttribute('aria-selected', actif === DETECTION ? 'true' : 'false');
    if (enAttente > 0) det.append(h('span', { class: 'badge', text: String(enAttente), title: enAttente + ' logger(s) détecté(s) et pas encore ouvert(s)' }));
    det.addEventListener('click', () => selectionner(DETECTION));
    nav.append(det);
  }

  // Cards already on screen are kept as they are, so their appearance does not replay.
  function renderCartesDans(zone, statut, liste, { indice, tous }) {
    if (!zone) return;
    const voulus = new Set(liste.map((d) => d.portName));
    for (const c of Array.from(zone.children)) if (!voulus.has(c.dataset.port)) c.remove();
    for (const d of liste) {
      let c = Array.from(zone.children).find((x) => x.dataset.port === d.portName);
      const texte = d.recCount === null || d.recCount === undefined ? d.portName : d.portName + ' · ' + FMT_FR.format(d.recCount) + ' mesure(s)';
      if (!c) {
        c = h('button', { type: 'button', class: 'elitech-carte' },
          h('span', { class: 'carte-titre' }), h('span', { class: 'carte-detail' }), h('span', { class: 'carte-indice hint', text: indice }));
        c.dataset.port = d.portName;
        c.addEventListener('click', () => d.ouvrir(d.portName));
        zone.append(c);
      }
      c.querySelector('.carte-titre').textContent = libelleDetecte(d);
      c.querySelector('.carte-detail').textContent = texte;
    }
    if (statut) {
      if (liste.length === 1) statut.textContent = 'Un logger RC-5 a été trouvé.';
      else if (liste.length > 1) statut.textContent = liste.length + ' loggers RC-5 ont été trouvés.';
      else if (tous) statut.textContent = 'Tous les loggers branchés sont ouverts. La recherche continue : branchez-en un autre, il apparaîtra ici.';
      else statut.textContent = 'Recherche d\'un logger RC-5 branché… Branchez le boîtier en USB, il sera reconnu tout seul.';
    }
  }

  function renderCartes() {
    const liste = Array.from(detectes.values()).filter((d) => !panneaux.has(d.portName))
      .map((d) => Object.assign({}, d, { ouvrir: ouvrirDepuisCarte }));
    renderCartesDans(noeud('elitech-detect-found'), noeud('elitech-detect-status'), liste,
      { indice: 'Cliquer pour ouvrir dans un nouvel onglet.', tous: panneaux.size > 0 });
  }

  function ouvrirDepuisCarte(port) {
    creerPanneau(port);
    selectionner(port);
    renderCartes();
  }

  /* ------------------------------------------------------- lifecycle */

  function open(opts) {
    const o = opts || {};
    ouvert = true;
    projets = o.projects || [];
    projetSuggere = o.projectId || null;
    pointSuggere = o.pointId || null;
    const v = vue();
    if (v) v.hidden = false;
    for (const port of detectes.keys()) creerPanneau(port);
    for (const p of panneaux.values()) {
      p.pointSuggere = pointSuggere;
      p.remplirProjets(projets, projetSuggere);
    }
    let cible = actif;
    if (cible === null || (cible !== DETECTION && !panneaux.has(cible))) {
      if (premiereOuverture) {
        const premier = panneaux.keys().next();
        cible = premier.done ? DETECTION : premier.value;
      } else cible = DETECTION;
    }
    premiereOuverture = false;
    selectionner(cible);
  }
  function close() {
    ouvert = false;
    const v = vue();
    if (v) v.hidden = true;
  }
  function destroy() {
    for (const p of panneaux.values()) p.destroy();
    panneaux.clear();
    actif = null;
    premiereOuverture = true;
    const zone = noeud('elitech-detect-found');
    if (zone) zone.replaceChildren();
    close();
  }
  const isOpen = () => ouvert;

  // The card of a plug-in notice; null when the notice names no port.
  function carteDetectee(payload) {
    const port = (payload.port && payload.port.port_name) || payload.port_name;
    if (!port) return null;
    return {
      portName: port,
      modelLabel: payload.model_label || 'Logger RC-5',
      loggerSerial: payload.logger_serial || null,
      recCount: payload.rec_count === undefined ? null : payload.rec_count,
    };
  }

  function noteDetection(payload) {
    if (!payload) return;
    const carte = carteDetectee(payload);
    if (!carte) return;
    const port = carte.portName;
    detectes.set(port, carte);
    const p = panneaux.get(port);
    if (p && !p.branche) p.rebrancher();
    else if (!p) {
      const id = NvsRc5Panel.identite(payload.logger_serial, port);
      if (aRouvrir.has(id)) {
        aRouvrir.delete(id);
        creerPanneau(port);
      }
    }
    if (ouvert) { renderCartes(); renderOnglets(); }
  }

  function noteDebranchement(port) {
    detectes.delete(port);
    const p = panneaux.get(port);
    if (p) p.debrancher();
    if (ouvert) { renderCartes(); renderOnglets(); }
  }

  const nombreDetectes = () => detectes.size;

  return {
    init, open, close, destroy, isOpen, noteDetection, noteDebranchement, nombreDetectes, fermerOngletActif, getPrefs, setPrefs,
    renderCartesDans, carteDetectee,
  };
})();
