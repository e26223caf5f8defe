// Loggers hooks of the main page: the "rc5-detecte" listener, the plug-in notice, the entry button
// and the opening and closing of the loggers page.
'use strict';

let dernierLogger = null;  // { port, label } of the last announced logger
let actionNotice = null;

function showRc5Notice(titre, detail, libelleAction, action, attention) {
  if (NvsMobile.estActif()) return;
  el('rc5-notice-title').textContent = titre;
  el('rc5-notice-detail').textContent = detail;
  el('rc5-notice-import').textContent = libelleAction;
  actionNotice = action;
  el('rc5-notice').classList.toggle('attention', !!attention);
  el('rc5-notice').hidden = false;
}

function hideRc5Notice() {
  el('rc5-notice').hidden = true;
  actionNotice = null;
}

function wireRc5Notice() {
  el('rc5-notice-import').addEventListener('click', () => {
    const a = actionNotice;
    hideRc5Notice();
    if (a) a();
  });
  el('rc5-notice-dismiss').addEventListener('click', hideRc5Notice);
}

function listenRc5() {
  return ecouter('rc5-detecte', (evt) => {
    const p = evt && evt.payload;
    if (!p) return;
    const mobile = NvsMobile.estActif();
    if (p.kind === 'rc5') {
      if (mobile) NvsMobile.noteDetection(p);
      else NvsElitech.noteDetection(p);
      const port = (p.port && p.port.port_name) || p.port_name || '';
      const serie = p.logger_serial ? ' (n° ' + p.logger_serial + ')' : '';
      const modele = p.model_label || 'Logger RC-5';
      dernierLogger = { port, label: modele + serie + ' · ' + fmtNumber(p.rec_count) + ' mesure(s)' };
      refreshElitechButton();
      showRc5Notice('Logger ' + modele + ' détecté' + serie,
        fmtNumber(p.rec_count) + ' mesure(s) en mémoire, sur ' + port + '. Importer ses données ?',
        'Importer', () => importDepuisLogger(port), false);
    } else if (p.kind === 'autre' && p.port_busy === true) {
      showRc5Notice('Logger branché, mais port occupé', String(p.message || ''), 'Réessayer', async () => {
        try {
          await invoke('rescan_rc5');
          toast('Nouvelle recherche lancée.');
        } catch (e) {
          toast(String(e), true);
        }
      }, true);
    } else if (p.kind === 'debranche') {
      const port = p.port_name;
      if (mobile) NvsMobile.noteDebranchement(port);
      else NvsElitech.noteDebranchement(port);
      if (dernierLogger && dernierLogger.port === port) {
        hideRc5Notice();
        dernierLogger = null;
      }
      refreshElitechButton();
      if (NvsElitech.isOpen()) toast('Un logger a été débranché : les actions sur cet appareil ne répondront plus.');
    }
  });
}

function refreshElitechButton() {
  const n = NvsElitech.nombreDetectes();
  el('elitech-entry-note').textContent = n === 0
    ? 'Lire un logger RC-5 branché en USB — aucun détecté pour l\'instant'
    : n === 1 ? '1 logger RC-5 branché · ' + (dernierLogger ? dernierLogger.label : '')
      : n + ' loggers RC-5 branchés — un onglet par appareil';
}

// Reads the logger on `port` (the one the notice announced), or the first answering one without.
function importDepuisLogger(port) {
  if (!state.project) {
    toast('Ouvrez d\'abord un projet : une série est toujours rattachée à un point.', true);
    return;
  }
  if (!state.points || state.points.length === 0) {
    toast('Ajoutez d\'abord un point : une série est toujours rattachée à un point.', true);
    openPointDialog('create');
    return;
  }
  openImportDialog({ onglet: 'rc5' });
  rc5Import.port = port || null;
  lireLoggerImport();
}

function pointSuggereLoggers() {
  if (state.detailPointId) return state.detailPointId;
  const sel = typeof NvsMap !== 'undefined' && NvsMap.getSelection ? NvsMap.getSelection() : [];
  return Array.isArray(sel) && sel.length === 1 ? sel[0] : null;
}

async function openElitechPage() {
  const projets = await invoke('list_projects');
  el('view-projects').hidden = true;
  el('view-project').hidden = true;
  el('view-home').hidden = true;
  el('btn-home').disabled = false;
  NvsElitech.open({ projects: projets, projectId: state.project ? state.project.id : null, pointId: pointSuggereLoggers() });
}

function closeElitechPage() {
  NvsElitech.close();
  el('view-projects').hidden = false;
  el('btn-home').disabled = !state.project;
}
