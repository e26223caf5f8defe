// Test panel: asks for the context, then makes one "echo" call and shows the reply.
window.addEventListener('message', (ev) => {
  const m = ev.data || {};
  if (m.nvs === 'context') {
    document.getElementById('contexte').textContent = 'projet ' + m.project_id;
    parent.postMessage({ nvs: 'call', method: 'echo', payload: { texte: 'bonjour', project_id: 'faux' }, rid: 7 }, '*');
  } else if (m.nvs === 'reply') {
    document.getElementById('reponse').textContent = JSON.stringify(m);
  }
});
parent.postMessage({ nvs: 'ready' }, '*');
