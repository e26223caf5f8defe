// The delimited preview of the import window under its caps, through the real back end: a table
// wider than the preview shows its first columns with a line saying so, and the file still imports
// whole with the columns chosen in it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorld, freshPage, createProject, createPoint, call, chooseFile, openImport } from './screens_common.mjs';

await playwright();
let world;
let page;

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
  await createProject(page, 'Station large');
});
after(async () => { await world?.stop(); });

test('a table of 600 columns: the preview says it shows 500, and the file imports whole', async () => {
  const channels = Array.from({ length: 598 }, (_, i) => `Canal ${i + 3}`);
  const lines = [['Date', 'Température (°C)', ...channels].join(';')];
  for (let i = 0; i < 6; i++) {
    const temperature = (-2.5 - i / 10).toFixed(1).replace('.', ',');
    lines.push([`15/01/2024 06:${String(i * 10).padStart(2, '0')}`, temperature, ...channels.map(() => '1')].join(';'));
  }
  const point = await createPoint(page, { name: 'Mât large', latitude: 45.12, longitude: 5.41, altitude_m: 900, category: 'Cat1' });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row', { hasText: 'Mât large' }).waitFor();
  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  await chooseFile(page, 'station.csv', lines.join('\r\n') + '\r\n');
  await page.locator('#import-detection', { hasText: 'format non reconnu' }).waitFor();
  await page.locator('#btn-import-preview').click();
  await page.locator('#import-preview table').waitFor();

  const note = page.locator('#import-preview .bandeau-alerte');
  assert.equal(await note.textContent(), 'Aperçu limité : seules les 500 premières colonnes sont montrées.');
  assert.equal(await page.locator('#import-preview thead th').count(), 500);
  assert.equal(await page.locator('#import-map-temp option').count(), 500);
  assert.equal(await page.locator('#import-map-ts').inputValue(), '0');
  assert.equal(await page.locator('#import-map-temp').inputValue(), '1');

  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '6 mesures importées sur « Mât large ».' }).waitFor();
  const series = await call(page, 'list_series', { point_id: point.id });
  assert.equal(series.length, 1);
  const rows = await call(page, 'series_measurements_page', { series_id: series[0].id, offset: 0, limit: 10 });
  assert.deepEqual(rows.map((m) => m.temperature_celsius).sort((a, b) => a - b), [-3, -2.9, -2.8, -2.7, -2.6, -2.5]);
});
