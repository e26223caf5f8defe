// A large file along the page's road in headless Chromium (playwright-core from tests/browser, Debian's
// /usr/bin/chromium) against `nivaloe-host serve`, beside the same commands POSTed to a host in the same
// run: a 1 M-row Elitech text export (analysis, then import) and a 1 M-row ";" CSV with a decimal comma
// (delimited preview, then import by columns). The page's time runs from the file's choice to the
// preview shown, then from the click on "Importer" to its toast; a requestAnimationFrame loop in the
// page records the longest gap between two frames meanwhile. The host's time is that of the two
// POSTs of the page's former bodies (the text inside the JSON arguments). Each side runs on a host of
// its own in a fresh data folder; three rounds, the side that goes first alternating; the median ratio
// counts. Goals: the page at most 1.5 x the host, no frame gap above 1 s.
// Workbooks: an ElitechLog workbook of 5 MiB and of 20 MiB (preview, then import) and a binary .xls
// of 20 MiB (its choice to its refusal), through the page with its bytes beside the arguments and
// with the former road (the bytes as a JSON array of numbers), against the same commands POSTed to
// the host in both forms; meanwhile a small command is sent every 20 ms, and its longest wait is
// printed (it must not queue behind the workbook).
// Run: node bench/page_road.mjs [path/to/nivaloe-host] [text|workbook]   (make bench runs it through
// build/bench; without a last argument, both).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { playwright, startHost, launchBrowser, rawRequest } from '../tests/browser/helpers.mjs';
import { freshPage, createProject, createPoint, choosePoint, openImport } from '../tests/browser/screens_common.mjs';
import { workbook, texte, nombre, partage, dateCell, ligne } from '../tests/browser/workbook_zip.mjs';

await playwright();
const hostExe = process.argv[2] || process.env.NVS_HOST;
if (!hostExe) throw new Error('the nivaloe-host to measure: first argument or NVS_HOST');
const only = process.argv[3] || '';
const ROWS = 1_000_000;
const ROUNDS = 3;

const p2 = (n) => String(n).padStart(2, '0');
const START = Date.UTC(2024, 0, 1);
// Row i's temperature: a daily triangle from -30.0 to 42.0 °C, as bench/elitech_sample.h writes it.
const temperature = (i) => { const k = i % 1440; return (((k < 720 ? k : 1440 - k) - 300) / 10).toFixed(1).replace('.', ','); };

// The export the Elitech software writes, one row a minute (the text of bench/elitech_sample.h).
function elitechText(rows) {
  const parts = ['Elitech RC-5\r\nSerial Number;EL0001\r\nLog Interval;1 min\r\n\r\nNo.;Time;Temperature(°C);Humidity(%RH)\r\n'];
  for (let i = 0; i < rows; i++) {
    const d = new Date(START + i * 60000);
    parts.push(`${i + 1};${p2(d.getUTCDate())}/${p2(d.getUTCMonth() + 1)}/${d.getUTCFullYear()} ${p2(d.getUTCHours())}:${p2(d.getUTCMinutes())}:00;${temperature(i)};${60 + (i % 35)}\r\n`);
  }
  return parts.join('');
}

// A spreadsheet's ";" export with decimal commas, which no reader names: its columns are mapped.
function csvText(rows) {
  const parts = ['Horodatage;Température (°C);Humidité (%)\r\n'];
  for (let i = 0; i < rows; i++) {
    const d = new Date(START + i * 60000);
    parts.push(`${d.getUTCFullYear()}-${p2(d.getUTCMonth() + 1)}-${p2(d.getUTCDate())} ${p2(d.getUTCHours())}:${p2(d.getUTCMinutes())}:00;${temperature(i)};${60 + (i % 35)}\r\n`);
  }
  return parts.join('');
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const seconds = (t0) => (performance.now() - t0) / 1000;

function post(host, name, args, type = 'text/plain; charset=utf-8') {
  return rawRequest(host.port, {
    method: 'POST', path: '/__nvs/invoke',
    headers: { Host: `127.0.0.1:${host.port}`, 'X-NVS-Token': host.token, 'Content-Type': type },
    body: typeof args === 'string' ? Buffer.from(JSON.stringify(name) + '\n' + args) : args,
  });
}

async function postOk(host, name, args) {
  const r = await post(host, name, typeof args === 'string' ? args : JSON.stringify(args));
  if (r.status !== 200) throw new Error(`${name}: ${r.status} ${r.body.slice(0, 300)}`);
  return JSON.parse(r.body);
}

async function pointOn(host) {
  const project = await postOk(host, 'create_project', { name: 'Banc' });
  return (await postOk(host, 'create_point', { payload: { project_id: project.id, name: 'Combe', latitude: 45.07, longitude: 5.44, altitude_m: 1180, category: 'Cat3', size: 'Gr' } })).id;
}

const common = (pointId, fileName) => ({
  point_id: pointId, file_name: fileName, role: 'Primary', clock_offset_seconds: 0, raw_timestamp_was_utc: true,
  logger_serial: null, label: null, force_duplicate: false,
});

// The two commands POSTed with the page's former bodies, prepared before the clock starts.
async function hostRoad(road, text) {
  const host = await startHost(hostExe);
  try {
    const pointId = await pointOn(host);
    const body = (name, args) => Buffer.from(JSON.stringify(name) + '\n' + JSON.stringify(args));
    let first, second;
    const t0 = performance.now();
    if (road.kind === 'elitech') {
      first = await post(host, 'analyze_elitech', body('analyze_elitech', { content: text }));
      second = await post(host, 'import_elitech', body('import_elitech', { payload: { ...common(pointId, road.file), content: text } }));
    } else {
      first = await post(host, 'preview_delimited', body('preview_delimited', { content: text, delimiter: null, max_rows: 201 }));
      const preview = JSON.parse(first.body);
      const mapping = { ...preview.suggested, delimiter: preview.delimiter };
      second = await post(host, 'import_manual', body('import_manual', { payload: { ...common(pointId, road.file), content: text, mapping } }));
    }
    const s = seconds(t0);
    const report = JSON.parse(second.body).report;
    if (first.status !== 200 || !report || report.imported_count !== ROWS) throw new Error('host road: ' + second.body.slice(0, 300));
    return s;
  } finally {
    await host.stop();
  }
}

// A page on a fresh host with the import window open on a point, and a frame-gap recorder running.
async function roadPage(host, browser) {
  const page = await freshPage({ host, browser });
  await createProject(page, 'Banc');
  await createPoint(page, { name: 'Combe', latitude: 45.07, longitude: 5.44, altitude_m: 1180, category: 'Cat3', size: 'Gr' });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').first().waitFor();
  await openImport(page);
  await choosePoint(page, 'Combe');
  await page.evaluate(() => {
    const b = window.banc = { dernier: performance.now(), ecart: 0, pendant: '' };
    const image = (t) => {
      if (t - b.dernier > b.ecart) {
        b.ecart = t - b.dernier;
        b.pendant = el('import-phase').hidden ? 'hors phase' : el('import-phase').textContent.replace(/ \d+ s$/, '');
      }
      b.dernier = t;
      requestAnimationFrame(image);
    };
    requestAnimationFrame(image);
  });
  await page.waitForTimeout(300);
  await page.evaluate(() => { window.banc.ecart = 0; });
  return page;
}

// The page from the file's choice to the preview, and from the click on "Importer" to its toast.
async function pageRoad(road, path) {
  const host = await startHost(hostExe);
  const browser = await launchBrowser();
  try {
    const page = await roadPage(host, browser);
    const t0 = performance.now();
    await page.locator('#import-file').setInputFiles(path);
    await page.waitForFunction(() => !el('import-preview').hidden && el('import-phase').hidden, null, { polling: 20, timeout: 300000 });
    const preview = seconds(t0);
    const t1 = performance.now();
    await page.locator('#btn-import-submit').click();
    await page.locator('#toast', { hasText: 'mesures importées' }).waitFor({ timeout: 300000 });
    const imported = seconds(t1);
    const toast = await page.locator('#toast').textContent();
    if (!toast.includes(new Intl.NumberFormat('fr-FR').format(ROWS))) throw new Error('page road: ' + toast);
    const banc = await page.evaluate(() => window.banc);
    return { s: preview + imported, preview, imported, gap: banc.ecart / 1000, during: banc.pendant };
  } finally {
    await browser.close();
    await host.stop();
  }
}

// An ElitechLog workbook of at least `mib` MiB, with stored entries as the browser tests write them:
// its summary sheet, then a reading every 5 min (date-time serials).
function elitechWorkbook(mib) {
  const resume = [ligne([texte('Modèle'), texte('RC-5')]), ligne([partage(0), texte('EL0001')]), ligne([texte('Log Interval'), texte('00:05:00')])];
  const rows = [ligne([texte('Rapport RC-5')]), ligne([texte('No.'), partage(1), partage(2), texte('Humidity(%RH)')])];
  let size = 0;
  let n = 0;
  while (size < mib * 1048576) {
    const k = n % 288;
    const row = ligne([nombre(n + 1), dateCell((45292 + n / 288).toFixed(10)), nombre(((k < 144 ? k : 288 - k) / 10 - 5).toFixed(1)), nombre(60 + (n % 35))]);
    rows.push(row);
    size += row.length;
    n++;
  }
  return { bytes: workbook([['Résumé', resume], ['Données', rows]], ['Serial Number', 'Time', 'Temperature(°C)']), rows: n };
}

// A binary .xls (LibreOffice's, from the tests' fixtures) grown to `mib` MiB with noise past its sectors.
function binaryXls(mib) {
  const xls = readFileSync(new URL('../tests/fixtures/workbooks/calc.xls', import.meta.url));
  const out = Buffer.alloc(mib * 1048576);
  xls.copy(out);
  let x = 12345;
  for (let i = xls.length; i < out.length; i++) { x = (x * 1103515245 + 12345) >>> 0; out[i] = x >>> 24; }
  return out;
}

const BINARY_REFUSAL = 'Ce fichier est un classeur Excel 97–2003';

// A small command sent every 20 ms until stopped: its longest wait, in seconds.
function probe(host) {
  let running = true;
  let longest = 0;
  const loop = (async () => {
    while (running) {
      const t0 = performance.now();
      const r = await post(host, 'list_projects', '{}');
      if (r.status !== 200) throw new Error('list_projects: ' + r.status);
      longest = Math.max(longest, seconds(t0));
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  })();
  return async () => { running = false; await loop; return longest; };
}

// A workbook's commands as the page sends them, in the joined form (the bytes beside the arguments) or
// the former one (the bytes as a JSON array of numbers), ready to be POSTed.
function workbookBodies(book, pointId, joined) {
  const head = (name, args) => JSON.stringify(name) + '\n' + JSON.stringify(args);
  const mark = { $octets_joints: 0 };
  const call = (name, args) => (joined
    ? { name, type: 'application/x-nvs-appel-octets', body: Buffer.concat([Buffer.from(head(name, args(mark)) + '\n'), book.bytes]) }
    : { name, type: 'text/plain; charset=utf-8', body: Buffer.from(head(name, args(Array.from(book.bytes)))) });
  if (book.refusal) {
    return [call('detect_import_format', (bytes) => ({ file_name: book.file, text: '', is_zip: false, bytes })),
      call('analyze_elitech_xlsx', (bytes) => ({ bytes }))];
  }
  return [call('analyze_elitech_xlsx', (bytes) => ({ bytes })),
    call('import_elitech_xlsx', (bytes) => ({ payload: { ...common(pointId, book.file), content: '', bytes } }))];
}

// The workbook's two commands POSTed to a fresh host.
async function hostWorkbook(book, joined) {
  const host = await startHost(hostExe);
  try {
    const calls = workbookBodies(book, await pointOn(host), joined);
    const stop = probe(host);
    const t0 = performance.now();
    const answers = [];
    for (const c of calls) answers.push(await post(host, c.name, c.body, c.type));
    const s = seconds(t0);
    const wait = await stop();
    const last = answers.at(-1);
    if (book.refusal ? !(last.status === 422 && last.body.includes(book.refusal))
      : JSON.parse(last.body).report?.imported_count !== book.rows) throw new Error('host workbook: ' + last.body.slice(0, 1500));
    return { s, wait };
  } finally {
    await host.stop();
  }
}

// The page from the workbook's choice to its preview and from "Importer" to the toast, or from its
// choice to its refusal; `former` sends the bytes as the page did before, as an array of numbers.
async function pageWorkbook(book, path, former) {
  const host = await startHost(hostExe);
  const browser = await launchBrowser();
  try {
    const page = await roadPage(host, browser);
    if (former) await page.evaluate(() => { window.octetsEnvoyes = (o) => o; });
    const stop = probe(host);
    const t0 = performance.now();
    await page.locator('#import-file').setInputFiles(path);
    let preview, imported = 0;
    if (book.refusal) {
      await page.locator('#import-error', { hasText: book.refusal }).waitFor({ timeout: 300000 });
      preview = seconds(t0);
    } else {
      await page.waitForFunction(() => !el('import-preview').hidden && el('import-phase').hidden, null, { polling: 20, timeout: 300000 });
      preview = seconds(t0);
      const t1 = performance.now();
      await page.locator('#btn-import-submit').click();
      await page.locator('#toast', { hasText: 'mesures importées' }).waitFor({ timeout: 300000 });
      imported = seconds(t1);
      const toast = await page.locator('#toast').textContent();
      if (!toast.includes(new Intl.NumberFormat('fr-FR').format(book.rows))) throw new Error('page workbook: ' + toast);
    }
    const wait = await stop();
    const banc = await page.evaluate(() => window.banc);
    return { s: preview + imported, preview, imported, gap: banc.ecart / 1000, during: banc.pendant, wait };
  } finally {
    await browser.close();
    await host.stop();
  }
}

async function textRoads(work) {
  const roads = [
    { kind: 'elitech', title: 'Elitech text export (analyze_elitech, import_elitech)', file: 'releve-elitech.txt', make: elitechText },
    { kind: 'csv', title: '";" CSV with a decimal comma (preview_delimited, import_manual)', file: 'releve-tableur.csv', make: csvText },
  ];
  console.log('A large file along the page\'s road in headless Chromium against the same commands POSTed to the host');
  for (const road of roads) {
    const text = road.make(ROWS);
    const path = join(work, road.file);
    writeFileSync(path, text);
    console.log(`  ${road.title}: ${ROWS / 1000} k rows, ${(Buffer.byteLength(text) / 1048576).toFixed(1)} MiB`);
    const ratios = [];
    let worstGap = 0;
    for (let r = 0; r < ROUNDS; r++) {
      let page, host;
      if (r % 2 === 0) { host = await hostRoad(road, text); page = await pageRoad(road, path); }
      else { page = await pageRoad(road, path); host = await hostRoad(road, text); }
      ratios.push(page.s / host);
      worstGap = Math.max(worstGap, page.gap);
      console.log(`    round ${r + 1}: page ${page.s.toFixed(2)} s (preview ${page.preview.toFixed(2)} s, import ${page.imported.toFixed(2)} s), ` +
        `longest frame gap ${page.gap.toFixed(2)} s (${page.during}) | host ${host.toFixed(2)} s | ratio ${(page.s / host).toFixed(2)}`);
    }
    const ratio = median(ratios);
    console.log(`    median ratio ${ratio.toFixed(2)}; longest frame gap ${worstGap.toFixed(2)} s`);
    console.log(`    goals: page <= 1.5 x host: ${ratio <= 1.5 ? 'met' : 'NOT MET'}; no frame gap above 1 s: ${worstGap <= 1 ? 'met' : 'NOT MET'}`);
  }
}

async function workbookRoads(work) {
  const books = [
    { title: 'ElitechLog workbook, 5 MiB (analyze_elitech_xlsx, import_elitech_xlsx)', file: 'RC5_EL0001-5.xls', ...elitechWorkbook(5) },
    { title: 'ElitechLog workbook, 20 MiB (analyze_elitech_xlsx, import_elitech_xlsx)', file: 'RC5_EL0001-20.xls', ...elitechWorkbook(20) },
    { title: 'binary .xls, 20 MiB, to its refusal (detect_import_format, analyze_elitech_xlsx)', file: 'testo.xls', bytes: binaryXls(20), refusal: BINARY_REFUSAL },
  ];
  console.log('Workbooks along the page\'s road in headless Chromium, bytes beside the arguments ("joined") and as');
  console.log('arrays of numbers ("former"), against the same commands POSTed to the host in both forms');
  for (const book of books) {
    const path = join(work, book.file);
    writeFileSync(path, book.bytes);
    console.log(`  ${book.title}: ${(book.bytes.length / 1048576).toFixed(1)} MiB${book.rows ? `, ${book.rows} rows` : ''}`);
    const all = { pageJoined: [], pageFormer: [], hostJoined: [], hostFormer: [] };
    let worstGap = 0, worstWait = 0;
    for (let r = 0; r < ROUNDS; r++) {
      const steps = [
        ['hostJoined', () => hostWorkbook(book, true)], ['pageJoined', () => pageWorkbook(book, path, false)],
        ['hostFormer', () => hostWorkbook(book, false)], ['pageFormer', () => pageWorkbook(book, path, true)],
      ];
      if (r % 2 === 1) steps.reverse();
      const got = {};
      for (const [key, run] of steps) got[key] = await run();
      for (const key of Object.keys(all)) all[key].push(got[key].s);
      worstGap = Math.max(worstGap, got.pageJoined.gap);
      worstWait = Math.max(worstWait, got.pageJoined.wait, got.hostJoined.wait);
      const pageLine = (p) => `${p.s.toFixed(2)} s` + (book.refusal ? '' : ` (preview ${p.preview.toFixed(2)}, import ${p.imported.toFixed(2)})`) +
        `, gap ${p.gap.toFixed(2)} s (${p.during}), small command ${(p.wait * 1000).toFixed(0)} ms`;
      console.log(`    round ${r + 1}: page joined ${pageLine(got.pageJoined)}`);
      console.log(`             page former ${pageLine(got.pageFormer)}`);
      console.log(`             host joined ${got.hostJoined.s.toFixed(2)} s, small command ${(got.hostJoined.wait * 1000).toFixed(0)} ms | ` +
        `host former ${got.hostFormer.s.toFixed(2)} s, small command ${(got.hostFormer.wait * 1000).toFixed(0)} ms`);
    }
    const m = Object.fromEntries(Object.entries(all).map(([k, v]) => [k, median(v)]));
    console.log(`    medians: page joined ${m.pageJoined.toFixed(2)} s, page former ${m.pageFormer.toFixed(2)} s ` +
      `(${(m.pageFormer / m.pageJoined).toFixed(1)} x), host joined ${m.hostJoined.toFixed(2)} s, host former ${m.hostFormer.toFixed(2)} s`);
    console.log(`    page joined / host joined ${(m.pageJoined / m.hostJoined).toFixed(2)}; longest frame gap ${worstGap.toFixed(2)} s; ` +
      `longest wait of a small command beside joined bytes ${(worstWait * 1000).toFixed(0)} ms`);
  }
}

const work = mkdtempSync(join(tmpdir(), 'nvs-bench-road-'));
try {
  if (only !== 'workbook') await textRoads(work);
  if (only !== 'text') await workbookRoads(work);
} finally {
  rmSync(work, { recursive: true, force: true });
}
