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
  // A zone of UTC+1 and a drift of 20 s give an offset of -3620 s.
  await p.locator('[data-r="zone"]').selectOption('3600');
  await p.locator('[data-r="drift"]').fill('20');
  assert.match(await p.locator('[data-r="offset-hint"]').textContent(), /−3620 s \(fuseau \+3600 s, dérive \+20 s\).*Période en UTC : 2025-01-03 04:59:40 →/);
  await p.locator('[data-r="zone"]').selectOption('0');
  await p.locator('[data-r="drift"]').fill('0');
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
  await shot(page, 'rc5-panel-curve');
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
