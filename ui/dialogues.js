// The page's confirmation: the desktop's native OK/Cancel box, answered as a promise.
// Callers must await it; a box that cannot be shown counts as a refusal.
(function () {
  'use strict';
  async function confirmer(message) {
    try {
      const dlg = window.__NVS__ && window.__NVS__.dialog;
      if (!dlg || typeof dlg.ask !== 'function') throw new Error('boîte de dialogue indisponible');
      const reponse = await dlg.ask(String(message), {
        title: 'Nivaloe',
        kind: 'warning',
        okLabel: 'Confirmer',
        cancelLabel: 'Annuler',
      });
      return reponse === true;
    } catch (e) {
      console.error('Confirmation impossible :', e);
      return false;
    }
  }
  window.confirm = confirmer;
})();
