// Nivaloe page: boot and wiring.
'use strict';

/* ------------------------------------------------------------- wiring */

function dansChamp(cible) {
  return !!(cible && cible.closest && cible.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
}

function gererDepot(evt) {
  gererGlisserAi(evt);
  const p = evt && evt.payload;
  if (!p || p.type !== 'drop') return;
  if (homeTimers.auto) annulerRemplissage();
  const chemins = Array.isArray(p.paths) ? p.paths : [];
  const paquet = chemins.find((c) => String(c).toLowerCase().endsWith('.nvs'));
  if (paquet) {
    ouvrirPaquet(paquet);
    return;
  }
  const imp = el('dlg-import');
  if (imp.open && imp.dataset.onglet === 'ai') return;
  deposerFichierImport(chemins);
}

function wireUp() {
  el('btn-home').addEventListener('click', goHome);
  el('btn-settings').addEventListener('click', ouvrirParametres);
  wireShare();
  el('setting-refresh').addEventListener('change', saveSettings);
  el('setting-user-name').addEventListener('change', saveSettings);

  const dlgSettings = el('dlg-settings');
  dlgSettings.addEventListener('click', (e) => {
    if (e.target !== dlgSettings) return;
    const r = dlgSettings.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) dlgSettings.close();
  });

  el('btn-new-project').addEventListener('click', ouvrirNouveauProjet);
  soumissionUnique(el('form-project'), submitProject);
  el('btn-demo-project').addEventListener('click', creerProjetExemple);
  el('btn-clear-data').addEventListener('click', unParRafale(clearAllData));

  el('btn-show-quickstart').addEventListener('click', () => {
    dlgSettings.close();
    showQuickstartGuide(true);
  });
  el('btn-quickstart-close').addEventListener('click', closeQuickstartGuide);
  const dlgGuide = el('dlg-quickstart');
  dlgGuide.addEventListener('click', (e) => { if (e.target === dlgGuide) closeQuickstartGuide(); });
  dlgGuide.addEventListener('close', marquerGuideVu);

  soumissionUnique(el('form-onboarding-key'), submitOnboardingKey);
  el('onboarding-key-link').addEventListener('click', () => ouvrirPageCle('groq'));
  el('btn-onboarding-key-skip').addEventListener('click', showOnboarding);
  soumissionUnique(el('form-onboarding'), submitOnboarding);

  for (const b of document.querySelectorAll('#home-actions .home-btn')) {
    b.addEventListener('click', () => {
      annulerRemplissage();
      quitterAccueil(b.dataset.action);
    });
  }

  for (const b of document.querySelectorAll('[data-close]')) {
    b.addEventListener('click', () => fermerAvecGarde(b.closest('dialog')));
  }
  for (const id of Object.keys(GARDES_FERMETURE)) {
    const d = el(id);
    d.addEventListener('cancel', (e) => {
      if (GARDES_FERMETURE[id].modifie()) {
        e.preventDefault();
        fermerAvecGarde(d);
      }
    });
  }
  el('dlg-detail').addEventListener('close', () => { state.detailPointId = null; });

  // Settings units owned by the features.
  el('btn-setting-groq-key').addEventListener('click', unParRafale(() => enregistrerCle('setting-groq-key-input', saveGroqKey, 'Clé Groq enregistrée.')));
  el('btn-setting-infoclimat-key').addEventListener('click', unParRafale(() => enregistrerCle('setting-infoclimat-key-input', saveInfoclimatKey, 'Clé Infoclimat enregistrée.')));
  el('btn-setting-romma-key').addEventListener('click', unParRafale(saveRommaKeyFromSettings));
  el('btn-romma-refresh').addEventListener('click', () => rommaRefresh(true));
  el('setting-romma-auto').addEventListener('change', toggleRommaAuto);
  el('btn-romma-analyze').addEventListener('click', analyzeRomma);
  el('import-point').addEventListener('change', remplirStationRomma);
  el('import-point').addEventListener('change', remplirStationInfoclimat);
  el('btn-ic-analyze').addEventListener('click', analyzeInfoclimat);
  for (const r of document.querySelectorAll('input[name="station-quoi"]')) r.addEventListener('change', majCoutStations);
  el('setting-groq-key-link').addEventListener('click', () => ouvrirPageCle('groq'));
  el('setting-infoclimat-key-link').addEventListener('click', () => ouvrirPageCle('infoclimat'));
  el('setting-romma-key-link').addEventListener('click', openRommaSite);
  el('setting-elitech-close-on-exit').addEventListener('change', (e) => NvsElitech.setPrefs({ closeTabsOnExit: e.target.checked }));
  for (const r of document.querySelectorAll('input[name="elitech-tab-position"]')) {
    r.addEventListener('change', () => { if (r.checked) NvsElitech.setPrefs({ tabPosition: r.value }); });
  }
  el('btn-clear-tiles-cache').addEventListener('click', unParRafale(async () => {
    if (!(await confirm('Vider le cache de tuiles ? Les zones téléchargées ne seront plus disponibles sans réseau tant qu\'elles n\'auront pas été revues en ligne.'))) return;
    try {
      await invoke('clear_tiles_cache');
      await loadTilesCacheInfo();
      toast('Cache de tuiles vidé.');
    } catch (e) {
      erreurPres(el('btn-clear-tiles-cache'), String(e), el('setting-error'));
    }
  }));
  brancherRelai();
  wireUpdates();
  wireRc5Notice();

  // Workspace.
  el('stations-prev').addEventListener('click', () => showStationsPage(pageStations - 1));
  el('stations-next').addEventListener('click', () => showStationsPage(pageStations + 1));
  for (const d of document.querySelectorAll('.pager-dot')) d.addEventListener('click', () => showStationsPage(Number(d.dataset.page)));
  el('btn-clear-selection').addEventListener('click', () => NvsMap.clearSelection());
  el('btn-import').addEventListener('click', clicImport);
  el('btn-new-point').addEventListener('click', () => openPointDialog('create'));
  el('point-category').addEventListener('change', majTailles);
  soumissionUnique(el('form-point'), submitPoint);
  el('form-point').addEventListener('input', () => { el('dlg-point').dataset.modifie = '1'; });
  el('dlg-point').addEventListener('close', () => {
    delete el('dlg-point').dataset.modifie;
    fichiersEnAttente = [];
  });
  el('point-latitude').addEventListener('input', majBoutonIgn);
  el('point-longitude').addEventListener('input', majBoutonIgn);
  el('btn-point-ign').addEventListener('click', altitudeIgn);
  el('btn-delete-point-confirm').addEventListener('click', confirmerSuppressionPoint);
  soumissionUnique(el('form-recalibrer'), validerRecalibrage);
  wireImport();
  wireAiImport();
  const reglagesCarte = [['setting-map-luminosite', 'luminosite'], ['setting-map-saturation', 'saturation'], ['setting-map-nettete', 'nettete']];
  const montrerCouleursCarte = () => {
    const f = NvsMap.getTileFilters();
    for (const [id, cle] of reglagesCarte) el(id).value = String(f[cle]);
  };
  for (const [id, cle] of reglagesCarte) el(id).addEventListener('input', () => NvsMap.setTileFilters({ [cle]: Number(el(id).value) }));
  el('btn-map-colours-reset').addEventListener('click', () => {
    NvsMap.setTileFilters({ luminosite: 0, saturation: 0, nettete: 0 });
    montrerCouleursCarte();
  });
  el('btn-settings').addEventListener('click', montrerCouleursCarte);
  el('form-agent').addEventListener('submit', (e) => {
    e.preventDefault();
    poserQuestionAgent();
  });
  // Enter while the send button waits for an answer submits nothing: the panel says why.
  el('agent-question').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing && el('btn-agent-send').disabled) poserQuestionAgent();
  });

  // Loggers page.
  el('btn-elitech').addEventListener('click', () => openElitechPage().catch((e) => toast(String(e), true)));

  // Packages handed over by a second launch, files dropped on the window.
  ecouter('nvs-paquet-ouvert', (evt) => { if (evt && evt.payload) ouvrirPaquet(String(evt.payload)); });
  const wv = window.__NVS__ && window.__NVS__.webview;
  if (wv && typeof wv.getCurrentWebview === 'function') {
    try {
      wv.getCurrentWebview().onDragDropEvent(gererDepot);
    } catch (e) {
      console.warn('Dépôt de fichiers indisponible :', e);
    }
  }
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());

  window.addEventListener('resize', () => {
    NvsMap.refresh();
    NvsCross.resize();
    NvsCrossPlein.resize();
  });

  // Page modules.
  const erreurToast = (m) => toast(String(m), true);
  NvsCross.init({ invoke, onError: erreurToast });
  NvsCrossPlein.init({ invoke, onError: erreurToast, points: () => state.points.slice(), selection: () => NvsMap.getSelection() });
  const depsLoggers = {
    invoke,
    onToast: (m, err) => toast(m, !!err),
    onError: erreurToast,
    confirmDuplicate: avecConfirmationDeReimport,
    onSaved: (projectId) => {
      if (state.project && state.project.id === projectId) loadPoints().catch(erreurToast);
    },
  };
  NvsElitech.init(depsLoggers);
  NvsMobile.init(Object.assign({}, depsLoggers, { listProjects: () => invoke('list_projects') }));
  if (NvsMobile.estMobile()) {
    NvsMobile.activer();
    const ongletUsb = el('import-tab-rc5');
    if (ongletUsb) ongletUsb.remove();
  }

  wireGestes();
  el('btn-home').disabled = true;
}

function wireGestes() {
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !el('toast').hidden && !dialogueOuvert()) el('toast').hidden = true;
  });
  document.addEventListener('keydown', (e) => {
    const ctrlSeul = e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey;
    if (!ctrlSeul || dialogueOuvert()) return;
    if (e.key === 'i' || e.key === 'I') {
      if (state.project && !el('view-project').hidden) {
        e.preventDefault();
        el('btn-import').click();
      }
    } else if (e.key === ',') {
      if (!el('btn-settings').disabled) {
        e.preventDefault();
        el('btn-settings').click();
      }
    }
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'F5' || ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R'))) e.preventDefault();
  });
  document.addEventListener('keydown', (e) => {
    const altSeul = e.altKey && !e.ctrlKey && !e.shiftKey && !e.metaKey;
    if (!altSeul || dialogueOuvert() || dansChamp(e.target)) return;
    if (e.key === 'ArrowLeft') {
      if (navigateAndroidBack()) e.preventDefault();
    } else if (e.key === 'ArrowRight') {
      if (naviguerAvant()) e.preventDefault();
    }
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || dialogueOuvert() || dansChamp(e.target)) return;
    if (NvsElitech.isOpen() && navigateAndroidBack()) e.preventDefault();
  });
  document.addEventListener('mouseup', (e) => {
    if (e.button !== 3 && e.button !== 4) return;
    if (dialogueOuvert() || dansChamp(e.target)) return;
    const fait = e.button === 3 ? navigateAndroidBack() : naviguerAvant();
    if (fait) e.preventDefault();
  });
  document.addEventListener('keydown', (e) => {
    if (e.altKey || !(e.ctrlKey || e.metaKey) || dansChamp(e.target)) return;
    const k = e.key.toLowerCase();
    if (k === 'z' && !e.shiftKey) {
      e.preventDefault();
      annulerOuRetablir('undo');
    } else if (k === 'y' || (k === 'z' && e.shiftKey)) {
      e.preventDefault();
      annulerOuRetablir('redo');
    }
  });
}

/* --------------------------------------------------------------- boot */

async function boot() {
  if (!invoke) {
    document.body.insertBefore(h('p', {
      class: 'form-error notice-hors-appli',
      text: 'Cette page doit être ouverte depuis l\'application Nivaloe : les commandes du programme ne sont pas disponibles dans un navigateur seul.',
    }), document.body.firstChild);
    return;
  }
  surveillerLimiteInfoclimat();
  invoke('confirmer_demarrage_maj').catch((e) => console.warn('Confirmation de mise à jour :', e));
  wireUp();
  refreshElitechButton();
  await listenRc5();
  // Loggers plugged before the page listened are announced again.
  invoke('rescan_rc5').catch((e) => console.warn('Recherche RC-5 :', e));
  await listenCloudProgress();
  try {
    await loadCategories();
    try {
      await loadSettings();
    } catch (e) {
      console.warn('Paramètres indisponibles :', e);
    }
    await loadUserName();
    if (!state.userName) {
      if (NvsMobile.estMobile()) showOnboarding();
      else showOnboardingKey();
      return;
    }
    const syncAuto = !!(state.cloud && state.cloud.logged_in && state.cloud.auto_sync);
    if (syncAuto) {
      cloudAutoSyncFaite = true;
      etapeCloudDemarrage('Chargement des projets…');
    }
    const projets = await loadProjects();
    if (syncAuto) synchroCloudDemarrage();
    if (!guideVu()) {
      if (projets.length > 0) marquerGuideVu();
      else showQuickstartGuide();
    }
    verifierMisesAJourAuDemarrage();
    try {
      const version = await invoke('consommer_apres_maj');
      if (version) {
        el('apres-maj-version').textContent = 'Version ' + version;
        el('dlg-apres-maj').showModal();
      }
    } catch (e) {
      console.warn('Écran après mise à jour :', e);
    }
    await proposerPaquetDeDemarrage();
  } catch (e) {
    toast(String(e), true);
  }
}

// The package given to the program at its start, offered once; true when its dialog opened. At the
// very first start it waits for the first-run screens to be done.
async function proposerPaquetDeDemarrage() {
  try {
    const paquet = await invoke('get_startup_package');
    if (!paquet) return false;
    promptPackageUpdate(paquet);
    return el('dlg-package-update').open;
  } catch (e) {
    toast('Paquet .nvs refusé : ' + String(e), true);
    return false;
  }
}

document.addEventListener('DOMContentLoaded', boot);
