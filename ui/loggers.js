// Loggers page hooks: RC-5 detection and page opening.
'use strict';

function listenRc5() {
  return ecouter('rc5-detecte', (evt) => {
    const p = evt && evt.payload;
    if (!p) return;
    if (p.kind === 'rc5') {
      if (NvsMobile.actif) NvsMobile.onDetection(p);
      else NvsElitech.onDetection(p);
      refreshElitechButton();
      const n = NvsElitech.nombreDetectes();
      if (n > 0) {
        el('rc5-notice-text').textContent = 'Logger RC-5 branché : ouvrez la page des loggers pour importer sa lecture.';
        el('rc5-notice').hidden = false;
      }
    } else if (p.kind === 'autre' && p.busy) {
      el('rc5-notice-text').textContent = 'Le port ' + (p.port_name || '') + ' est occupé par un autre programme.';
      el('rc5-notice').hidden = false;
    }
  });
}

function refreshElitechButton() {
  const n = NvsElitech.nombreDetectes();
  el('btn-elitech-note').textContent = n === 0
    ? 'Lire un logger RC-5 branché en USB — aucun détecté pour l\'instant'
    : n === 1 ? '1 logger RC-5 détecté' : n + ' loggers RC-5 détectés';
}

async function openElitechPage() {
  el('view-projects').hidden = true;
  el('view-project').hidden = true;
  el('view-home').hidden = true;
  NvsElitech.open();
  el('btn-home').disabled = false;
}

function closeElitechPage() {
  NvsElitech.close();
  if (state.project && !el('view-home').hidden) return;
  el('view-projects').hidden = false;
  el('view-project').hidden = true;
  el('btn-home').disabled = !state.project;
}
