// What a read of an RC-5 tells the user, through the real back end and two simulated loggers: the
// plug-in notice reads the logger it announced, the read warnings of a running, calibrated logger set
// to Fahrenheit show as text, a change of exactly 3.0 °C is no jump, a clock too far off is asked about
// at import, and the start assistant gives the start instant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { playwright, freshDir, invokeCall } from './helpers.mjs';
import { startWorld, freshPage, createProject, createPoint, call, shot } from './screens_common.mjs';
import { startSim, extraPorts } from './rc5_sim.mjs';

await playwright();
let world;
let page;
let dir;
const sims = {};
let portA;
let portB;
let pointId;
const calls = [];
let refuseNextQuestion = false;
const questions = [];

before(async () => {
  dir = freshDir('nvs-rc5w-');
  portA = join(dir, 'rc5-a');
  portB = join(dir, 'rc5-b');
  sims.a = await startSim(portA, ['--records', '40', '--serial', 'ELA0000001']);
  world = await startWorld({ env: { NVS_RC5_EXTRA_PORTS: extraPorts(dir, ['rc5-a', 'rc5-b']) } });
  page = await freshPage(world);
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body) calls.push(body);
    if (body && body.name === 'plugin:dialog|message') {
      questions.push(body.args.message);
      if (refuseNextQuestion) {
        refuseNextQuestion = false;
        await route.fulfill({ status: 200, contentType: 'application/json', body: 'false' });
        return;
      }
    }
    await route.fallback();
  });
  await createProject(page, 'Combe des loggers');
  pointId = (await createPoint(page, { name: 'Fond de combe', latitude: 45.07, longitude: 5.44, altitude_m: 1180, category: 'Cat3', size: 'Gr' })).id;
  await page.evaluate(() => loadPoints());
});
after(async () => {
  await world?.stop();
  for (const s of Object.values(sims)) await s.stop().catch(() => {});
});

const called = (name) => calls.filter((c) => c.name === name);
const readWarnings = [
  /Le logger enregistre encore\./,
  /Le logger applique une correction interne de \+0\.5 °C à ses mesures\./,
  /Le logger est réglé en Fahrenheit\./,
];

test('the notice reads the logger it announced; its warnings, jumps and a far-off clock at import', async () => {
  await page.locator('#rc5-notice-title', { hasText: 'Logger RC-5 détecté (n° ELA0000001)' }).waitFor({ timeout: 20000 });
  // A second logger, plugged later, is the one announced; the first still answers first.
  sims.b = await startSim(portB, ['--serial', 'ELB0000002', '--running', '--calibration', '5', '--fahrenheit',
    '--values', '-171,-141,-110,-120']);
  await page.locator('#rc5-notice-title', { hasText: 'Logger RC-5 détecté (n° ELB0000002)' }).waitFor({ timeout: 20000 });
  assert.match(await page.locator('#rc5-notice-detail').textContent(), /^4 mesure\(s\) en mémoire, sur .*rc5-b\. Importer ses données \?$/);
  await page.locator('#rc5-notice-import').click();
  await page.locator('#import-rc5-status', { hasText: '4 mesure(s) lues. Vérifiez, puis importez.' }).waitFor({ timeout: 30000 });
  assert.deepEqual(called('read_rc5').map((c) => c.args.port_name), [portB]);
  const result = page.locator('#import-rc5-result');
  assert.match(await result.textContent(), /N° de série lu.*ELB0000002/);

  // The read warnings as the back end wrote them.
  const banners = await result.locator('.rc5-bandeau').allTextContents();
  assert.equal(banners.some((b) => b.includes('[object Object]')), false);
  for (const w of readWarnings) assert.equal(banners.filter((b) => w.test(b)).length, 1, String(w));
  // -17.1 → -14.1 is exactly 3.0 °C: no jump; -14.1 → -11.0 is one.
  const text = await result.textContent();
  assert.match(text, /1 saut\(s\) suspect\(s\) — plus de 3\.0 °C entre deux mesures séparées de 20 min au plus/);
  assert.match(text, /-14,1 → -11,0 · 2025-01-03 06:05:00 → 2025-01-03 06:10:00 \(\+3,1 en 5 min\) · ligne 3/);
  assert.doesNotMatch(text, /-17,1 → -14,1/);
  await shot(page, 'rc5-import-warnings');

  // UTC+2 chosen: the logger's clock (on UTC) is two hours off, the drift is not taken over.
  await page.locator('#import-zone').selectOption('7200');
  assert.equal(await page.locator('#import-drift').inputValue(), '0');
  assert.match(await page.locator('#import-rc5-drift').textContent(), /^Écart de 2 heures entre le logger et l'heure attendue/);
  await page.locator('#import-point').selectOption(pointId);
  refuseNextQuestion = true;
  await page.locator('#btn-import-submit').click();
  await page.locator('#import-error', { hasText: /^Import annulé : vérifiez l'horloge du logger/ }).waitFor();
  assert.match(questions.at(-1), /^Écart de 2 heures .* Importer quand même avec une dérive de 0 s \?$/);
  assert.equal(called('import_rc5').length, 0);
  assert.equal((await call(page, 'list_series', { point_id: pointId })).length, 0);

  // Confirmed: the reading is imported with the offset of the chosen zone.
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '4 mesures importées sur « Fond de combe »' }).waitFor({ timeout: 30000 });
  assert.equal(questions.length, 2);
  const sent = called('import_rc5').at(-1).args.payload;
  assert.equal(sent.port_name, portB);
  assert.equal(sent.clock_offset_seconds, -7200);
  assert.equal((await call(page, 'list_series', { point_id: pointId })).length, 1);
  if (await page.locator('#dlg-import').isVisible()) await page.keyboard.press('Escape');
});

test('the panel shows the read warnings as text and the start assistant gives the start instant', async () => {
  await page.locator('#btn-home').click();
  await page.locator('#btn-elitech').click();
  await page.locator('#view-elitech').waitFor({ state: 'visible' });
  const tab = page.locator('#elitech-tabs .elitech-onglet', { hasText: portB });
  await tab.waitFor();
  await tab.click();
  const panel = page.locator('#elitech-panels .rc5-panel').filter({ has: page.locator('[data-r="port"]', { hasText: portB }) });
  await panel.locator('[data-r="header"]', { hasText: '4 mesure(s) en mémoire · enregistrement en cours' }).waitFor({ timeout: 30000 });
  const banners = await panel.locator('[data-r="banners"] p').allTextContents();
  assert.equal(banners.length, 3);
  readWarnings.forEach((w, i) => assert.match(banners[i], w));

  await panel.locator('button', { hasText: 'Démarrer…' }).click();
  await panel.locator('[data-r="result"]', { hasText: 'Rien à faire.' }).waitFor({ timeout: 20000 });
  assert.match(await panel.locator('[data-r="result"]').textContent(),
    /^Le logger enregistre \(enregistrement en cours\) depuis son départ le 2025-01-03 06:00:00 \(heure du logger\), une mesure toutes les 5 min\. Rien à faire\.$/);
  await shot(page, 'rc5-panel-warnings');
});
