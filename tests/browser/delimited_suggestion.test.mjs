// The suggested column mapping of the import window on real logger tables, through the real back end:
// a temperature named only by the units line under the headings is the one proposed (not the humidity
// before it), and a 10 Hz table keeps one row per second and says how many it merged.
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
  await createProject(page, 'Combe instrumentée');
});
after(async () => { await world?.stop(); });

async function importWithSuggestion(pointName, fileName, text) {
  const point = await createPoint(page, { name: pointName, latitude: 45.1 + Math.random() / 100, longitude: 5.4, altitude_m: 1000, category: 'Cat2', size: 'Gr' });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row', { hasText: pointName }).waitFor();
  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  await chooseFile(page, fileName, text);
  await page.locator('#import-detection', { hasText: 'format non reconnu' }).waitFor();
  await page.locator('#btn-import-preview').click();
  await page.locator('#import-preview table').waitFor();
  return point;
}

async function storedValues(pointId) {
  const series = await call(page, 'list_series', { point_id: pointId });
  assert.equal(series.length, 1);
  const rows = await call(page, 'series_measurements_page', { series_id: series[0].id, offset: 0, limit: 500 });
  return rows.reverse().map((m) => m.temperature_celsius);
}

test('a temperature named by its unit under the headings is suggested, not the humidity before it', async () => {
  const lines = ['"Date/Time","Date/Time (Excel)","No.1","No.2"', '"","","%RH","°C"'];
  for (let i = 0; i < 30; i++) {
    const stamp = new Date(Date.UTC(2024, 0, 15, 6, i * 10)).toISOString().slice(0, 19).replace('T', ' ');
    lines.push(`"${stamp}","${(45306.25 + i / 144).toFixed(5)}","${(i * 69.9 / 29).toFixed(1)}","${(19 + i * 5.4 / 29).toFixed(1)}"`);
  }
  const point = await importWithSuggestion('Abri', 'td-export.csv', lines.join('\r\n') + '\r\n');
  assert.equal(await page.locator('#import-map-temp').inputValue(), '3');
  assert.equal(await page.locator('#import-map-hum').inputValue(), '2');
  assert.equal(await page.locator('#import-skip').inputValue(), '1');
  assert.equal(await page.locator('#import-header').isChecked(), true);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '30 mesures importées sur « Abri ».' }).waitFor();
  // Nothing to read in its report: the window closes by itself.
  await page.locator('#dlg-import').waitFor({ state: 'hidden' });
  const values = await storedValues(point.id);
  assert.equal(values.length, 30);
  assert.equal(Math.min(...values), 19);
  assert.equal(Math.max(...values), 24.4);
});

test('a 10 Hz table: the temperature by its unit, one row kept per second, the merged rows reported', async () => {
  const lines = ['"TOA5","Combe","CR3000","Time_Series"', '"TIMESTAMP","RECORD","Ux","Uy","Ts"', '"TS","RN","m/s","m/s","C"'];
  for (let i = 0; i < 20; i++) {
    const second = Math.floor(i / 10);
    lines.push(`"2024-01-15 06:00:0${second}.${i % 10}",${i},${(1 + i / 20).toFixed(2)},${(-0.5 + i / 40).toFixed(3)},${(-3 - i / 10).toFixed(1)}`);
  }
  const point = await importWithSuggestion('Mât', 'flux.dat', lines.join('\n') + '\n');
  assert.equal(await page.locator('#import-map-temp').inputValue(), '4');
  assert.equal(await page.locator('#import-map-ts').inputValue(), '0');
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '2 mesures importées sur « Mât ».' }).waitFor();
  const report = page.locator('#import-report');
  await report.waitFor({ state: 'visible' });
  assert.match(await report.textContent(), /Instants répétés dans la source18/);
  assert.match(await report.locator('tr', { hasText: 'Instants répétés dans la source' }).getAttribute('title'),
    /les lignes d'une même seconde sont fusionnées, seule la première est gardée/);
  await shot(page, 'import-report-merged-rows');
  assert.deepEqual(await storedValues(point.id), [-3, -4]);
});

test('a °F export with its year in front: stored in °C on its own days, and the report says how it was read', async () => {
  if (await page.locator('#dlg-import[open]').count()) await page.locator('#dlg-import [data-close]').click();
  const pad = (n) => String(n).padStart(2, '0');
  const lines = ['"Plot Title: 20000001"', '"#","Date Time, GMT+02:00","Temp, °F (LGR S/N: 20000001, SEN S/N: 20000001)"'];
  for (let i = 0; i < 48; i++) {
    const t = new Date(Date.UTC(2021, 3, 8, 23, i * 15));
    const date = `${String(t.getUTCFullYear()).slice(2)}.${pad(t.getUTCMonth() + 1)}.${pad(t.getUTCDate())}`;
    lines.push(`${i + 1},${date} ${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())}:00,${(50 + i * 0.9).toFixed(3)}`);
  }
  const point = await importWithSuggestion('Ubac', 'ubac.csv', lines.join('\r\n') + '\r\n');
  assert.equal(await page.locator('#import-map-temp').inputValue(), '2');
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '48 mesures importées sur « Ubac ».' }).waitFor();
  const report = page.locator('#import-report');
  await report.waitFor({ state: 'visible' });
  const text = await report.textContent();
  assert.match(text, /Période couverte \(UTC\)08\/04\/2021 23:00 UTC → 09\/04\/2021 10:45 UTC/);
  assert.match(text, /Ordre des datesannée en premier \(aa\/mm\/jj\), prouvé par la suite des lignes : entre la ligne 6 \(« 21\.04\.08 »\) et la ligne 7 \(« 21\.04\.09 »\)/);
  assert.equal(await report.locator('.import-notes li').textContent(),
    'Températures en °F d\'après l\'intitulé « Temp, °F (LGR S/N: 20000001, SEN S/N: 20000001) » de la colonne 3 : 48 valeur(s) converties en °C.');
  await shot(page, 'import-report-fahrenheit-year-first');
  const values = await storedValues(point.id);
  assert.equal(values.length, 48);
  assert.equal(values[0], 10);
  assert.equal(values[47], 33.5);
});

test('headings on two lines: the outdoor air is suggested and shown joined, and it is what is stored', async () => {
  if (await page.locator('#dlg-import[open]').count()) await page.locator('#dlg-import [data-close]').click();
  const pad = (n) => String(n).padStart(2, '0');
  const lines = ['\t\tTemp\tHi\tLow\tOut\tDew\tWind', 'Date\tTime\tOut\tTemp\tTemp\tHum\tPt.\tSpeed'];
  for (let i = 0; i < 48; i++) {
    const t = new Date(Date.UTC(2024, 0, 14, 0, i * 30));
    const out = 2 - i * 0.1;
    lines.push([`${pad(t.getUTCDate())}/${pad(t.getUTCMonth() + 1)}/24`, `${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())}`,
      out.toFixed(1), (out + 0.3).toFixed(1), (out - 0.3).toFixed(1), String(80 + (i % 10)), '-1.0', '1.2'].join('\t'));
  }
  const point = await importWithSuggestion('Station du fond', 'station.txt', lines.join('\r\n') + '\r\n');
  const temp = page.locator('#import-map-temp');
  assert.equal(await temp.inputValue(), '2');
  assert.equal(await temp.locator('option:checked').textContent(), 'Colonne 3 — Temp Out');
  assert.equal(await page.locator('#import-map-hum option:checked').textContent(), 'Colonne 6 — Out Hum');
  const heading = page.locator('#import-preview tr.apercu-intitules td');
  assert.deepEqual((await heading.allTextContents()).slice(0, 5), ['Date', 'Time', 'Temp Out', 'Hi Temp', 'Low Temp']);
  await page.locator('#import-preview table').scrollIntoViewIfNeeded();
  await shot(page, 'import-two-line-headings');

  // Another heading line chosen by hand shows that line as it stands; back to the suggested one, the
  // joined headings come back.
  await page.locator('#import-skip').fill('0');
  await page.locator('#import-preview tr.apercu-intitules td', { hasText: /^Hi$/ }).waitFor();
  assert.deepEqual((await heading.allTextContents()).slice(2, 5), ['Temp', 'Hi', 'Low']);
  await page.locator('#import-skip').fill('1');
  await page.locator('#import-preview tr.apercu-intitules td', { hasText: 'Hi Temp' }).waitFor();
  assert.equal(await temp.locator('option:checked').textContent(), 'Colonne 3 — Temp Out');

  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '48 mesures importées sur « Station du fond ».' }).waitFor();
  const values = await storedValues(point.id);
  assert.equal(values.length, 48);
  assert.equal(values[0], 2);
  assert.equal(values[47], -2.7);
  assert.equal(Math.min(...values), -2.7, 'the coldest reading is the outdoor air, not the interval low');
});
