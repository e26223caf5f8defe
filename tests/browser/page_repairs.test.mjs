// Faults met by a user of the page, against the real back end: long file headers, the import window's
// serial, decimal commas, the detail sheet after a correction, the map's controls and keyboard use,
// failed tile downloads, French errors, the recalibration dialog, count sentences and narrow windows.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { playwright, startHost, invokeCall } from './helpers.mjs';
import {
  startWorld, freshPage, createProject, createPoint, addElitechSeries, elitechExport, call, chooseFile, openImport, choosePoint, shot,
} from './screens_common.mjs';

await playwright();
let world;
let page;
const ids = {};

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
  await createProject(page, 'Vallon de Combau');
  const point = (name, latitude, longitude) =>
    createPoint(page, { name, latitude, longitude, altitude_m: 1200, category: 'Cat2', size: null });
  ids.a = (await point('Doline est', 44.81, 5.52)).id;
  ids.b = (await point('Replat', 44.82, 5.53)).id;
  await addElitechSeries(page, ids.a, { serial: 'EL7', days: 20, dayFirst: true });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').nth(1).waitFor();
});
after(async () => { await world?.stop(); });
afterEach(async () => {
  await page.setViewportSize({ width: 1280, height: 840 });
  await page.evaluate(() => {
    saisieManuelleEnCours = false;
    for (const d of Array.from(document.querySelectorAll('dialog[open]')).reverse()) d.close();
    NvsMap.clearSelection();
    el('toast').hidden = true;
  }).catch(() => {});
});

test('a long header: the mapping preview reaches the data at once and follows the skipped lines', async () => {
  const lines = [];
  for (let i = 1; i <= 20; i++) lines.push('Information ' + i + ' du logger');
  lines.push('Date;Heure;Temp;Hum');
  for (let i = 0; i < 30; i++) lines.push('0' + (1 + (i % 9)) + '/02/2024;' + String(i % 24).padStart(2, '0') + ':00;' + (i % 7) + ',5;8' + (i % 10));
  await openImport(page);
  await chooseFile(page, 'long.csv', lines.join('\n') + '\n');
  await page.locator('#import-detection', { hasText: '« long.csv » : format non reconnu.' }).waitFor();
  assert.equal(await page.locator('#dlg-import').getAttribute('data-onglet'), 'manual');
  assert.match(await page.locator('#import-error').textContent(), /Ce fichier n'a pas été reconnu/);
  // The preview runs without being asked for, and the column lists name the file's four columns.
  await page.waitForFunction(() => el('import-map-temp').options.length === 4);
  assert.equal(await page.locator('#import-map-hum option').count(), 5);
  assert.match(await page.locator('#import-preview .hint').textContent(), /· 4 colonne\(s\) · 51 ligne\(s\) au total/);

  await page.locator('#import-header').uncheck();
  await page.locator('#import-skip').fill('5');
  await page.locator('#import-preview .hint', { hasText: 'aperçu à partir de la ligne 6' }).waitFor();
  assert.equal(await page.locator('#import-preview tbody tr td').first().textContent(), 'Information 6 du logger');
  await page.locator('#import-skip').fill('20');
  await page.locator('#import-preview .hint', { hasText: 'aperçu à partir de la ligne 21' }).waitFor();
  assert.equal(await page.locator('#import-preview tbody tr td').first().textContent(), 'Date');
  await page.locator('#import-header').check();
  await page.locator('#import-map-temp option', { hasText: 'Colonne 3 — Temp' }).waitFor({ state: 'attached' });

  // Changing the separator asks again: with "|" each line is a single column.
  await page.locator('#import-delimiter').selectOption('|');
  await page.waitForFunction(() => el('import-map-temp').options.length === 1);
});

test('the serial field follows the file now shown in the import window', async () => {
  await openImport(page);
  await choosePoint(page, 'Replat');
  await chooseFile(page, 'a.txt', elitechExport({ serial: 'EL-A', days: 1 }));
  await page.waitForFunction(() => el('import-serial').value === 'EL-A');
  await chooseFile(page, 'b.txt', elitechExport({ serial: 'EL-B', days: 2 }));
  await page.locator('#import-detection', { hasText: '« b.txt » : ' }).waitFor();
  await page.waitForFunction(() => el('import-serial').value === 'EL-B');
  await chooseFile(page, 'c.csv', 'date;heure;temp\n01/02/2024;06:00;1,5\n');
  await page.locator('#import-detection', { hasText: '« c.csv » : ' }).waitFor();
  assert.equal(await page.locator('#import-serial').inputValue(), '');
  await chooseFile(page, 'b.txt', elitechExport({ serial: 'EL-B', days: 2 }));
  await page.waitForFunction(() => el('import-serial').value === 'EL-B');
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '48 mesures importées sur « Replat ».' }).waitFor();
  const series = await call(page, 'list_series', { point_id: ids.b });
  assert.deepEqual(series.map((s) => s.logger_serial), ['EL-B']);
  await call(page, 'delete_series', { series_id: series[0].id });
  await page.evaluate(() => loadPoints());
});

test('a decimal comma is read as a point and what is not a number is refused', async (t) => {
  await t.test('manual entry', async () => {
    await openImport(page);
    await page.locator('#import-tabs [data-groupe="releve"]').click();
    await choosePoint(page, 'Replat');
    await page.locator('#entry-first').fill('2024-03-10');
    await page.locator('#entry-last').fill('2024-03-11');
    await page.locator('#entry-last').dispatchEvent('change');
    await page.locator('#entry-days input[data-date="2024-03-10"]').fill('-3,5');
    await page.locator('#entry-days input[data-date="2024-03-11"]').fill('deux');
    await page.locator('#btn-import-submit').click();
    await page.locator('#import-error', { hasText: '(« deux ») n\'est pas un nombre' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.dataset.date), '2024-03-11');
    await page.locator('#entry-days input[data-date="2024-03-11"]').fill('0,25');
    await page.locator('#btn-import-submit').click();
    await page.locator('#toast', { hasText: '2 mesures importées sur « Replat ».' }).waitFor();
    // The report of a typed entry says nothing of a file.
    assert.doesNotMatch(await page.locator('#import-report').textContent(), /prouvé|fichier/);
    const series = await call(page, 'list_series', { point_id: ids.b });
    const rows = await call(page, 'series_measurements_page', { series_id: series[0].id, offset: 0, limit: 10 });
    assert.deepEqual(rows.map((m) => m.temperature_celsius).sort((a, b) => a - b), [-3.5, 0.25]);
    await call(page, 'delete_series', { series_id: series[0].id });
  });

  await t.test('point form', async () => {
    await page.evaluate(() => loadPoints());
    await page.locator('#btn-new-point').click();
    await page.locator('#dlg-point[open]').waitFor();
    await page.locator('#point-name').fill('Virgule');
    await page.locator('#point-latitude').fill('45,06');
    await page.locator('#point-longitude').fill('5,4');
    assert.equal(await page.locator('#btn-point-ign').isEnabled(), true);
    await page.locator('#point-altitude').fill('mille');
    await page.locator('#form-point button[type=submit]').click();
    await page.locator('#point-error', { hasText: 'L\'altitude « mille » n\'est pas un nombre' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'point-altitude');
    await page.locator('#point-altitude').fill('1250,5');
    await page.locator('#form-point button[type=submit]').click();
    await page.locator('#toast', { hasText: 'Point « Virgule » ajouté.' }).waitFor();
    const project = await page.evaluate(() => state.project.id);
    const p = (await call(page, 'list_points', { project_id: project })).find((x) => x.name === 'Virgule');
    assert.deepEqual([p.latitude, p.longitude, p.altitude_m], [45.06, 5.4, 1250.5]);
    await call(page, 'delete_point', { point_id: p.id });
    await page.evaluate(() => loadPoints());
  });
});

test('the monthly crossing thresholds read a decimal comma and refuse what is not a number', async () => {
  const sent = [];
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body && body.name === 'cross_monthly') sent.push(body.args.seuils);
    await route.fallback();
  });
  try {
    await page.evaluate((id) => NvsMap.toggleSelection(id), ids.a);
    await page.locator('#btn-cross-plein').click();
    await page.locator('#cp-table table').waitFor();
    await page.locator('#cp-chaud').fill('12,5');
    await page.waitForFunction(() => !document.querySelector('#cp-erreur') || el('cp-erreur').hidden);
    await page.waitForTimeout(500);
    assert.deepEqual(sent.at(-1), { chaud_c: 12.5, gel_c: 0 });
    const count = sent.length;
    await page.locator('#cp-gel').fill('-2,x');
    await page.locator('#cp-erreur', { hasText: 'Seuil gel : « -2,x » n\'est pas un nombre.' }).waitFor();
    await page.waitForTimeout(500);
    assert.equal(sent.length, count);
    await page.locator('#cp-gel').fill('0');
    await page.keyboard.press('Escape');
    await page.locator('#cross-plein').waitFor({ state: 'hidden' });
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
});

test('a correction refreshes the detail statistics; the same value again adds no undo step', async () => {
  await page.locator('#points-body .point-row', { hasText: 'Doline est' }).locator('button', { hasText: 'Détail' }).click();
  const maximum = page.locator('#dlg-detail .stat', { hasText: 'Maximum extrême' }).locator('.stat-valeur');
  await maximum.waitFor();
  assert.notEqual(await maximum.textContent(), '55.0 °C');
  await page.locator('#dlg-detail button', { hasText: 'Voir et corriger les données' }).click();
  const field = page.locator('#dlg-detail .champ-temp').first();
  await field.waitFor();
  const id = Number(await field.getAttribute('data-measurement-id'));
  const before = Number(await field.inputValue());
  await field.fill('55');
  await field.press('Tab');
  await page.locator('#toast', { hasText: 'Valeur corrigée. Ctrl+Z pour annuler.' }).waitFor();
  await page.locator('#dlg-detail .stat', { hasText: 'Maximum extrême' }).locator('.stat-valeur', { hasText: '55.0 °C' }).waitFor();
  await field.fill('55,0');
  await field.press('Tab');
  await page.waitForTimeout(300);
  assert.equal(await call(page, 'undo_last', {}), 'correction d\'une valeur');
  const series = await call(page, 'list_series', { point_id: ids.a });
  const rows = await call(page, 'series_measurements_page', { series_id: series[0].id, offset: 0, limit: 1 });
  assert.equal(rows[0].id, id);
  assert.equal(rows[0].temperature_celsius, before);
});

test('recalibrating opens an in-page dialog; a proven day/month order gives the right refusal', async () => {
  await page.locator('#points-body .point-row', { hasText: 'Doline est' }).locator('button', { hasText: 'Détail' }).click();
  await page.locator('#dlg-detail button', { hasText: 'Recalibrer l\'horloge' }).click();
  await page.locator('#dlg-recalibrer[open]').waitFor();
  assert.equal(await page.locator('#recalibrer-offset').inputValue(), '0');
  await page.locator('#recalibrer-offset').fill('-1,5');
  await page.locator('#form-recalibrer button[type=submit]').click();
  await page.locator('#recalibrer-error', { hasText: 'un nombre entier de secondes est attendu' }).waitFor();
  await shot(page, 'recalibration-dialog');
  await page.locator('#recalibrer-offset').fill('-3600');
  await page.locator('#form-recalibrer button[type=submit]').click();
  await page.locator('#toast', { hasText: '480 mesure(s) recalée(s) sur un décalage de -3600 s.' }).waitFor();
  await page.locator('#dlg-recalibrer').waitFor({ state: 'hidden' });
  const series = await call(page, 'list_series', { point_id: ids.a });
  assert.equal(series[0].clock_offset_seconds, -3600);

  await page.locator('#dlg-detail button', { hasText: 'Inverser jour/mois' }).click();
  const refusal = page.locator('#toast', { hasText: 'Permutation impossible' });
  await refusal.waitFor();
  assert.match(await refusal.textContent(), /^Permutation impossible : \d+ mesures ont un jour supérieur à 12 .*l'ordre jour en premier \(jj\/mm\) est donc prouvé par le fichier/);
  assert.doesNotMatch(await refusal.textContent(), /mêle/);
});

test('reopening a project keeps one set of map controls, titled in French', async () => {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => backToProjects());
    await page.locator(`#view-projects tr[data-project-id]`).first().click();
    const btn = page.locator('#home-actions .home-btn[data-action="explore"]');
    await btn.waitFor({ state: 'visible', timeout: 20000 });
    await btn.click();
    await page.locator('#points-body .point-row').nth(1).waitFor();
  }
  const counts = await page.evaluate(() => ['.carte-couche', '.carte-attribution', '.carte-calque', '.leaflet-control-zoom', '.leaflet-control-scale']
    .map((s) => document.querySelectorAll('#map ' + s).length));
  assert.deepEqual(counts, [1, 1, 1, 1, 1]);
  assert.equal(await page.locator('#map .leaflet-control-zoom-in').getAttribute('title'), 'Zoom avant');
  assert.equal(await page.locator('#map .leaflet-control-zoom-out').getAttribute('title'), 'Zoom arrière');
});

test('point rows and markers are reached and selected from the keyboard', async () => {
  const row = page.locator('#points-body .point-row', { hasText: 'Replat' });
  await row.focus();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.pointId), ids.b);
  await page.keyboard.press('Enter');
  await page.locator('#selection-count', { hasText: '1 point sélectionné' }).waitFor();
  assert.equal(await row.getAttribute('aria-selected'), 'true');
  await page.keyboard.press(' ');
  await page.locator('#selection-bar').waitFor({ state: 'hidden' });

  const marker = page.locator(`#map path.nvs-cible[data-point-id="${ids.a}"]`);
  assert.equal(await marker.getAttribute('tabindex'), '0');
  await marker.focus();
  await page.keyboard.press('Enter');
  await page.locator('#selection-count', { hasText: '1 point sélectionné' }).waitFor();
  assert.deepEqual(await page.evaluate(() => NvsMap.getSelection()), [ids.a]);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-point-id')), ids.a);
  assert.equal(await marker.getAttribute('aria-pressed'), 'true');
});

test('a tile-area download where tiles failed reads as a failure', async () => {
  await page.locator('#map .carte-couche').click();
  await page.evaluate(() => NvsMap.carte.setView([44.815, 5.525], 12, { animate: false }));
  const box = await page.locator('#map').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
  await page.locator('.carte-menu-item', { hasText: 'Télécharger cette zone pour usage hors-ligne' }).click();
  const line = page.locator('#map .carte-progres', { hasText: /^Échec du téléchargement de la zone : (\d+) tuiles sur \1 n'ont pas pu être téléchargées\./ });
  await line.waitFor({ timeout: 60000 });
  assert.match(await line.getAttribute('class'), /is-error/);
  assert.doesNotMatch(await line.textContent(), /Zone disponible hors-ligne/);
  await page.locator('#map .carte-couche').click();
});

test('count sentences read right at 0 and 1 point', async () => {
  const sentences = await page.evaluate(() => {
    const out = [];
    const pick = NvsHomeScripts.pick;
    try {
      for (const script of NvsHomeScripts.SCRIPTS) {
        NvsHomeScripts.pick = () => ({ text: script.text, defaultAction: 'explore' });
        for (const n of [0, 1]) {
          showHomeScreen({ name: 'Combau', point_count: n, previous_opened_at: null });
          el('home-script').click();
          out.push(el('home-script').textContent);
        }
      }
    } finally {
      NvsHomeScripts.pick = pick;
      NvsTypewriter.cancel(el('home-script'));
      annulerRemplissage();
      el('view-home').hidden = true;
      el('view-project').hidden = false;
    }
    return out;
  });
  assert.equal(sentences.length, 20);
  for (const s of sentences) {
    assert.doesNotMatch(s, /\bles (aucun|1) point|\bsur aucun point|compte aucun point/, s);
    assert.doesNotMatch(s, /(^|[.!?] )\p{Ll}/u, s);
  }
  assert.ok(sentences.includes('Camille, Combau attend son premier point.'));
  assert.ok(sentences.includes('Camille, le point de Combau attend ses séries.'));
});

test('at 768 px and below the workspace blocks do not overlap', async () => {
  for (const width of [768, 600]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(200);
    await shot(page, 'workspace-' + width);
    const boxes = await page.evaluate(() => ['block-map', 'block-stations', 'block-cross', 'block-agent'].map((id) => {
      const r = el(id).getBoundingClientRect();
      return { id, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    }));
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        const overlap = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1 && Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1;
        assert.equal(overlap, false, `${width} px: ${a.id} ${JSON.stringify(a)} overlaps ${b.id} ${JSON.stringify(b)}`);
      }
    }
  }
});

test('an error about a field out of view brings the field into view', async () => {
  await page.setViewportSize({ width: 1280, height: 560 });
  await page.evaluate(() => NvsMap.clearSelection());
  await openImport(page);
  await chooseFile(page, 'd.txt', elitechExport({ serial: 'EL-D', days: 1 }));
  await page.locator('#import-preview table').waitFor();
  await page.locator('#import-point').selectOption('');
  await page.evaluate(() => { const f = el('dlg-import').querySelector('.dialog-form'); f.scrollTop = f.scrollHeight; });
  assert.equal(await page.locator('#import-point').isVisible(), true);
  const seen = () => page.evaluate(() => {
    const r = el('import-point').getBoundingClientRect();
    const f = el('dlg-import').querySelector('.dialog-form').getBoundingClientRect();
    return r.top >= Math.max(0, f.top) && r.bottom <= Math.min(innerHeight, f.bottom);
  });
  const outOfView = !(await seen());
  assert.equal(outOfView, true, 'the point field starts out of view');
  await page.locator('#btn-import-submit').click();
  await page.locator('#import-error', { hasText: 'Sélectionnez un point de rattachement.' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'import-point');
  assert.equal(await seen(), true);
});

test('the altitude lookup fails in French with its cause', async () => {
  const closed = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
  const host = await startHost(process.env.NVS_HOST, { args: ['--accept-dialogs'], env: { NVS_IGN_BASE_URL: `http://127.0.0.1:${closed}` } });
  try {
    const other = await freshPage({ browser: world.browser, host });
    await createProject(other, 'Sans réseau');
    await other.locator('#btn-new-point').click();
    await other.locator('#point-latitude').fill('45,1');
    await other.locator('#point-longitude').fill('5,4');
    await other.locator('#btn-point-ign').click();
    await other.locator('#point-ign-hint', { hasText: 'indisponible' }).waitFor({ timeout: 30000 });
    assert.equal(await other.locator('#point-ign-hint').textContent(),
      'Altitude IGN indisponible : service IGN injoignable, vérifiez la connexion Internet (connexion refusée). Saisissez-la à la main.');
    await other.close();
  } finally {
    await host.stop();
  }
});
