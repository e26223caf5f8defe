// A logger export in the common "plot" CSV shape, taken through the import window's default road
// against the real back end: format detection, the mapping preview, the suggested mapping, the
// import. Quoted headings hold commas, the date and the time have their own columns, a light
// column follows the temperature and a column of serial dates sits in front of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorld, freshPage, createProject, createPoint, call, chooseFile, openImport, shot } from './screens_common.mjs';

await playwright();
let world;
let page;

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
});
after(async () => { await world?.stop(); });

const ROWS = 60;
const temperature = (i) => Math.round((18.5 + 2 * Math.sin(i / 6)) * 1000) / 1000;

// Readings every 10 min from 07/15/21 10:00:00 PM (month first, 12-hour clock), over midnight.
function plotExport() {
  const sn = '(LGR S/N: 10347315, SEN S/N: 10347315)';
  const lines = [
    '"Plot Title: 10347315"',
    `"#","Date","Time, GMT+01:00","Excel date","Temp, °C ${sn}","Intensity, Lux ${sn}","Coupler Detached (LGR S/N: 10347315)","End Of File (LGR S/N: 10347315)"`,
  ];
  for (let i = 0; i < ROWS; i++) {
    const minutes = 22 * 60 + i * 10;
    const day = 15 + Math.floor(minutes / 1440);
    const m = minutes % 1440;
    const h24 = Math.floor(m / 60);
    const h12 = h24 % 12 === 0 ? 12 : h24 % 12;
    const time = `${String(h12).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}:00 ${h24 < 12 ? 'AM' : 'PM'}`;
    const serial = (44392 + (minutes / 1440)).toFixed(5);
    const lux = (10000 + i * 333.6).toFixed(1);
    lines.push(`${i + 1},07/${day}/21,${time},${serial},${temperature(i).toFixed(3)},${lux},,${i === ROWS - 1 ? 'Logged' : ''}`);
  }
  return lines.join('\r\n') + '\r\n';
}

test('a plot export stores its temperatures and all its rows through the suggested mapping', async () => {
  await createProject(page, 'Grotte de la Luire');
  const point = await createPoint(page, { name: 'Porche', latitude: 44.88, longitude: 5.43, altitude_m: 900, category: 'Cat3', size: 'Gr' });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row', { hasText: 'Porche' }).waitFor();

  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  await chooseFile(page, '10347315.csv', plotExport());

  // Detection: not a known format, so the column mapping is the road.
  await page.locator('#import-detection', { hasText: 'format non reconnu' }).waitFor();
  assert.equal(await page.locator('#import-manual').isHidden(), false);

  // The mapping preview (asked for here; the page may already have run it) and its suggestion.
  await page.locator('#btn-import-preview').click();
  await page.locator('#import-preview table').waitFor();
  assert.match(await page.locator('#import-preview .hint').textContent(), /^Séparateur : , · 8 colonne\(s\) · 62 ligne\(s\) au total( · |$)/);
  const cell = (r, c) => page.locator(`#import-preview tbody tr:nth-child(${r}) td:nth-child(${c})`).textContent();
  assert.equal(await cell(1, 3), 'Time, GMT+01:00');
  assert.equal(await cell(1, 5), 'Temp, °C (LGR S/N: 10347315, SEN S/N: 10347315)');
  assert.equal(await page.locator('#import-map-ts').inputValue(), '1');
  assert.equal(await page.locator('#import-map-time').inputValue(), '2');
  assert.equal(await page.locator('#import-map-temp').inputValue(), '4');
  assert.equal(await page.locator('#import-skip').inputValue(), '1');
  assert.equal(await page.locator('#import-header').isChecked(), true);
  await shot(page, 'logger-csv-mapping');

  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: `${ROWS} mesures importées sur « Porche ».` }).waitFor();

  const series = await call(page, 'list_series', { point_id: point.id });
  assert.equal(series.length, 1);
  assert.equal(series[0].measurement_count, ROWS);
  const stored = await call(page, 'series_measurements_page', { series_id: series[0].id, offset: 0, limit: 500 });
  assert.equal(stored.length, ROWS);
  const values = stored.map((m) => m.temperature_celsius).sort((a, b) => a - b);
  const expected = Array.from({ length: ROWS }, (_, i) => temperature(i)).sort((a, b) => a - b);
  assert.deepEqual(values, expected);
});

test('a column of serial dates headed as a temperature is never stored as temperatures', async () => {
  const point = await createPoint(page, {
    name: 'Salle des colonnes', latitude: 44.881, longitude: 5.431, altitude_m: 880, category: 'Cat3', size: 'Gr',
  });
  await page.evaluate(() => loadPoints());
  await page.locator('#dlg-import [data-close]').click().catch(() => {});
  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  const lines = ['Date;Heure;Temp (date Excel);Température (°C)'];
  for (let i = 0; i < 20; i++) lines.push(`16/07/2021;${String(i).padStart(2, '0')}:00;${(44393 + i / 24).toFixed(4)};${(12 + i / 10).toFixed(1).replace('.', ',')}`);
  await chooseFile(page, 'releve.csv', lines.join('\n') + '\n');
  await page.locator('#import-detection', { hasText: 'format non reconnu' }).waitFor();
  await page.locator('#btn-import-preview').click();
  await page.locator('#import-preview table').waitFor();
  assert.equal(await page.locator('#import-map-temp').inputValue(), '3');
  assert.equal(await page.locator('#import-map-time').inputValue(), '1');

  // Mapped by hand onto the serial dates: nothing is stored.
  await page.locator('#import-map-temp').selectOption('2');
  await page.locator('#btn-import-submit').click();
  await page.locator('#import-error', { hasText: 'Aucune ligne n\'a pu être lue avec les colonnes désignées' }).waitFor();
  assert.match(await page.locator('#import-error').textContent(),
    /Première ligne écartée : ligne 2, température hors de la plage plausible \(−90 à 70 °C\) dans la colonne 3 \(« 44393\.0000 »\)\.$/);
  assert.equal((await call(page, 'list_series', { point_id: point.id })).length, 0);

  await page.locator('#import-map-temp').selectOption('3');
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '20 mesures importées sur « Salle des colonnes ».' }).waitFor();
  const series = await call(page, 'list_series', { point_id: point.id });
  const stored = await call(page, 'series_measurements_page', { series_id: series[0].id, offset: 0, limit: 500 });
  const values = stored.map((m) => m.temperature_celsius);
  assert.equal(values.length, 20);
  assert.ok(values.every((v) => v >= 12 && v <= 14), JSON.stringify(values));
});
