// Infoclimat through the page against the real back end and the fake Infoclimat service: the
// settings frame with its groups, a point bound to a station, a past period through the history
// dialog, the series and its attribution in the point's detail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, call, chooseFile, openImport, choosePoint } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;
let pointId;

before(async () => {
  world = await startWorldWithFake((url) => ({ NVS_INFOCLIMAT_BASE_URL: url, NVS_INFOCLIMAT_TOKEN: 'cle-ic-test' }));
  fake = world.fake;
  page = await freshPage(world);
  await createProject(page, 'Vercors');
  const point = await createPoint(page, {
    name: 'Combe de test', latitude: 45.07, longitude: 5.55, altitude_m: 1050, category: 'Col', infoclimat_station_id: 'STATIC0479',
  });
  pointId = point.id;
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').first().waitFor();
});
after(async () => { await world?.stop(); });

test('the settings frame loads with the first name, the AI group and the Infoclimat group', async () => {
  await call(page, 'set_user_name', { name: 'Camille' });
  await page.locator('#btn-settings').click();
  await page.locator('#dlg-settings[open]').waitFor();
  await page.waitForFunction(() => document.getElementById('setting-refresh').value === '60');
  assert.equal(await page.locator('#setting-user-name').inputValue(), 'Camille');
  assert.match(await page.locator('#setting-groq-model').textContent(), /Modèle : /);
  assert.match(await page.locator('#setting-attribution').textContent(), /Données Infoclimat \(www\.infoclimat\.fr\)/);
  assert.match(await page.locator('#setting-key').textContent(), /…/);
  assert.match(await page.locator('#infoclimat-ip-warning').textContent(), /La clé est liée à votre adresse IP publique/);
  await page.locator('#dlg-settings [data-close]').first().click();
});

test('a past period fetched through the history dialog gives the series and its attribution', async () => {
  await page.locator('#points-body .point-row', { hasText: 'Combe de test' }).locator('button', { hasText: 'Détail' }).click();
  await page.locator('#dlg-detail[open]').waitFor();
  const bar = page.locator('#detail-body .barre-infoclimat');
  await bar.waitFor();
  assert.match(await bar.textContent(), /STATIC0479/);
  await bar.locator('button', { hasText: 'Récupération d\'anciennes données' }).click();
  await page.locator('#dlg-infoclimat-history[open]').waitFor();
  await page.locator('#ic-history-start').fill('2024-01-01');
  await page.locator('#ic-history-start').dispatchEvent('change');
  await page.locator('#ic-history-end').fill('2024-01-10');
  await page.locator('#ic-history-end').dispatchEvent('change');
  assert.equal(await page.locator('#ic-history-windows').textContent(), '2 tranche(s) de 7 jours (10 jours au total)');
  assert.match(await page.locator('#ic-history-duration').textContent(), /^~3 s/);
  await page.locator('#btn-ic-history-start').click();
  await page.locator('#ic-history-label', { hasText: 'Récupération terminée' }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#ic-history-detail').textContent(),
    '240 nouvelle(s) mesure(s) (0 déjà connues, 0 mises à jour) — 2 tranche(s) du 2024-01-01 au 2024-01-10.');
  const calls = await fake.requests('infoclimat');
  assert.equal(calls.length, 2);
  assert.match(calls[1].query, /stations\[\]=STATIC0479&start=2024-01-08&end=2024-01-10&token=cle-ic-test/);
  await page.locator('#dlg-infoclimat-history [data-close]').first().click();

  await page.locator('#detail-body .serie', { hasText: 'API Infoclimat' }).waitFor();
  await page.locator('#detail-body .attribution-infoclimat', { hasText: 'licence : CC BY-NC 4.0' }).waitFor();
  const series = await call(page, 'list_series', { point_id: pointId });
  assert.equal(series.length, 1);
  assert.equal(series[0].station_id, 'STATIC0479');
  assert.equal(series[0].measurement_count, 240);
  await page.locator('#dlg-detail [data-close]').click();
});

test('an Infoclimat CSV export is analysed and appended through the import window', async () => {
  const lines = ['# STATIC0479: Villard-de-Lans', 'station_id;dh_utc;temperature;humidite', ';;degC;%'];
  for (let hour = 0; hour < 24; hour++) lines.push(`STATIC0479;2024-01-11 ${String(hour).padStart(2, '0')}:00:00;${hour},5;80`);
  await openImport(page, 'infoclimat');
  await choosePoint(page, 'Combe de test');
  assert.equal(await page.locator('#ic-station').inputValue(), 'STATIC0479');
  await chooseFile(page, 'export.csv', lines.join('\n') + '\n');
  await page.locator('#btn-ic-analyze').click();
  const box = page.locator('#ic-analysis');
  await box.waitFor();
  const text = await box.textContent();
  assert.match(text, /STATIC0479 — Villard-de-Lans/);
  assert.match(text, /Mesures lisibles24/);
  await page.locator('#ic-append').check();
  await page.locator('#btn-import-submit').click();
  await page.waitForFunction(async (id) => {
    const s = await invoke('list_series', { point_id: id });
    return s.length === 1 && s[0].measurement_count === 264;
  }, pointId, { timeout: 20000 });
});
