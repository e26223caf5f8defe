// The AI import assistant keeps what the user corrected: a mapping recalculated on one file survives
// every redraw of the review (another file analysed, another item shown and back, an item removed)
// and is what gets stored; removing a file above the selected one leaves the selection where it was;
// picture cells read decimal commas whatever the browser's locale and keep what was typed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, openImport, watchCalls, groqAnswer, call, shot } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;
let sent;
const points = {};

// The model's answer: a delimited file whose temperature it believes is `temperature`.
function mapping(temperature, humidity) {
  return JSON.stringify({
    file_type: 'csv', delimiter: ';', skip_lines: 0, has_header: true, datetime_column: 0, time_column: null,
    temperature_column: temperature, humidity_column: humidity, pressure_column: null, wind_speed_column: null, rain_column: null,
    json_records_path: null, json_time_field: null, json_temp_field: null, json_humidity_field: null,
    explanation: 'Fichier délimité par des points-virgules.', confidence: 0.9,
  });
}
const tinyPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

async function stored(pointId) {
  const series = await call(page, 'list_series', { point_id: pointId });
  assert.equal(series.length, 1);
  const rows = await call(page, 'series_measurements_page', { series_id: series[0].id, offset: 0, limit: 100 });
  return rows.reverse().map((m) => [m.temperature_celsius, m.humidity_percent]);
}

async function importInto(pointId) {
  await page.locator('#import-point').selectOption(pointId);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: /mesures importées sur/ }).waitFor();
  await page.locator('#toast').waitFor({ state: 'hidden', timeout: 15000 }).catch(() => {});
}

before(async () => {
  world = await startWorldWithFake((url) => ({ NVS_GROQ_BASE_URL: url, NVS_GROQ_TOKEN: 'gsk_' + 'c'.repeat(52) }));
  fake = world.fake;
  page = await freshPage(world);
  sent = watchCalls(page, /^import_ai$/);
  await createProject(page, 'Combe');
  for (const [name, lat] of [['Doline', 45.3], ['Replat', 45.31], ['Photo', 45.32], ['Combe', 45.33], ['Lapiaz', 45.34], ['Cliché', 45.35], ['Éboulis', 45.36]]) {
    points[name] = (await createPoint(page, { name, latitude: lat, longitude: 5.8, altitude_m: 1200, category: 'Col' })).id;
  }
  await page.evaluate(() => loadPoints());
  await openImport(page, 'ai');
  await page.locator('#import-ai').waitFor();
});
after(async () => { await world?.stop(); });

test('a corrected mapping survives every redraw of the review and is the one stored, file by file', async () => {
  const first = 'date;hum;temp\n01/02/2024 06:00;88;-2,5\n01/02/2024 07:00;90;-1,5\n01/02/2024 08:00;91;-0,5\n';
  const second = 'date;temp;hum\n02/02/2024 06:00;-4,0;80\n02/02/2024 07:00;-3,0;81\n';
  await page.locator('#ai-input-files').setInputFiles([{ name: 'releve.csv', mimeType: 'text/csv', buffer: Buffer.from(first) }]);
  await fake.queue('groq', groqAnswer(mapping(1, null)));
  await page.locator('#btn-ai-analyze-all').click();
  await page.locator('#ai-review-container').waitFor();
  const temps = () => page.locator('#ai-text-table tbody tr td:nth-child(3)').allTextContents();
  assert.deepEqual(await temps(), ['88.0 °C', '90.0 °C', '91.0 °C']);

  // The user corrects the model: temperature in column 3, humidity in column 2.
  await page.locator('#ai-map-temp').selectOption('2');
  await page.locator('#ai-map-hum').selectOption('1');
  await page.locator('#btn-ai-recalculate-preview').click();
  await page.locator('#toast', { hasText: 'Aperçu recalculé.' }).waitFor();
  assert.deepEqual(await temps(), ['-2.5 °C', '-1.5 °C', '-0.5 °C']);

  // A second file analysed redraws the review of the first.
  await page.locator('#ai-input-files').setInputFiles([{ name: 'autre.csv', mimeType: 'text/csv', buffer: Buffer.from(second) }]);
  await fake.queue('groq', groqAnswer(mapping(1, 2)));
  await page.locator('#btn-ai-analyze-all').click();
  await page.locator('#ai-queue-list .ai-queue-item.done').nth(1).waitFor();
  const items = page.locator('#ai-queue-list .ai-queue-item');
  assert.equal(await page.locator('#ai-map-temp').inputValue(), '2');
  assert.deepEqual(await temps(), ['-2.5 °C', '-1.5 °C', '-0.5 °C']);
  // Another item shown, then back.
  await items.nth(1).click();
  assert.equal(await page.locator('#ai-map-temp').inputValue(), '1');
  assert.deepEqual(await temps(), ['-4.0 °C', '-3.0 °C']);
  await items.nth(0).click();
  assert.equal(await page.locator('#ai-map-temp').inputValue(), '2');
  assert.equal(await page.locator('#ai-map-hum').inputValue(), '1');
  assert.deepEqual(await temps(), ['-2.5 °C', '-1.5 °C', '-0.5 °C']);

  await importInto(points.Doline);
  assert.equal(sent.at(-1).args.payload.source_kind.mapping.temperature_column, 2);
  assert.deepEqual(await stored(points.Doline), [[-2.5, 88], [-1.5, 90], [-0.5, 91]]);

  // The second file keeps the model's own mapping; removing it leaves the first one's correction.
  await items.nth(1).click();
  await importInto(points.Replat);
  assert.equal(sent.at(-1).args.payload.common.file_name, 'autre.csv');
  assert.deepEqual(await stored(points.Replat), [[-4, 80], [-3, 81]]);
  await items.nth(1).locator('button[title="Retirer ce fichier"]').click();
  assert.equal(await page.locator('#ai-map-temp').inputValue(), '2');
  assert.deepEqual(await temps(), ['-2.5 °C', '-1.5 °C', '-0.5 °C']);
  await items.nth(0).locator('button[title="Retirer ce fichier"]').click();
  await page.locator('#ai-files-queue').waitFor({ state: 'hidden' });
});

// A picture the model reads as two readings of `day`; resolves with the review's table lines.
async function analysePicture(name, day) {
  await fake.queue('groq', groqAnswer(JSON.stringify({
    explanation: 'Tableau de deux relevés.', confidence: 0.85, warnings: [],
    rows: [
      { timestamp: day + ' 06:00:00', temperature: -4.5, humidity: 92 },
      { timestamp: day + ' 07:00:00', temperature: -3.9, humidity: 88 },
    ],
  })));
  await page.locator('#ai-input-files').setInputFiles([{ name, mimeType: 'image/png', buffer: tinyPng }]);
  await page.locator('#btn-ai-analyze-all').click();
  await page.locator('#ai-vision-side-by-side').waitFor();
  return page.locator('#ai-vision-table tbody tr');
}

test('picture cells read a decimal comma and show whole time stamps', async () => {
  const lines = await analysePicture('photo.png', '2024-02-01');
  assert.equal(await lines.count(), 2);
  // The whole time stamp, time of day included, fits in its cell.
  const stamp = lines.nth(0).locator('input').nth(0);
  assert.equal(await stamp.inputValue(), '2024-02-01 06:00:00');
  const fits = await stamp.evaluate((i) => i.scrollWidth <= i.clientWidth);
  assert.equal(fits, true);
  await lines.nth(0).locator('input').nth(1).fill('-3,7');
  await lines.nth(1).locator('input').nth(2).fill('0,5');
  await shot(page, 'ai-review-picture-comma');
  await importInto(points.Photo);
  assert.deepEqual(sent.at(-1).args.payload.source_kind.rows.map((r) => [r.temperature, r.humidity]), [[-3.7, 92], [-3.9, 0.5]]);
  assert.deepEqual(await stored(points.Photo), [[-3.7, 92], [-3.9, 0.5]]);
});

// The import window on the assistant's panel, opened unless a report kept it open.
async function aiPanel() {
  if (!(await page.locator('#dlg-import[open]').count())) await openImport(page, 'ai');
  await page.locator('#import-ai').waitFor();
}

async function emptyQueue() {
  const remove = page.locator('#ai-queue-list .ai-queue-item button[title="Retirer ce fichier"]');
  while (await remove.count() > 0) await remove.first().click();
}

test('removing a file above the corrected one keeps it selected, and its correction is what gets stored', async () => {
  await aiPanel();
  await emptyQueue();
  const files = {
    'a.csv': 'date;temp;hum\n03/02/2024 06:00;-7,0;70\n03/02/2024 07:00;-6,0;71\n',
    'b.csv': 'date;hum;temp\n04/02/2024 06:00;95;-9,5\n04/02/2024 07:00;96;-8,5\n04/02/2024 08:00;97;-7,5\n',
    'c.csv': 'date;temp;hum\n05/02/2024 06:00;1,0;60\n05/02/2024 07:00;2,0;61\n',
  };
  await page.locator('#ai-input-files').setInputFiles(Object.entries(files).map(([name, text]) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text) })));
  // The model reads b.csv's humidity as its temperature.
  for (const answer of [mapping(1, 2), mapping(1, null), mapping(1, 2)]) await fake.queue('groq', groqAnswer(answer));
  await page.locator('#btn-ai-analyze-all').click();
  const items = page.locator('#ai-queue-list .ai-queue-item');
  await items.nth(2).and(page.locator('.done')).waitFor();
  const temps = () => page.locator('#ai-text-table tbody tr td:nth-child(3)').allTextContents();
  const selected = () => items.evaluateAll((li) => li.filter((x) => x.classList.contains('is-selected')).map((x) => x.querySelector('.ai-queue-name').textContent));

  await items.nth(1).click();
  await page.locator('#ai-map-temp').selectOption('2');
  await page.locator('#ai-map-hum').selectOption('1');
  await page.locator('#btn-ai-recalculate-preview').click();
  await page.locator('#toast', { hasText: 'Aperçu recalculé.' }).waitFor();
  assert.deepEqual(await temps(), ['-9.5 °C', '-8.5 °C', '-7.5 °C']);

  await items.nth(0).locator('button[title="Retirer ce fichier"]').click();
  assert.deepEqual(await selected(), ['b.csv']);
  assert.equal(await page.locator('#ai-map-temp').inputValue(), '2');
  assert.deepEqual(await temps(), ['-9.5 °C', '-8.5 °C', '-7.5 °C']);
  await page.locator('#import-point').selectOption(points.Combe);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '3 mesures importées sur « Combe » depuis « b.csv ».' }).waitFor();
  assert.equal(sent.at(-1).args.payload.common.file_name, 'b.csv');
  assert.equal(sent.at(-1).args.payload.source_kind.mapping.temperature_column, 2);
  assert.deepEqual(await stored(points.Combe), [[-9.5, 95], [-8.5, 96], [-7.5, 97]]);

  // The selected file removed: its neighbour is selected and shows its own review, not b.csv's choices.
  await aiPanel();
  await items.nth(0).locator('button[title="Retirer ce fichier"]').click();
  assert.deepEqual(await selected(), ['c.csv']);
  assert.equal(await page.locator('#ai-map-temp').inputValue(), '1');
  assert.deepEqual(await temps(), ['1.0 °C', '2.0 °C']);
  await importInto(points.Lapiaz);
  assert.equal(sent.at(-1).args.payload.common.file_name, 'c.csv');
  assert.deepEqual(await stored(points.Lapiaz), [[1, 60], [2, 61]]);
});

test('picture cells keep what the user typed when another file\'s analysis redraws the review', async () => {
  await aiPanel();
  await emptyQueue();
  const lines = await analysePicture('cliche.png', '2024-02-06');
  await lines.nth(0).locator('input').nth(1).fill('-5,2');
  await lines.nth(1).locator('input').nth(0).fill('');

  await page.locator('#ai-input-files').setInputFiles([{ name: 'suite.csv', mimeType: 'text/csv', buffer: Buffer.from('date;temp\n06/02/2024 08:00;-1,0\n') }]);
  await fake.queue('groq', groqAnswer(mapping(1, null)));
  await page.locator('#btn-ai-analyze-all').click();
  await page.locator('#ai-queue-list .ai-queue-item.done').nth(1).waitFor();
  assert.equal(await lines.nth(0).locator('input').nth(1).inputValue(), '-5,2');
  await importInto(points['Cliché']);
  assert.equal(sent.at(-1).args.payload.common.file_name, 'cliche.png');
  assert.deepEqual(await stored(points['Cliché']), [[-5.2, 92]]);
});

test('a file of many lines the mapping leaves out lists the first in the remarks and counts them all, again after a recalculation and in the report', async () => {
  await aiPanel();
  await emptyQueue();
  const eboulis = points['Éboulis'];
  let text = 'date;temp;hum\n';
  for (let i = 0; i < 130; i++) text += 'panne;1;2\n';
  text += '07/02/2024 06:00;-6,5;90\n07/02/2024 07:00;-6,0;91\n';
  await page.locator('#ai-input-files').setInputFiles([{ name: 'capteur.csv', mimeType: 'text/csv', buffer: Buffer.from(text) }]);
  await fake.queue('groq', groqAnswer(mapping(1, 2)));
  await page.locator('#btn-ai-analyze-all').click();
  await page.locator('#ai-review-container').waitFor();
  const remarks = page.locator('#ai-review-warnings li');
  const listed = async () => {
    const all = await remarks.allTextContents();
    return { count: all.length, first: all[0], last: all.at(-1) };
  };
  assert.deepEqual(await listed(), { count: 101, first: 'Ligne 2 : date/heure illisible dans « panne »', last: '… et 30 autres' });

  // Recalculated with the humidity left out and no line skipped (the heading line is then left out
  // too): the remarks give the new count once the review is drawn again.
  await page.locator('#ai-map-hum').selectOption('');
  await page.locator('#btn-ai-recalculate-preview').click();
  await page.locator('#toast', { hasText: 'Aperçu recalculé.' }).waitFor();
  await page.locator('#ai-queue-list .ai-queue-item').first().click();
  assert.deepEqual(await listed(), { count: 101, first: 'Ligne 1 : date/heure illisible dans « date »', last: '… et 31 autres' });

  await importInto(eboulis);
  const report = await page.locator('#import-report').textContent();
  assert.match(report, /131 ligne\(s\) écartée\(s\) \(100 détaillées\)/);
  assert.deepEqual(await stored(eboulis), [[-6.5, null], [-6, null]]);
});
