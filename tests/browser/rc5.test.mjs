// RC-5 screens against the real back end and two simulated loggers: the plug-in notice, the loggers page
// with one tab per logger, a read with its curve, a save into a point, the settings and erase dialogs,
// unplugging and plugging again on the same port, and the phone layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { playwright, freshDir, invokeCall } from './helpers.mjs';
import { startWorld, freshPage, call, shot } from './screens_common.mjs';
import { startSim, extraPorts } from './rc5_sim.mjs';

await playwright();
let world;
let page;
let dir;
const sims = {};
let portA;
let portB;
let projectId;
let pointId;
const calls = [];

before(async () => {
  dir = freshDir('nvs-rc5-');
  portA = join(dir, 'rc5-a');
  portB = join(dir, 'rc5-b');
  sims.a = await startSim(portA, ['--records', '1500', '--serial', 'ELA0000001']);
  sims.b = await startSim(portB, ['--records', '40', '--serial', 'ELB0000002', '--running']);
  world = await startWorld({ env: { NVS_RC5_EXTRA_PORTS: extraPorts(dir, ['rc5-a', 'rc5-b']) } });
  page = await freshPage(world);
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body) calls.push(body);
    await route.fallback();
  });
  const project = await call(page, 'create_project', { name: 'Combe des loggers' });
  projectId = project.id;
  const point = await call(page, 'create_point', {
    payload: { project_id: projectId, name: 'Fond de combe', latitude: 45.07, longitude: 5.44, altitude_m: 1180, category: 'Cat3', size: 'Gr' },
  });
  pointId = point.id;
  await page.evaluate(() => loadProjects());
});
after(async () => {
  await world?.stop();
  for (const s of Object.values(sims)) await s.stop().catch(() => {});
});

const panel = (port) => page.locator('#elitech-panels .rc5-panel').filter({ has: page.locator('[data-r="port"]', { hasText: port }) });
const tab = (port) => page.locator('#elitech-tabs .elitech-onglet', { hasText: port });
const called = (name) => calls.filter((c) => c.name === name);

test('two loggers: the notice, two panels, and neither reads before it is selected', async () => {
  await call(page, 'rescan_rc5', {});
  await page.locator('#elitech-entry-note', { hasText: '2 loggers RC-5 branchés — un onglet par appareil' }).waitFor({ timeout: 20000 });
  const title = await page.locator('#rc5-notice-title').textContent();
  assert.match(title, /^Logger RC-5 détecté \(n° EL[AB]000000[12]\)$/);
  const detail = await page.locator('#rc5-notice-detail').textContent();
  assert.match(detail, /^(1\s500|40) mesure\(s\) en mémoire, sur .*rc5-[ab]\. Importer ses données \?$/);
  assert.equal(await page.locator('#rc5-notice').isVisible(), true);

  await page.locator('#btn-elitech').click();
  await page.locator('#view-elitech').waitFor({ state: 'visible' });
  await tab(portA).waitFor();
  assert.equal(await tab(portB).count(), 1);
  assert.equal(await page.locator('#elitech-panels .rc5-panel').count(), 2);
  // The first panel is selected and reads; the second does not read until chosen.
  await panel(portA).locator('[data-r="header"]', { hasText: /1\s500 mesure\(s\) en mémoire/ }).waitFor({ timeout: 30000 });
  assert.deepEqual(called('read_rc5').map((c) => c.args.port_name), [portA]);
  assert.match(await panel(portB).locator('[data-r="header"]').textContent(), /pas encore été lu/);
  assert.equal(await panel(portB).isVisible(), false);

  await tab(portB).click();
  await panel(portB).locator('[data-r="header"]', { hasText: '40 mesure(s) en mémoire · enregistrement en cours' }).waitFor({ timeout: 30000 });
  assert.deepEqual(called('read_rc5').map((c) => c.args.port_name), [portA, portB]);
  assert.equal(await panel(portA).isVisible(), false);
});

test('a read shows the curve, the device block and the offset hint', async () => {
  await tab(portA).click();
  const p = panel(portA);
  await p.locator('canvas').waitFor({ state: 'visible' });
  assert.match(await p.locator('[data-r="curve-note"]').textContent(), /^1\s500 mesure\(s\), tracées une à une$/);
  const info = await p.locator('[data-r="info"]').textContent();
  assert.match(info, /ELA0000001 \(tronqué à 10 caractères\)/);
  assert.match(info, /87 % \(valeur annoncée par l'appareil\)/);
  assert.match(info, /déjà incluse dans les valeurs/);
  const axis = await page.evaluate(() => {
    const c = Chart.getChart(document.querySelector('#elitech-panels .rc5-panel:not([hidden]) canvas'));
    return { title: c.options.scales.x.title.text, y: c.options.scales.y.title.text, n: c.data.datasets[0].data.length, first: c.data.datasets[0].data[0].x };
  });
  assert.equal(axis.title, 'heure du logger (brute, non corrigée)');
  assert.equal(axis.y, '°C');
  assert.equal(axis.n, 1500);
  assert.equal(axis.first, Date.UTC(2025, 0, 3, 6, 0, 0));
  // Tooltip: a bucket of one row shows its temperature alone.
  const tips = await page.evaluate(() => {
    const c = Chart.getChart(document.querySelector('#elitech-panels .rc5-panel:not([hidden]) canvas'));
    const label = c.options.plugins.tooltip.callbacks.label;
    return [label({ raw: { y: 3.25, min: 3.25, max: 3.25, count: 1 } }), label({ raw: { y: -1.04, min: -2, max: 0.5, count: 1200 } })];
  });
  assert.equal(tips[0], '3.3 °C');
  assert.match(tips[1], /^moy -1\.0 °C · min -2\.0 °C · max 0\.5 °C \(1\s200 mes\.\)$/);
  // A zone of UTC+1 and a drift of 20 s give an offset of -3620 s.
  await p.locator('[data-r="zone"]').selectOption('3600');
  await p.locator('[data-r="drift"]').fill('20');
  assert.match(await p.locator('[data-r="offset-hint"]').textContent(), /−3620 s \(fuseau \+3600 s, dérive \+20 s\).*Période en UTC : 2025-01-03 04:59:40 →/);
  await p.locator('[data-r="zone"]').selectOption('0');
  await p.locator('[data-r="drift"]').fill('0');
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  await shot(page, 'rc5-panel-curve');
});

test('drift taken over up to 3600 s; a free name equal to the default label is not stored', async () => {
  const r = await page.evaluate(() => [3600, -3600, 3601, 7200, 172800].map((d) => NvsRc5Panel.deriveAdoptable(d)));
  assert.deepEqual(r.slice(0, 2).map((x) => x.ok), [true, true]);
  assert.equal(r[2].ok, false);
  assert.match(r[2].message, /Écart de 60 minutes/);
  assert.match(r[3].message, /Écart de 2 heures/);
  assert.match(r[4].message, /Écart de 2 jours/);

  const p = panel(portA);
  await p.locator('[data-r="rename"]').click();
  await p.locator('[data-r="rename-input"]').fill('RC-5 — n° ELA0000001');
  await p.locator('[data-r="rename-ok"]').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('nvs.rc5.noms')), '{}');
  await p.locator('[data-r="rename"]').click();
  await p.locator('[data-r="rename-input"]').fill('  Fond de combe, abri  ');
  await p.locator('[data-r="rename-ok"]').click();
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('nvs.rc5.noms'))), { 'sn:ELA0000001': 'Fond de combe, abri' });
  await tab(portA).filter({ hasText: 'Fond de combe, abri' }).waitFor();
  await p.locator('[data-r="rename"]').click();
  await p.locator('[data-r="rename-input"]').fill('');
  await p.locator('[data-r="rename-ok"]').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('nvs.rc5.noms')), '{}');
});

test('a save lands in the chosen point; a second save without a new read is refused', async () => {
  const p = panel(portA);
  await p.locator('[data-r="project"]').selectOption(projectId);
  await p.locator('[data-r="point"] option', { hasText: 'Fond de combe' }).waitFor({ state: 'attached' });
  await p.locator('[data-r="point"]').selectOption(pointId);
  await p.locator('[data-r="save"]').click();
  await p.locator('[data-r="result"]', { hasText: /1\s500 mesures sauvegardées sur « Fond de combe »/ }).waitFor({ timeout: 20000 });
  const series = await call(page, 'list_series', { point_id: pointId });
  assert.equal(series.length, 1);
  const save = called('import_rc5').at(-1).args.payload;
  assert.equal(save.point_id, pointId);
  assert.equal(save.port_name, portA);
  assert.equal(save.logger_serial, 'ELA0000001');
  assert.equal(save.clock_offset_seconds, 0);
  assert.equal(save.raw_timestamp_was_utc, true);

  assert.equal(await p.locator('[data-r="save"]').isDisabled(), true);
  assert.match(await p.locator('[data-r="save-hint"]').textContent(), /Lecture déjà sauvegardée : relisez le logger/);
  // Even forced, the page sends nothing without a displayed reading.
  const before = called('import_rc5').length;
  await p.locator('[data-r="save"]').evaluate((b) => { b.disabled = false; b.click(); });
  await p.locator('[data-r="error"]', { hasText: 'Relisez le logger avant de sauvegarder' }).waitFor();
  assert.equal(called('import_rc5').length, before);
});

test('import tab "USB direct (RC-5)": no import without a read, then the read imported into the chosen point', async () => {
  const second = await call(page, 'create_point', {
    payload: { project_id: projectId, name: 'Versant sud', latitude: 45.08, longitude: 5.46, altitude_m: 1250, category: 'Versants' },
  });
  await page.locator('#btn-home').click();
  await page.locator('#projects-body tr', { hasText: 'Combe des loggers' }).click();
  const explore = page.locator('#home-actions .home-btn[data-action="explore"]');
  await explore.waitFor({ state: 'visible', timeout: 20000 });
  await explore.click();
  await page.locator('#points-body .point-row').nth(1).waitFor();

  await page.evaluate(() => openImportDialog({ onglet: 'rc5' }));
  await page.locator('#import-rc5').waitFor({ state: 'visible' });
  await page.locator('#btn-import-submit').click();
  assert.match(await page.locator('#import-error').textContent(), /^Cliquez d'abord sur « Lire les données du logger »/);
  assert.equal(called('import_rc5').length, 1);

  await page.locator('#btn-import-rc5-search').click();
  await page.locator('#import-rc5-status', { hasText: /^RC-5 trouvé sur .*rc5-a — n° ELA0000001, 1\s500 mesure\(s\) en mémoire, arrêté, cadence 5 min\.$/ }).waitFor({ timeout: 20000 });
  await page.locator('#btn-import-rc5-read').click();
  await page.locator('#import-rc5-status', { hasText: /1\s500 mesure\(s\) lues\. Vérifiez, puis importez\./ }).waitFor({ timeout: 30000 });
  const table = await page.locator('#import-rc5-result').textContent();
  assert.match(table, /N° de série lu.*ELA0000001/);
  assert.match(table, /Ordre des datessans objet/);
  assert.equal(await page.locator('#import-drift').inputValue().then((v) => Math.abs(Number(v)) <= 5), true);
  await page.locator('#import-point').selectOption(second.id);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: /1\s500 mesures importées sur « Versant sud »/ }).waitFor({ timeout: 30000 });
  const sent = called('import_rc5').at(-1).args.payload;
  assert.equal(sent.port_name, portA);
  assert.equal(sent.content, '');
  assert.equal((await call(page, 'list_series', { point_id: second.id })).length, 1);
  if (await page.locator('#dlg-import').isVisible()) await page.keyboard.press('Escape');

  await page.locator('#btn-home').click();
  await page.locator('#btn-elitech').click();
  await panel(portA).waitFor({ state: 'visible' });
});

test('the settings dialog refuses a 9 s interval on the page and needs CONFIRMER', async () => {
  const p = panel(portA);
  await p.locator('[data-r="settings"]').click();
  const dlg = page.locator('#dlg-rc5-settings');
  await dlg.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#rc5-set-m').inputValue(), '5');
  assert.equal(await page.locator('#rc5-set-alarm option').count(), 3);
  const writesBefore = called('write_rc5').length;
  await page.locator('#rc5-set-m').fill('0');
  await page.locator('#rc5-set-s').fill('9');
  assert.equal(await page.locator('#rc5-set-error').textContent(),
    'L\'intervalle doit être compris entre 10 secondes et 24 heures. Rien ne sera écrit tant que ce n\'est pas corrigé.');
  assert.equal(await page.locator('#rc5-set-write').isDisabled(), true);
  await page.locator('#rc5-set-write').evaluate((b) => { b.disabled = false; b.click(); });
  assert.equal(called('write_rc5').length, writesBefore);

  await page.locator('#rc5-set-s').fill('0');
  await page.locator('#rc5-set-m').fill('1');
  await page.locator('#rc5-set-high').fill('25');
  assert.equal(await page.locator('#rc5-set-error').isVisible(), false);
  const summary = await page.locator('#rc5-set-summary').textContent();
  assert.match(summary, /Réglages modifiés — intervalle : 5 min → 1 min ; limite haute : 30\.0 °C → 25\.0 °C\./);
  assert.match(summary, /Le logger sera remis à l'heure\./);
  assert.match(summary, /1\s500 mesure\(s\)/);
  assert.equal(await page.locator('#rc5-set-word-block').isVisible(), true);
  assert.equal(await page.locator('#rc5-set-write').isDisabled(), true);
  assert.equal(await page.locator('#rc5-set-write').textContent(), 'Effacer et écrire sur le logger');
  await page.locator('#rc5-set-word').fill('confirmer');
  assert.equal(await page.locator('#rc5-set-write').isDisabled(), true);
  await page.locator('#rc5-set-word').fill('CONFIRMER');
  assert.equal(await page.locator('#rc5-set-write').isDisabled(), false);
  await shot(page, 'rc5-settings-dialog');
  await page.locator('#rc5-set-write').click();
  await dlg.waitFor({ state: 'hidden', timeout: 20000 });
  const sent = called('write_rc5').at(-1).args;
  assert.equal(sent.confirmation, 'CONFIRMER');
  assert.equal(sent.request.settings.sample_interval_seconds, 60);
  assert.equal(sent.request.settings.upper_limit_celsius, 25);
  assert.equal(sent.request.clock_timezone_offset_seconds, 0);
  assert.equal('device_number' in sent.request, false);
  const id = await call(page, 'identify_rc5', { port_name: portA });
  assert.equal(id.settings.sample_interval_seconds, 60);
  assert.equal(id.rec_count, 0);
});

test('the erase dialog is enabled only by EFFACER', async () => {
  const p = panel(portB);
  await tab(portB).click();
  await p.locator('[data-r="reset"]').click();
  const btn = page.locator('#rc5-reset-confirm');
  await page.locator('#dlg-rc5-reset').waitFor({ state: 'visible' });
  assert.match(await page.locator('#rc5-reset-text').textContent(), /40 mesure\(s\).*Un enregistrement est en cours/);
  assert.equal(await btn.isDisabled(), true);
  await page.locator('#rc5-reset-word').fill('effacer');
  await page.locator('#rc5-reset-word').press('Enter');
  assert.equal(await btn.isDisabled(), true);
  assert.equal(called('reset_rc5').length, 0);
  await page.locator('#rc5-reset-word').fill('  EFFACER ');
  assert.equal(await btn.isDisabled(), false);
  await btn.click();
  await page.locator('#dlg-rc5-reset').waitFor({ state: 'hidden', timeout: 20000 });
  assert.equal(called('reset_rc5').at(-1).args.confirmation, 'EFFACER');
  assert.match(await p.locator('[data-r="header"]').textContent(), /pas encore été lu/);
  const id = await call(page, 'identify_rc5', { port_name: portB });
  assert.equal(id.rec_count, 0);
});

test('unplugging keeps the tab marked débranché; plugging again on the same port revives it', async () => {
  await sims.b.stop();
  await tab(portB).filter({ hasText: '· débranché' }).waitFor({ timeout: 20000 });
  await page.locator('#toast', { hasText: 'Un logger a été débranché' }).waitFor();
  assert.equal(await page.locator('#elitech-tabs .elitech-onglet').count(), 3);
  assert.equal(await panel(portB).locator('[data-r="read"]').isDisabled(), true);
  assert.equal(await panel(portB).locator('[data-r="unplugged"]').isVisible(), true);

  sims.b = await startSim(portB, ['--records', '12', '--serial', 'ELB0000002']);
  await page.waitForFunction((port) => Array.from(document.querySelectorAll('#elitech-tabs .elitech-onglet'))
    .some((t) => t.textContent.includes(port) && !t.textContent.includes('débranché')), portB, { timeout: 20000 });
  assert.equal(await page.locator('#elitech-tabs .elitech-onglet').count(), 3);
  assert.equal(await page.locator('#elitech-panels .rc5-panel').count(), 2);
  assert.equal(await panel(portB).locator('[data-r="read"]').isDisabled(), false);
  await panel(portB).locator('[data-r="read"]').click();
  await panel(portB).locator('[data-r="header"]', { hasText: '12 mesure(s) en mémoire' }).waitFor({ timeout: 20000 });

  // The detection tab, then the page with its tabs on the left.
  await page.locator('#elitech-tabs .onglet-detection').click();
  assert.match(await page.locator('#elitech-detect-status').textContent(), /Tous les loggers branchés sont ouverts/);
  await page.evaluate(() => NvsElitech.setPrefs({ tabPosition: 'gauche' }));
  await tab(portA).click();
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  await shot(page, 'rc5-loggers-page');
  await page.evaluate(() => NvsElitech.setPrefs({ tabPosition: 'droite' }));

  // Unticking "close on exit" stores the open tabs at once; ticking it removes the list.
  assert.equal(await page.evaluate(() => localStorage.getItem('nvs.elitech.onglets-ouverts')), null);
  await page.evaluate(() => NvsElitech.setPrefs({ closeTabsOnExit: false }));
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('nvs.elitech.onglets-ouverts'))), ['sn:ELA0000001', 'sn:ELB0000002']);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('nvs.elitech.prefs'))), { closeTabsOnExit: false, tabPosition: 'droite' });
  await page.evaluate(() => NvsElitech.setPrefs({ closeTabsOnExit: true }));
  assert.equal(await page.evaluate(() => localStorage.getItem('nvs.elitech.onglets-ouverts')), null);
});

test('phone layout: the detection area on the home screen and one screen per logger, never the notice', async () => {
  await page.evaluate(() => localStorage.setItem('nvs.forcer-mobile', '1'));
  await page.setViewportSize({ width: 412, height: 860 });
  await page.reload();
  await page.locator('#home-rc5').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.body.classList.contains('nvs-mobile')), true);
  await call(page, 'rescan_rc5', {});
  const card = page.locator('#home-rc5-found .elitech-carte', { hasText: portB });
  await card.waitFor({ timeout: 20000 });
  assert.match(await page.locator('#home-rc5-status').textContent(), /2 loggers RC-5 ont été trouvés\./);
  assert.equal(await page.locator('#rc5-notice').isVisible(), false);
  assert.equal(await page.locator('#import-tab-rc5').count(), 0);
  await card.click();
  await page.locator('#view-rc5-mobile').waitFor({ state: 'visible' });
  await page.locator('#rc5-mobile-host .rc5-panel [data-r="header"]', { hasText: '12 mesure(s) en mémoire' }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#view-projects').isVisible(), false);
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  await shot(page, 'rc5-phone');
  await page.locator('#rc5-mobile-back').click();
  await page.locator('#view-projects').waitFor({ state: 'visible' });
  assert.equal(await card.count(), 1);
  await page.evaluate(() => localStorage.removeItem('nvs.forcer-mobile'));
});
