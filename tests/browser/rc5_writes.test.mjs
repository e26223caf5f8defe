// Writes on an RC-5 from its panel, against the real back end and a simulated logger, with the
// questions drawn in the page: "Annuler" writes nothing, and a write that succeeds shows what the
// logger holds afterwards without a new read, up to a write that empties its memory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { playwright, freshDir, invokeCall } from './helpers.mjs';
import { startWorld, freshPage, call } from './screens_common.mjs';
import { startSim, extraPorts } from './rc5_sim.mjs';

await playwright();
let world;
let page;
let sim;
let port;
const calls = [];

before(async () => {
  const dir = freshDir('nvs-rc5-ecritures-');
  port = join(dir, 'rc5-a');
  sim = await startSim(port, ['--records', '300', '--serial', 'ELA0000001']);
  world = await startWorld({ hostArgs: [], env: { NVS_RC5_EXTRA_PORTS: extraPorts(dir, ['rc5-a']) } });
  page = await freshPage(world);
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body) calls.push(body);
    await route.fallback();
  });
  await call(page, 'rescan_rc5', {});
  // One logger, known to the page before its view opens: the view opens on its panel, which reads it.
  await page.locator('#rc5-notice-title', { hasText: 'Logger RC-5 détecté (n° ELA0000001)' }).waitFor({ timeout: 20000 });
  await page.locator('#btn-elitech').click();
  await panel().locator('[data-r="header"]', { hasText: /^300 mesure\(s\) en mémoire · arrêté · cadence 5 min · lu sur / })
    .waitFor({ timeout: 30000 });
});
after(async () => {
  await world?.stop();
  await sim?.stop().catch(() => {});
});

const panel = () => page.locator('#elitech-panels .rc5-panel').filter({ has: page.locator('[data-r="port"]', { hasText: port }) });
const called = (name) => calls.filter((c) => c.name === name).length;
// The device block as label → value.
const infos = () => panel().locator('[data-r="info"]').evaluate((dl) => {
  const out = {};
  for (const dt of dl.querySelectorAll('dt')) out[dt.textContent] = dt.nextElementSibling.textContent;
  return out;
});

async function answer(label, hasText) {
  const box = page.locator('dialog.nvs-boite-hote[open]', { hasText });
  await box.waitFor();
  await box.locator('button', { hasText: label }).click();
  await box.waitFor({ state: 'detached' });
}

async function openSettings() {
  await panel().locator('[data-r="settings"]').click();
  await page.locator('#dlg-rc5-settings').waitFor({ state: 'visible' });
}

// Writes from the settings dialog; resolves once the panel tells the outcome.
async function write() {
  await panel().locator('[data-r="result"]').evaluate((n) => n.replaceChildren());
  await page.locator('#rc5-set-write').click();
  await page.locator('#dlg-rc5-settings').waitFor({ state: 'hidden', timeout: 20000 });
  await panel().locator('[data-r="result"] p').waitFor();
}

test('the description and the number written show in the panel at once; "Annuler" writes nothing', async () => {
  assert.equal((await infos())['Description'], 'Col Nord');
  await openSettings();
  await page.locator('#rc5-set-description').fill('Abri nord');
  await page.locator('#dlg-rc5-settings button[data-close]', { hasText: 'Annuler' }).click();
  await page.locator('#dlg-rc5-settings').waitFor({ state: 'hidden' });
  assert.equal(called('write_rc5'), 0);
  assert.equal((await infos())['Description'], 'Col Nord');
  assert.equal((await call(page, 'identify_rc5', { port_name: port })).device.user_info, 'Col Nord');

  const reads = called('read_rc5');
  await openSettings();
  await page.locator('#rc5-set-description').fill('Abri nord');
  await page.locator('#rc5-set-serial').fill('ELN0000009');
  await page.locator('#rc5-set-word').fill('CONFIRMER');
  await write();
  assert.equal(called('write_rc5'), 1);
  assert.equal(called('read_rc5'), reads, 'shown without a new read');
  assert.match(await panel().locator('[data-r="result"]').textContent(), /Le logger est à l'heure\./);
  const shown = await infos();
  assert.equal(shown['Description'], 'Abri nord');
  assert.equal(shown['N° de l\'appareil'], 'ELN0000009 (tronqué à 10 caractères)');
  assert.equal(shown['Mesures'], '300');
  assert.match(await panel().locator('[data-r="title"]').textContent(), /ELN0000009/);
  // The reading itself is still the one read: exportable, and saved under the number it was read with.
  assert.equal(await panel().locator('[data-r="export-csv"]').isDisabled(), false);
  assert.equal(await panel().locator('[data-r="canvas-box"]').isVisible(), true);
});

test('the clock question: "Annuler" writes nothing; a second write keeps what the first wrote in view', async () => {
  const writes = called('write_rc5');
  await panel().locator('[data-r="clock-set"]').click();
  await answer('Annuler', 'garderont l\'ancienne heure');
  assert.equal(called('write_rc5'), writes);

  // The first test's write left the same text in the panel: empty it, so the wait is for this write.
  await panel().locator('[data-r="result"]').evaluate((n) => n.replaceChildren());
  await panel().locator('[data-r="clock-set"]').click();
  await answer('Confirmer', 'garderont l\'ancienne heure');
  await panel().locator('[data-r="result"]', { hasText: 'Le logger est à l\'heure.' }).waitFor({ timeout: 20000 });
  assert.equal(called('write_rc5'), writes + 1);
  const shown = await infos();
  assert.equal(shown['Description'], 'Abri nord');
  assert.equal(shown['N° de l\'appareil'], 'ELN0000009 (tronqué à 10 caractères)');
});

test('settings that empty the memory: the panel shows the logger as written, as the logger itself tells', async () => {
  await openSettings();
  await page.locator('#rc5-set-m').fill('1');
  await page.locator('#rc5-set-high').fill('25');
  await page.locator('#rc5-set-word').fill('CONFIRMER');
  await write();
  const header = await panel().locator('[data-r="header"]').textContent();
  assert.match(header, /^0 mesure\(s\) en mémoire · jamais démarré · cadence 1 min · relu après l'écriture sur /);
  const shown = await infos();
  assert.equal(shown['Cadence'], '1 min');
  assert.equal(shown['Seuils d\'alarme'], '-40.0 °C → 25.0 °C');
  assert.equal(shown['Description'], 'Abri nord');
  assert.equal(shown['État'], 'jamais démarré');
  assert.equal(await panel().locator('[data-r="curve-empty"]').isVisible(), true);
  // The reading left with the memory: nothing to save or export.
  assert.equal(await panel().locator('[data-r="save"]').isDisabled(), true);
  assert.equal(await panel().locator('[data-r="export-csv"]').isDisabled(), true);

  // An emptied logger cannot be read; what it holds, asked of it, is what the panel shows.
  const id = await call(page, 'identify_rc5', { port_name: port });
  assert.deepEqual([id.sample_interval_seconds, id.settings.upper_limit_celsius, id.device.user_info, id.logger_serial, id.rec_count],
    [60, 25, 'Abri nord', 'ELN0000009', 0]);
});
