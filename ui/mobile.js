// Phone layout: the RC-5 detection area under the projects and one full screen per logger.
var NvsMobile = (function () {
  'use strict';
  let deps = {};
  let actif = false;
  const detectes = new Map();
  const panneaux = new Map();
  let affiche = null;

  const noeud = (id) => document.getElementById(id);

  function estMobile() {
    try {
      const force = localStorage.getItem('nvs.forcer-mobile');
      if (force === '1') return true;
      if (force === '0') return false;
    } catch (e) { /* the user agent decides */ }
    return /android/i.test(navigator.userAgent || '');
  }
  function init(d) { deps = d || {}; }

  function activer() {
    actif = true;
    document.body.classList.add('nvs-mobile');
    const zone = noeud('home-rc5');
    if (zone) zone.hidden = false;
    const retour = noeud('rc5-mobile-back');
    if (retour) retour.addEventListener('click', () => retourAccueil());
    renderCartes();
  }

  function renderCartes() {
    if (!actif) return;
    const liste = Array.from(detectes.values()).map((d) => Object.assign({}, d, { ouvrir: ouvrirLogger }));
    NvsElitech.renderCartesDans(noeud('home-rc5-found'), noeud('home-rc5-status'), liste, { indice: 'Toucher pour ouvrir cet appareil.', tous: false });
  }

  function noteDetection(payload) {
    if (!actif || !payload) return;
    const carte = NvsElitech.carteDetectee(payload);
    if (!carte) return;
    detectes.set(carte.portName, carte);
    const p = panneaux.get(carte.portName);
    if (p && !p.branche) p.rebrancher();
    renderCartes();
  }

  function noteDebranchement(port) {
    if (!actif) return;
    detectes.delete(port);
    const p = panneaux.get(port);
    if (p) p.debrancher();
    renderCartes();
  }

  async function ouvrirLogger(port) {
    let p = panneaux.get(port);
    if (!p) {
      const d = detectes.get(port) || {};
      p = NvsRc5Panel.create({
        portName: port,
        modelLabel: d.modelLabel,
        loggerSerial: d.loggerSerial,
        invoke: deps.invoke,
        onToast: deps.onToast,
        confirmDuplicate: deps.confirmDuplicate,
        onSaved: deps.onSaved,
        onIdentity: () => renderCartes(),
        onClose: () => retourAccueil(),
      });
      panneaux.set(port, p);
      noeud('rc5-mobile-host').append(p.element);
    }
    for (const [k, q] of panneaux) q.element.hidden = k !== port;
    affiche = port;
    noeud('view-projects').hidden = true;
    noeud('view-rc5-mobile').hidden = false;
    try {
      const projets = deps.listProjects ? await deps.listProjects() : [];
      await p.remplirProjets(projets, null);
    } catch (e) {
      if (deps.onError) deps.onError(e);
    }
    p.activer();
  }

  function retourAccueil() {
    const v = noeud('view-rc5-mobile');
    if (!actif || !v || v.hidden) return false;
    v.hidden = true;
    affiche = null;
    noeud('view-projects').hidden = false;
    renderCartes();
    return true;
  }

  return {
    estMobile, init, activer, noteDetection, noteDebranchement, ouvrirLogger, retourAccueil,
    estActif: () => actif,
    ecranLoggerOuvert: () => affiche !== null,
    get actif() { return actif; },
  };
})();
