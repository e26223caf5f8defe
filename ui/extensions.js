// Extensions panel (least form until its screen lands).
var NvsExtensions = (function () {
  'use strict';
  let liste = [];
  async function charger(invoke) {
    if (!invoke) return liste;
    try {
      liste = await invoke('list_extensions');
    } catch (e) {
      console.warn('Extensions indisponibles :', e);
    }
    return liste;
  }
  return { charger, get liste() { return liste.slice(); } };
})();
