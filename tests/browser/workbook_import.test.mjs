// An ElitechLog workbook goes through the import window against the real back end: preview, import,
// report, and the point's series and measurements afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorld, freshPage, createProject, createPoint, call, openImport, shot } from './screens_common.mjs';
import { workbook, texte, nombre, partage, dateCell, ligne } from './workbook_zip.mjs';

await playwright();
let world;
let page;
let point;

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
});
after(async () => { await world?.stop(); });

// An Elitech workbook: a summary sheet with the serial and interval, then the data sheet with a title,
// the header and `rows` readings every 5 min from 2024-03-06 00:00 (date-time serials), one of which
// has an unreadable temperature and one of which jumps by 5 °C; `tail` is written after the rows.
function elitechWorkbook({ serial = 'EL31122', rows = 30, badRow = 17, jumpRow = 25, tail = '' } = {}) {
  const resume = [
    ligne([texte('Modèle'), texte('RC-5')]),
    ligne([partage(0), texte(serial)]),
    ligne([texte('Log Interval'), texte('00:05:00')]),
  ];
  const donnees = [ligne([texte('Rapport RC-5')]), ligne([texte('No.'), partage(1), partage(2), texte('Humidity(%RH)')])];
  for (let i = 0; i < rows; i++) {
    const when = 45357 + (i * 5) / 1440;
    const celsius = i === jumpRow ? 11.5 : 4 + i * 0.1;
    const temp = i === badRow ? texte('ERR') : nombre(celsius.toFixed(1));
    donnees.push(ligne([nombre(i + 1), dateCell(when), temp, nombre(60 + (i % 7))]));
  }
  return workbook([['Résumé', resume], ['Données', [...donnees, tail]]], ['Serial Number', 'Time', 'Temperature(°C)']);
}

test('an Elitech workbook is previewed, imported into a point and reported', async () => {
  await createProject(page, 'Vallon de la Jarjatte');
  point = await createPoint(page, {
    name: 'Creux du Lauzon', latitude: 44.62, longitude: 5.72, altitude_m: 1320, category: 'Cat3', size: 'Gr',
  });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row', { hasText: 'Creux du Lauzon' }).waitFor();

  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  const bytes = elitechWorkbook();
  // Named .xls as ElitechLog names it: the content, not the name, makes it a workbook.
  await page.locator('#import-file').setInputFiles({
    name: 'RC5_EL31122.xls',
    mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
    buffer: bytes,
  });

  await page.locator('#toast', { hasText: '« RC5_EL31122.xls » reconnu comme classeur ElitechLog.' }).waitFor();
  assert.equal(await page.locator('#import-content').inputValue(), `[classeur xlsx : RC5_EL31122.xls — ${bytes.length} octets]`);

  // The preview names the sheets and the header, counts the readable rows and reads the summary.
  await page.locator('#import-preview table').waitFor();
  const preview = await page.locator('#import-preview').textContent();
  for (const [label, value] of [
    ['Feuille des données', 'Données'],
    ['Feuille de synthèse', 'Résumé'],
    ['Feuilles', 'Résumé, Données'],
    ['Intitulés', 'No. · Time · Temperature(°C) · Humidity(%RH)'],
    ['Mesures lisibles', '29'],
    ['Lignes écartées', '1'],
    ['Période brute (non corrigée)', '2024-03-06 00:00:00 → 2024-03-06 02:25:00'],
    ['Modèle', 'RC-5'],
    ['N° de série lu', 'EL31122'],
  ]) assert.ok(preview.includes(label + value), `preview shows ${label} ${value}: ${preview}`);
  assert.match(await page.locator('#import-detection').textContent(), /^« RC5_EL31122\.xls » : .+\.$/);
  assert.equal(await page.locator('#import-preview .import-sample li').first().textContent(), 'ligne 3 · 2024-03-06 00:00:00 · 4,0 · 60 %');
  assert.match(await page.locator('#import-preview details summary').textContent(), /^1 ligne\(s\) écartée\(s\)/);

  assert.match(await page.locator('#import-preview .bandeau-alerte').textContent(),
    /^2 saut\(s\) suspect\(s\) — plus de 3\.0 °C entre deux mesures séparées de 20 min au plus/);
  await shot(page, 'workbook-import-preview');

  // A workbook is not imported through the column mapping.
  await page.locator('#import-format').selectOption('manual');
  await page.locator('#btn-import-submit').click();
  await page.locator('#import-error', { hasText: 'Un classeur ElitechLog (xlsx) ne s\'importe que par l\'onglet Elitech.' }).waitFor();
  assert.equal((await call(page, 'list_series', { point_id: point.id })).length, 0);
  await page.locator('#import-format').selectOption('auto');
  await page.locator('#import-preview th', { hasText: 'Feuille des données' }).waitFor();

  // The discarded row keeps the report open after the import.
  await page.locator('#btn-import-submit').click();
  await page.locator('#import-report').waitFor({ state: 'visible' });
  await page.locator('#toast', { hasText: /^29 mesures importées sur « Creux du Lauzon »\.$/ }).waitFor();
  const report = await page.locator('#import-report').textContent();
  assert.match(report, /Mesures ajoutées29/);
  assert.match(report, /Lignes écartées1/);
  assert.match(report, /N° de sérieEL31122/);
  assert.match(report, /Période couverte \(UTC\).*06\/03\/2024.*→.*06\/03\/2024/);
  assert.match(report, /ligne 20 — température illisible \(« ERR »\)/);
  await shot(page, 'workbook-import-report');

  const series = await call(page, 'list_series', { point_id: point.id });
  assert.equal(series.length, 1);
  assert.equal(series[0].measurement_count, 29);
  assert.equal(series[0].logger_serial, 'EL31122');
  assert.equal(series[0].sample_interval_seconds, 300);
  await page.locator('#dlg-import [data-close]').click();
  const meta = await page.locator('#points-body .point-row', { hasText: 'Creux du Lauzon' }).locator('.point-meta').textContent();
  assert.match(meta, / 1 série\(s\) /);
});

test('a second workbook, beyond a reading limit, is refused with the limit named in the preview and at import', async () => {
  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  // Elements nested deeper than the reader goes, below the readings.
  await page.locator('#import-file').setInputFiles({
    name: 'RC5_EL31123.xls',
    mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
    buffer: elitechWorkbook({ serial: 'EL31123', tail: '<x>'.repeat(300) }),
  });
  const limit = 'Classeur xlsx refusé, une limite de lecture est atteinte : XML imbriqué sur plus de 256 niveaux '
    + 'dans « xl/worksheets/sheet2.xml ». S\'il s\'agit d\'un export ElitechLog, exportez une période plus courte.';
  await page.locator('#import-error', { hasText: limit }).waitFor();
  const shown = await page.locator('#import-error').textContent();
  assert.ok(!/Mapping|tronqué|mot de passe/.test(shown), shown);

  await page.locator('#btn-import-submit').click();
  await page.locator('#import-error', { hasText: limit }).waitFor();
  const series = await call(page, 'list_series', { point_id: point.id });
  assert.equal(series.length, 1, 'only the first workbook is stored');
  await page.locator('#dlg-import [data-close]').click();
});

test('a workbook whose every reading jumps shows the count of all jumps and lists the first, in the preview and the report', async () => {
  // 1,102 readings a minute apart, alternately 0 and 10 °C: 1,101 jumps, more than the answers list.
  const donnees = [ligne([partage(0), partage(1)])];
  for (let i = 0; i < 1102; i++) donnees.push(ligne([dateCell(45358 + i / 1440), nombre(i % 2 ? '10' : '0')]));
  const bytes = workbook([['Données', donnees]], ['Time', 'Temperature(°C)']);
  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  await page.locator('#import-file').setInputFiles({
    name: 'RC5_secoue.xls', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: bytes,
  });
  const bandeau = page.locator('#import-preview .bandeau-alerte');
  await bandeau.waitFor();
  const banner = async (where) => {
    const text = await where.locator('strong').textContent();
    const items = await where.locator('li').allTextContents();
    return { text, items };
  };
  const shown = await banner(bandeau);
  assert.match(shown.text, /^1\s101 saut\(s\) suspect\(s\) — plus de 3\.0 °C/u);
  assert.equal(shown.items.length, 21);
  assert.match(shown.items[0], /^0,0 → 10,0 · 2024-03-07 00:00:00 → 2024-03-07 00:01:00 \(\+10,0 en 1 min\) · ligne 3$/);
  assert.match(shown.items[20], /^… et 1\s081 autres$/u);

  await page.locator('#btn-import-submit').click();
  await page.locator('#import-report').waitFor({ state: 'visible' });
  const reported = await banner(page.locator('#import-report .bandeau-alerte', { hasText: 'saut(s) suspect(s)' }));
  assert.match(reported.text, /^1\s101 saut\(s\) suspect\(s\) — écart trop rapide entre deux mesures$/u);
  assert.equal(reported.items.length, 21);
  assert.match(reported.items[20], /^… et 1\s081 autres$/u);
  await page.locator('#dlg-import [data-close]').click();
  assert.equal((await call(page, 'list_series', { point_id: point.id })).length, 2);
});

test('another maker\'s workbook is read the same way but announced as a plain xlsx workbook', async () => {
  // A HOBOconnect-like export: the readings, then a details sheet without ElitechLog's summary.
  const donnees = [ligne([texte('#'), texte('Date-Time (CET)'), texte('Temperature (°C)'), texte('RH (%)')])];
  for (let i = 0; i < 12; i++) donnees.push(ligne([nombre(i + 1), dateCell(45360 + i / 144), nombre((1.5 - i * 0.25).toFixed(2)), nombre(80 + i)]));
  const details = [ligne([texte('Devices')]), ligne([texte('Product'), texte('MX2301A')]), ligne([texte('Serial Number'), texte('21012345')])];
  const bytes = workbook([['MX2301A 21012345', donnees], ['Details', details]]);
  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  await page.locator('#import-file').setInputFiles({
    name: 'combe_hobo.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: bytes,
  });
  await page.locator('#import-preview th', { hasText: 'Feuille des données' }).waitFor();
  assert.match(await page.locator('#import-preview').textContent(), /Feuille de synthèseDetails/);
  assert.equal(await page.locator('#import-detection').textContent(), '« combe_hobo.xlsx » : classeur xlsx.');
  assert.equal(await page.locator('#toast').filter({ hasText: 'reconnu comme classeur ElitechLog' }).count(), 0);
  await page.locator('#import-format').selectOption('manual');
  await page.locator('#import-error', { hasText: 'Un classeur xlsx ne s\'importe que par l\'onglet Elitech.' }).waitFor();
  await page.locator('#import-format').selectOption('auto');
  await page.locator('#import-preview th', { hasText: 'Feuille des données' }).waitFor();

  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: /^12 mesures importées sur « Creux du Lauzon »\.$/ }).waitFor();
  const series = (await call(page, 'list_series', { point_id: point.id })).find((s) => s.logger_serial === '21012345');
  assert.ok(series, 'the workbook is stored with the serial of its details sheet');
  const rows = await call(page, 'series_measurements_page', { series_id: series.id, offset: 0, limit: 50 });
  const values = rows.map((m) => m.temperature_celsius).sort((a, b) => a - b);
  assert.deepEqual([values.length, values[0], values[values.length - 1]], [12, -1.25, 1.5]);
  if (await page.locator('#dlg-import[open]').count()) await page.locator('#dlg-import [data-close]').click();
});
