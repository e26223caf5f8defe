// Fixture page: tells what the shell gave it.
'use strict';
window.mainRan = true;
window.received = [];
window.drops = [];
(function () {
  var api = window.__NVS__;
  var etat = document.getElementById('etat');
  if (!api) {
    etat.textContent = 'sans enveloppe';
    return;
  }
  api.event.listen('nvs-paquet-ouvert', function (e) { window.received.push(e.payload); });
  api.webview.getCurrentWebview().onDragDropEvent(function (e) { window.drops.push(e.payload); });
  // Closing while the page says it still reads a file asks first.
  window.addEventListener('beforeunload', function (e) {
    if (!window.pageBusy) return;
    e.preventDefault();
    e.returnValue = 'La page lit encore un fichier.';
  });
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) { e.preventDefault(); });
  api.core.invoke('nope', {}).then(function () {
    etat.textContent = 'inattendu';
  }, function (e) {
    etat.textContent = 'prête : ' + String(e);
    document.body.dataset.ready = String(e);
  });
})();
