// Drives the page in headless Chromium against the stub shell object, through the
// first-run, projects, welcome and settings flows; fails on any page exception.
// Run by hand: node tests/page/smoke-stub.js
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { serveur } = require('./serve.js');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const attendre = (ms) => new Promise((r) => setTimeout(r, ms));

// The DevTools protocol over the pipe pair chromium opens on descriptors 3 (its input) and 4
// (its output), one JSON message per NUL-terminated chunk.
async function demarrerNavigateur() {
  const profil = fs.mkdtempSync(path.join(os.tmpdir(), 'nvs-smoke-'));
  const proc = spawn(CHROMIUM, ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--window-size=1280,840', '--remote-debugging-pipe', '--user-data-dir=' + profil, 'about:blank'],
  {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
    // Its crash-report and cache folders go into the profile, not into the tester's home.
    env: { ...process.env, XDG_CONFIG_HOME: path.join(profil, 'config'), XDG_CACHE_HOME: path.join(profil, 'cache') },
  });
  let journalNavigateur = '';
  proc.stderr.on('data', (d) => { journalNavigateur = (journalNavigateur + d).slice(-4000); });
  const versNavigateur = proc.stdio[3];
  const duNavigateur = proc.stdio[4];
  let id = 0;
  const attente = new Map();
  const erreurs = [];
  let session = null;
  let sortie = null;
  const termine = new Promise((r) => proc.once('exit', r));
  proc.once('exit', (code) => {
    sortie = new Error('chromium ended (' + code + '): ' + journalNavigateur);
    for (const [, f] of attente) f.reject(sortie);
    attente.clear();
  });
  versNavigateur.on('error', () => { /* chromium ended; reported by its exit */ });
  let recu = '';
  duNavigateur.setEncoding('utf8');
  duNavigateur.on('data', (d) => {
    recu += d;
    let fin;
    while ((fin = recu.indexOf('\0')) >= 0) {
      const msg = JSON.parse(recu.slice(0, fin));
      recu = recu.slice(fin + 1);
      if (msg.id && attente.has(msg.id)) {
        const f = attente.get(msg.id);
        attente.delete(msg.id);
        if (msg.error) f.reject(new Error(msg.error.message));
        else f.resolve(msg);
      } else if (msg.method === 'Runtime.exceptionThrown') {
        erreurs.push(msg.params.exceptionDetails.exception ? msg.params.exceptionDetails.exception.description : msg.params.exceptionDetails.text);
      }
    }
  });
  const envoyer = (method, params, sessionId) => new Promise((resolve, reject) => {
    if (sortie) return reject(sortie);
    id += 1;
    attente.set(id, { resolve, reject });
    const msg = { id, method, params: params || {} };
    if (sessionId) msg.sessionId = sessionId;
    versNavigateur.write(JSON.stringify(msg) + '\0');
  });
  const cdp = (method, params) => envoyer(method, params, session);
  const cibles = (await envoyer('Target.getTargets')).result.targetInfos;
  const page = cibles.find((c) => c.type === 'page');
  session = (await envoyer('Target.attachToTarget', { targetId: page.targetId, flatten: true })).result.sessionId;
  await cdp('Runtime.enable');
  await cdp('Page.enable');
  const evaluer = async (expr) => {
    const r = await cdp('Runtime.evaluate', { expression: expr, awaitPromise: true, returnByValue: true });
    if (r.result.exceptionDetails) throw new Error(expr + ' -> ' + JSON.stringify(r.result.exceptionDetails));
    return r.result.result.value;
  };
  const fin = async () => {
    proc.kill();
    await termine;
    try { fs.rmSync(profil, { recursive: true, force: true }); } catch (e) { /* left in the temporary folder */ }
  };
  return { cdp, evaluer, erreurs, fin };
}

async function main() {
  const srv = serveur();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const base = 'http://127.0.0.1:' + srv.address().port + '/';
  const nav = await demarrerNavigateur();
  const { evaluer } = nav;
  const verifier = async (expr, message, delai = 3000) => {
    const debut = Date.now();
    for (;;) {
      let derniere = null;
      try {
        if (await evaluer(expr)) return;
      } catch (e) {
        derniere = e; // page still loading
      }
      if (Date.now() - debut > delai) throw new Error('échec : ' + message + ' (' + expr + ')' + (derniere ? ' ' + derniere.message : ''));
      await attendre(50);
    }
  };
  const visible = (id) => `!!document.getElementById('${id}') && !document.getElementById('${id}').hidden`;
  const texte = (id) => `(document.getElementById('${id}').textContent || '')`;
  try {
    await nav.cdp('Page.navigate', { url: base + '?scenario=first-run' });
    await verifier(visible('view-onboarding-key'), 'first-run key screen');
    await verifier('document.getElementById("btn-settings").disabled', 'settings button disabled');
    await verifier(`${texte('projects-body')} === ''`, 'no projects list loaded');
    await evaluer(`document.getElementById('btn-onboarding-key-skip').click()`);
    await verifier(visible('view-onboarding'), 'first-name screen');
    await evaluer(`document.getElementById('onboarding-name').value = '   '; document.getElementById('form-onboarding').requestSubmit()`);
    await verifier(`${texte('onboarding-error')}.startsWith('Indiquez un prénom')`, 'blank name refused with the back end text');
    await evaluer(`document.getElementById('onboarding-name').value = ' Léa '; document.getElementById('form-onboarding').requestSubmit()`);
    await verifier(visible('view-projects') + ' && ' + visible('projects-empty'), 'projects list, empty');
    await verifier(`${texte('projects-empty')} === "Aucun projet pour l'instant. Créez-en un pour commencer."`, 'empty text');
    await verifier('document.getElementById("dlg-quickstart").open', 'guide opens once');
    await evaluer(`document.getElementById('btn-quickstart-close').click()`);
    await verifier('!document.getElementById("dlg-quickstart").open && localStorage.getItem("nvs_quickstart_seen") === "true"', 'guide closed and remembered');

    await evaluer(`document.getElementById('btn-new-project').click()`);
    await verifier('document.getElementById("dlg-project").open', 'new project dialog');
    await evaluer(`document.getElementById('project-name').value = 'Combe test'; document.getElementById('form-project').requestSubmit()`);
    await verifier(visible('view-home'), 'welcome screen');
    await verifier(`${texte('home-script')}.includes('Combe test') && ${visible('home-actions')}`, 'welcome text typed', 8000);
    await evaluer(`document.querySelector('#home-actions [data-action="explore"]').click()`);
    await verifier(visible('view-project') + ` && ${texte('topbar-project')} === 'Combe test'`, 'workspace');
    await evaluer(`document.getElementById('btn-home').click()`);
    await verifier(visible('view-projects') + ` && document.querySelectorAll('#projects-body tr').length === 1`, 'back to the list');

    await evaluer(`document.getElementById('btn-settings').click()`);
    await verifier('document.getElementById("dlg-settings").open', 'settings open');
    await evaluer(`{ const f = document.getElementById('settings-search'); f.value = 'zzz'; f.dispatchEvent(new Event('input')); }`);
    await verifier(visible('settings-search-empty') + ` && ${texte('settings-search-empty')} === 'Aucun réglage ne correspond à cette recherche.'`, 'search zzz');
    await evaluer(`{ const f = document.getElementById('settings-search'); f.value = 'mise a jour'; f.dispatchEvent(new Event('input')); }`);
    await verifier(`[...document.querySelectorAll('#dlg-settings details.settings-group')].filter((g) => !g.hidden).map((g) => g.dataset.group).join() === 'mises-a-jour'`, 'search mise a jour');
    await evaluer(`document.getElementById('dlg-settings').close()`);
    await verifier(`document.getElementById('settings-search').value === '' && !document.getElementById('dlg-settings').classList.contains('is-searching')`, 'closing resets the search');

    await evaluer(`window.__confirmations = []; window.__NVS__.dialog.ask = (m) => { window.__confirmations.push(m); return Promise.resolve(false); }; document.getElementById('btn-settings').click(); document.getElementById('btn-clear-data').click()`);
    await verifier(`window.__confirmations.length === 1 && window.__confirmations[0].startsWith('Êtes-vous sûr(e) ? Cette action supprimera :\\n• Tous les projets')`, 'erase-all confirmation text');

    await nav.cdp('Page.navigate', { url: base + '?journal=1' });
    await verifier(`(document.body.getAttribute('data-journal') || '').length > 0`, 'journal', 4000);
    const journal = (await evaluer(`document.body.getAttribute('data-journal')`)).split(' ');
    const premierChargement = journal.indexOf('invoke:category_options');
    for (const ev of ['listen:rc5-detecte', 'listen:cloud-progress', 'listen:cloud-progress-end', 'listen:nvs-paquet-ouvert']) {
      const i = journal.indexOf(ev);
      if (i < 0 || i > premierChargement) throw new Error('échec : ' + ev + ' avant le premier chargement');
    }
    if (nav.erreurs.length) throw new Error('exceptions de la page : ' + nav.erreurs.join(' | '));
    console.log('ok: parcours du stub');
  } finally {
    await nav.fin();
    srv.close();
  }
}

main().catch((e) => {
  console.error(e.message || e);
  process.exit(1);
});
