// A large file along the page's road in headless Chromium (playwright-core from tests/browser, Debian's
// /usr/bin/chromium) against `nivaloe-host serve`, beside the same commands POSTed to a host in the same
// run: a 1 M-row Elitech text export (analysis, then import) and a 1 M-row ";" CSV with a decimal comma
// (delimited preview, then import by columns). The page's time runs from the file's choice to the
// preview shown, then from the click on "Importer" to its toast; a requestAnimationFrame loop in the
// page records the longest gap between two frames meanwhile. The host's time is that of the two
// POSTs of the page's former bodies (the text inside the JSON arguments). Each side runs on a host of
// its own in a fresh data folder; three rounds, the side that goes first alternating; the median ratio
// counts. Goals: the page at most 1.5 x the host, no frame gap above 1 s.
// Run: node bench/page_road.mjs [path/to/nivaloe-host]   (make bench runs it through build/bench).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { playwright, startHost, launchBrowser, rawRequest } from '../tests/browser/helpers.mjs';
import { freshPage, createProject, createPoint, choosePoint, openImport } from '../tests/browser/screens_common.mjs';

await playwright();
const hostExe = process.argv[2] || process.env.NVS_HOST;
if (!hostExe) throw new Error('the nivaloe-host to measure: first argument or NVS_HOST');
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

function post(host, name, args) {
  return rawRequest(host.port, {
    method: 'POST', path: '/__nvs/invoke',
    headers: { Host: `127.0.0.1:${host.port}`, 'X-NVS-Token': host.token, 'Content-Type': 'text/plain; charset=utf-8' },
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

// The page from the file's choice to the preview, and from the click on "Importer" to its toast.
async function pageRoad(road, path) {
  const host = await startHost(hostExe);
  const browser = await launchBrowser();
  try {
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

const work = mkdtempSync(join(tmpdir(), 'nvs-bench-road-'));
try {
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
} finally {
  rmSync(work, { recursive: true, force: true });
}
