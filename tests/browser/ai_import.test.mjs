// The AI import assistant through the real back end and the fake Groq service: a queue run whose
// second file fails, a retry of only that file, the confidence badge, and a picture's rows reviewed
// and imported into a point.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, openImport, watchCalls, groqAnswer, call, shot } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;
let pointId;
let sent;

function mapping(confidence) {
  return JSON.stringify({
    file_type: 'csv', delimiter: ';', skip_lines: 0, has_header: true, datetime_column: 0, time_column: null,
    temperature_column: 1, humidity_column: 2, pressure_column: null, wind_speed_column: null, rain_column: null,
    json_records_path: null, json_time_field: null, json_temp_field: null, json_humidity_field: null,
    explanation: 'Fichier CSV délimité par des points-virgules.', confidence,
  });
}
const csv = 'date;temp;hum\n01/02/2024 06:00;-2,5;91\n01/02/2024 07:00;-1,5;90\n';
const tinyPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

before(async () => {
  world = await startWorldWithFake((url) => ({ NVS_GROQ_BASE_URL: url, NVS_GROQ_TOKEN: 'gsk_' + 'b'.repeat(52) }));
  fake = world.fake;
  page = await freshPage(world);
  sent = watchCalls(page, /^ai_analyze_|^import_ai$/);
  await createProject(page, 'Vallon');
  pointId = (await createPoint(page, { name: 'Doline', latitude: 45.3, longitude: 5.8, altitude_m: 1200, category: 'Col' })).id;
  await page.evaluate(() => loadPoints());
  await openImport(page, 'ai');
  await page.locator('#import-ai').waitFor();
});
after(async () => { await world?.stop(); });

test('a three-file run whose second file fails reports it, and a second run analyses only it', async () => {
  assert.equal(await page.locator('#ai-key-warning').isHidden(), true);
  const files = ['a.csv', 'b.csv', 'c.csv'].map((name) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(csv) }));
  await page.locator('#ai-input-files').setInputFiles(files);
  // The same file again is queued once; an unsupported format is refused by name.
  await page.locator('#ai-input-files').setInputFiles([files[0], { name: 'classeur.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK') }]);
  await page.locator('#toast', { hasText: 'Fichier ignoré car format non supporté : classeur.xlsx' }).waitFor();
  assert.equal(await page.locator('#ai-queue-title').textContent(), 'Fichiers & Images (3)');

  await fake.queue('groq', groqAnswer(mapping(0.72)));
  await fake.queue('groq', { status: 401, body: JSON.stringify({ error: { message: 'Invalid API Key', type: 'invalid_request_error', code: 'invalid_api_key' } }) });
  await fake.queue('groq', groqAnswer(mapping(0.72)));
  await page.locator('#btn-ai-analyze-all').click();
  await page.locator('#ai-review-container').waitFor();
  const error = await page.locator('#import-error').textContent();
  assert.match(error, /^Erreur sur « b\.csv » : ./);
  const items = page.locator('#ai-queue-list .ai-queue-item');
  assert.deepEqual(await items.evaluateAll((li) => li.map((x) => x.classList.contains('done') ? 'done' : x.classList.contains('error') ? 'error' : '?')), ['done', 'error', 'done']);
  const badge = page.locator('#ai-review-badge');
  assert.equal(await badge.textContent(), 'Fichier structuré (confiance ~72%)');
  assert.equal(await badge.evaluate((b) => b.classList.contains('badge-warn')), true);
  assert.equal(await page.locator('#ai-text-table tbody tr').count(), 2);

  const before2 = sent.filter((b) => b.name === 'ai_analyze_file').length;
  await fake.queue('groq', groqAnswer(mapping(0.95)));
  await page.locator('#btn-ai-analyze-all').click();
  await page.locator('#ai-queue-list .ai-queue-item.error').waitFor({ state: 'detached' });
  const again = sent.filter((b) => b.name === 'ai_analyze_file').slice(before2);
  assert.deepEqual(again.map((b) => b.args.payload.file_name), ['b.csv']);
  assert.equal(again[0].args.payload.content, csv);

  // Recalculation with the first column as temperature reads column 0.
  await page.locator('#ai-map-temp').selectOption('0');
  await page.locator('#btn-ai-recalculate-preview').click();
  await page.locator('#toast', { hasText: 'Aperçu recalculé.' }).waitFor();
  const recalc = await page.evaluate(() => importState.ai.currentMapping);
  assert.equal(recalc.temperature_column, 0);
  assert.equal(recalc.file_type, 'custom');

  for (let i = 0; i < 3; i++) await page.locator('#ai-queue-list .ai-queue-item button[title="Retirer ce fichier"]').first().click();
  assert.equal(await page.locator('#ai-files-queue').isHidden(), true);
});

test('a picture\'s rows are reviewed, edited and imported into the point', async () => {
  await fake.queue('groq', groqAnswer(JSON.stringify({
    explanation: 'Tableau de trois relevés.', confidence: 0.8, warnings: ['Une cellule floue'],
    rows: [
      { timestamp: '2024-02-01 06:00', temperature: -4.5, humidity: 92 },
      { timestamp: '2024-02-01 07:00', temperature: -3.9, humidity: null },
      { timestamp: '2024-02-01 08:00', temperature: -2.1, humidity: 85 },
    ],
  })));
  await page.locator('#ai-input-files').setInputFiles([{ name: 'photo.png', mimeType: 'image/png', buffer: tinyPng }]);
  await page.locator('#btn-ai-analyze-all').click();
  await page.locator('#ai-vision-side-by-side').waitFor();
  const badge = page.locator('#ai-review-badge');
  assert.equal(await badge.textContent(), 'Capture d\'écran (confiance ~80%)');
  assert.equal(await badge.evaluate((b) => b.classList.contains('badge-success')), true);
  assert.match(await page.locator('#ai-review-warnings').textContent(), /Remarques de l'IA :Une cellule floue/);
  const vision = sent.find((b) => b.name === 'ai_analyze_vision');
  assert.equal(vision.args.payload.image_base64, tinyPng.toString('base64'));
  assert.equal(vision.args.payload.mime_type, 'image/png');

  const lines = page.locator('#ai-vision-table tbody tr');
  assert.equal(await lines.count(), 3);
  await lines.nth(1).locator('input').nth(1).fill('-3.7');
  await lines.nth(2).locator('input').nth(0).fill('  ');
  await shot(page, 'ai-import-picture-review');

  await page.locator('#import-point').selectOption(pointId);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '2 mesures importées sur « Doline » depuis « photo.png ».' }).waitFor();
  const imp = sent.find((b) => b.name === 'import_ai');
  assert.equal(imp.args.payload.source_kind.kind, 'DirectRows');
  assert.deepEqual(imp.args.payload.source_kind.rows.map((r) => [r.source_line, r.raw_timestamp, r.temperature, r.humidity]),
    [[1, '2024-02-01 06:00', -4.5, 92], [2, '2024-02-01 07:00', -3.7, null]]);
  assert.equal(imp.args.payload.common.file_name, 'photo.png');
  assert.equal(imp.args.payload.common.content, '');
  const series = await call(page, 'list_series', { point_id: pointId });
  assert.equal(series.length, 1);
  assert.equal(series[0].measurement_count, 2);
});
