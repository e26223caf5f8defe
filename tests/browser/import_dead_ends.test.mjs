// Files the import window cannot take as they are, against the real back end: an empty file, a
// workbook that is not an ElitechLog export, a binary Excel 97–2003 file and a password-protected
// workbook. Each says so in French where the user looks, and the way it names leads to an import.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { playwright, invokeCall } from './helpers.mjs';
import {
  startWorld, freshPage, createProject, createPoint, call, chooseFile, openImport, choosePoint, shot, watchCalls,
} from './screens_common.mjs';
import { workbook, texte, nombre, ligne } from './workbook_zip.mjs';

await playwright();
let world;
let page;

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
  await createProject(page, 'Combe de Léchaud');
});
after(async () => { await world?.stop(); });

async function openForNewPoint(name) {
  const point = await createPoint(page, { name, latitude: 46.2 + Math.random() / 100, longitude: 6.1, altitude_m: 1100, category: 'Cat2', size: 'Gr' });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row', { hasText: name }).waitFor();
  await openImport(page);
  await page.locator('#import-point').selectOption(point.id);
  await page.locator('#import-zone').selectOption('0');
  return point;
}

// The error line holds `text`, lies inside the window's viewport and is not covered.
async function errorInView(text) {
  const error = page.locator('#import-error');
  await error.filter({ hasText: text }).waitFor();
  await page.waitForTimeout(100); // a smooth scroll ends
  const seen = await error.evaluate((node) => {
    const r = node.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 40), r.top + r.height / 2);
    return { top: r.top, bottom: r.bottom, height: window.innerHeight, shown: !!hit && (hit === node || node.contains(hit)) };
  });
  assert.ok(seen.top >= 0 && seen.bottom <= seen.height, `the message lies within the viewport: ${JSON.stringify(seen)}`);
  assert.ok(seen.shown, 'nothing covers the message');
  return error.textContent();
}

// Readings every 10 min from 2024-02-15 06:00, as a spreadsheet saves a sheet to CSV.
function readingsCsv(rows) {
  const lines = ['Date;Heure;Température (°C)'];
  for (let i = 0; i < rows; i++) {
    const minutes = 6 * 60 + i * 10;
    const hh = String(Math.floor(minutes / 60)).padStart(2, '0');
    const mm = String(minutes % 60).padStart(2, '0');
    lines.push(`15/02/2024;${hh}:${mm};${(-4 + i * 0.25).toFixed(2).replace('.', ',')}`);
  }
  return lines.join('\r\n') + '\r\n';
}

test('an empty file says so where the user looks, and another file goes on', async () => {
  const point = await openForNewPoint('Doline');
  await chooseFile(page, 'releve-vide.csv', '');
  const shown = await errorInView('est vide');
  assert.equal(shown, '« releve-vide.csv » est vide : il ne contient aucune mesure. Choisissez un autre fichier, ou collez son contenu ci-dessus.');
  assert.equal(await page.locator('#import-detection').textContent(), '« releve-vide.csv » : fichier vide.');
  await shot(page, 'import-empty-file');

  // Importing anyway says the same, still in view; nothing is stored.
  await page.locator('#btn-import-submit').click();
  await errorInView('« releve-vide.csv » est vide');
  assert.equal((await call(page, 'list_series', { point_id: point.id })).length, 0);

  // Another file: the message goes, the suggested columns import it.
  await chooseFile(page, 'releve.csv', readingsCsv(12));
  await page.locator('#import-detection', { hasText: 'format non reconnu' }).waitFor();
  await page.locator('#import-preview table').waitFor();
  assert.equal(await page.locator('#import-map-temp').inputValue(), '2');
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '12 mesures importées sur « Doline ».' }).waitFor();
  await page.locator('#dlg-import').waitFor({ state: 'hidden' });
  assert.equal((await call(page, 'list_series', { point_id: point.id }))[0].measurement_count, 12);
});

test('a workbook that is not an ElitechLog export is not announced as one and names the way on', async () => {
  const point = await openForNewPoint('Perte du ruisseau');
  const budget = workbook([
    ['Budget 2024', [
      ligne([texte('Poste'), texte('Janvier'), texte('Février')]),
      ligne([texte('Refuge'), nombre(450), nombre(450)]),
      ligne([texte('Sondes'), nombre(129.9), nombre(0)]),
    ]],
    ['Relevés', [ligne([texte('Jour'), texte('Tmin')]), ligne([nombre(45332), nombre(-4)])]],
  ]);
  await page.locator('#import-file').setInputFiles({ name: 'budget.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: budget });
  const shown = await errorInView('Ce classeur n\'est pas un export ElitechLog');
  assert.match(shown, /enregistrez la feuille qui les contient au format CSV depuis votre tableur, puis chargez ce fichier CSV avec « Autre : désigner les colonnes »\.$/);
  assert.equal(await page.locator('#import-detection').textContent(), '« budget.xlsx » : classeur xlsx.');
  assert.equal(await page.locator('#toast').filter({ hasText: 'reconnu comme classeur ElitechLog' }).count(), 0);
  await shot(page, 'import-workbook-not-elitech');

  // The tab the message names does not send the user back: it says what to load there.
  await page.locator('#import-format').selectOption('manual');
  const manual = await errorInView('l\'import par colonnes ne lit que du texte');
  assert.match(manual, /enregistrez la feuille de ses mesures au format CSV depuis votre tableur, puis choisissez ce fichier CSV ici\.$/);
  assert.equal(await page.locator('#import-preview').isHidden(), true);
  await page.locator('#btn-import-submit').click();
  await errorInView('l\'import par colonnes ne lit que du texte');
  assert.equal((await call(page, 'list_series', { point_id: point.id })).length, 0);

  // The CSV of the sheet, chosen there, is imported.
  await chooseFile(page, 'releves.csv', readingsCsv(18));
  await page.locator('#import-preview table').waitFor();
  // The field now shows the CSV's own text, no longer the workbook's line.
  assert.match(await page.locator('#import-content').inputValue(), /^Date;Heure;Température \(°C\)\n15\/02\/2024;06:00;-4,00\n/);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '18 mesures importées sur « Perte du ruisseau ».' }).waitFor();
  const series = await call(page, 'list_series', { point_id: point.id });
  assert.equal(series.length, 1);
  assert.equal(series[0].measurement_count, 18);
});

// Workbooks written by LibreOffice Calc: the same readings as .xls (Excel 97–2003) and as .xlsx, and
// that .xlsx encrypted with a password.
const fixture = (name) => readFileSync(new URL('../fixtures/workbooks/' + name, import.meta.url));
const BINARY = 'Ce fichier est un classeur Excel 97–2003 (format binaire .xls), qui ne peut pas être lu ici. '
  + 'Ouvrez-le dans votre tableur et enregistrez-le au format .xlsx ou CSV, puis importez ce fichier.';
const PROTECTED = 'Ce classeur est protégé par mot de passe et ne peut pas être lu. Ouvrez-le dans votre tableur, '
  + 'retirez le mot de passe, puis enregistrez-le au format .xlsx et importez ce fichier.';

// The window holds the workbook's bytes, not a text: no text preview, no column mapping.
async function heldAsWorkbook(name, size) {
  assert.equal(await page.locator('#import-content').inputValue(), `[fichier Office 97–2003 : ${name} — ${size} octets]`);
  assert.equal(await page.locator('#dlg-import').getAttribute('data-onglet'), 'auto');
  assert.equal(await page.locator('#import-preview').isHidden(), true);
  assert.equal(await page.locator('#import-manual').isHidden(), true);
}

test('a dropped .xls and a chosen protected workbook are refused by their cause in view; a good workbook after them imports', async () => {
  const point = await createPoint(page, { name: 'Creux testo', latitude: 46.25, longitude: 6.12, altitude_m: 1180, category: 'Cat2', size: 'Gr' });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row', { hasText: 'Creux testo' }).waitFor();
  const textReads = watchCalls(page, /^(preview_delimited|analyze_elitech)$/, (c) => c.name);
  const xls = fixture('calc.xls');
  await page.route('**/__nvs/invoke', async (route) => {
    const c = invokeCall(route.request());
    if (c && c.name === 'read_dropped_file' && c.args.path === '/mnt/usb/testo_174T.xls') {
      await route.fulfill({ status: 200, contentType: 'application/octet-stream', body: xls });
      return;
    }
    await route.fallback();
  });
  try {
    // Dropped on the workspace, as a testo export is: the window opens on the refusal.
    await page.evaluate(() => gererDepot({ event: 'drag-drop', payload: { type: 'drop', paths: ['/mnt/usb/testo_174T.xls'] } }));
    assert.equal(await errorInView('Excel 97–2003'), BINARY);
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
  assert.equal(await page.locator('#import-detection').textContent(), '« testo_174T.xls » : classeur Excel 97–2003 (.xls binaire).');
  await heldAsWorkbook('testo_174T.xls', xls.length);
  await shot(page, 'import-binary-xls');
  await choosePoint(page, 'Creux testo');
  await page.locator('#import-zone').selectOption('0');

  // The column mapping gives the same cause, and importing from either tab stores nothing.
  await page.locator('#import-format').selectOption('manual');
  assert.equal(await errorInView('Excel 97–2003'), BINARY);
  assert.equal(await page.locator('#import-preview').isHidden(), true);
  await page.locator('#btn-import-submit').click();
  assert.equal(await errorInView('Excel 97–2003'), BINARY);
  await page.locator('#import-format').selectOption('auto');
  await page.locator('#btn-import-submit').click();
  assert.equal(await errorInView('Excel 97–2003'), BINARY);
  assert.equal((await call(page, 'list_series', { point_id: point.id })).length, 0);

  // A protected workbook next: its own cause replaces the first one.
  const locked = fixture('protected.xlsx');
  await page.locator('#import-file').setInputFiles({ name: 'releve-verrouille.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: locked });
  assert.equal(await errorInView('mot de passe'), PROTECTED);
  assert.equal(await page.locator('#import-detection').textContent(), '« releve-verrouille.xlsx » : classeur protégé par mot de passe.');
  await heldAsWorkbook('releve-verrouille.xlsx', locked.length);
  await page.locator('#import-format').selectOption('manual');
  assert.equal(await errorInView('mot de passe'), PROTECTED);
  await page.locator('#import-format').selectOption('auto');
  await page.locator('#btn-import-submit').click();
  assert.equal(await errorInView('mot de passe'), PROTECTED);
  assert.equal((await call(page, 'list_series', { point_id: point.id })).length, 0);
  assert.deepEqual(textReads, [], 'neither file was read as text');

  // The same readings saved as .xlsx: previewed without the refusal, and imported.
  await page.locator('#import-file').setInputFiles({ name: 'releve.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: fixture('calc.xlsx') });
  await page.locator('#import-preview th', { hasText: 'Feuille des données' }).waitFor();
  assert.equal(await page.locator('#import-error').isHidden(), true);
  assert.match(await page.locator('#import-content').inputValue(), /^\[classeur xlsx : releve\.xlsx — \d+ octets\]$/);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '5 mesures importées sur « Creux testo ».' }).waitFor();
  const series = await call(page, 'list_series', { point_id: point.id });
  assert.deepEqual(series.map((s) => [s.measurement_count, s.logger_serial]), [[5, 'EL0042']]);
  if (await page.locator('#dlg-import[open]').count()) await page.locator('#dlg-import [data-close]').click();
});
