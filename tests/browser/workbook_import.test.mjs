// An ElitechLog workbook goes through the import window against the real back end: preview, import,
// report, and the point's series and measurements afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorld, freshPage, createProject, createPoint, call, openImport, shot } from './screens_common.mjs';

await playwright();
let world;
let page;
let point;

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
});
after(async () => { await world?.stop(); });

// The ZIP checksum (CRC-32, reflected polynomial 0xEDB88320).
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A ZIP archive of stored (uncompressed) entries.
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const data = Buffer.from(text, 'utf8');
    const crc = crc32(data) >>> 0;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names in UTF-8
    local.writeUInt16LE(0, 8); // stored
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(0, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const texte = (v) => `<c t="inlineStr"><is><t>${esc(v)}</t></is></c>`;
const nombre = (v) => `<c><v>${v}</v></c>`;
const partage = (i) => `<c t="s"><v>${i}</v></c>`;
const dateCell = (serial) => `<c s="1"><v>${serial}</v></c>`;
const ligne = (cells) => `<row>${cells.join('')}</row>`;

// An Elitech workbook: a summary sheet with the serial and interval, then the data sheet with a title,
// the header and `rows` readings every 5 min from 2024-03-06 00:00 (date-time serials), one of which
// has an unreadable temperature and one of which jumps by 5 °C; `tail` is written after the rows.
function elitechWorkbook({ serial = 'EL31122', rows = 30, badRow = 17, jumpRow = 25, tail = '' } = {}) {
  const head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
  const ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"';
  const rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/';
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
  const sheet = (r, after = '') => `${head}<worksheet ${ns}><sheetData>${r.join('')}${after}</sheetData></worksheet>`;
  return zip([
    ['[Content_Types].xml', `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">`
      + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      + '<Default Extension="xml" ContentType="application/xml"/>'
      + '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
      + '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
      + '<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
      + '</Types>'],
    ['_rels/.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">`
      + `<Relationship Id="rId1" Type="${rel}officeDocument" Target="xl/workbook.xml"/></Relationships>`],
    ['xl/workbook.xml', `${head}<workbook ${ns} xmlns:r="${rel.slice(0, -1)}"><workbookPr/><sheets>`
      + '<sheet name="Résumé" sheetId="1" r:id="rId1"/><sheet name="Données" sheetId="2" r:id="rId2"/></sheets></workbook>'],
    ['xl/_rels/workbook.xml.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">`
      + `<Relationship Id="rId1" Type="${rel}worksheet" Target="worksheets/sheet1.xml"/>`
      + `<Relationship Id="rId2" Type="${rel}worksheet" Target="worksheets/sheet2.xml"/>`
      + `<Relationship Id="rId3" Type="${rel}styles" Target="styles.xml"/>`
      + `<Relationship Id="rId4" Type="${rel}sharedStrings" Target="sharedStrings.xml"/></Relationships>`],
    ['xl/styles.xml', `${head}<styleSheet ${ns}><cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf numFmtId="22" fontId="0"/></cellXfs></styleSheet>`],
    ['xl/sharedStrings.xml', `${head}<sst ${ns}><si><t>Serial Number</t></si><si><t>Time</t></si><si><t>Temperature(°C)</t></si></sst>`],
    ['xl/worksheets/sheet1.xml', sheet(resume)],
    ['xl/worksheets/sheet2.xml', sheet(donnees, tail)],
  ]);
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
