// The main road of a new user, against the real back end: project, point from the map, Elitech import,
// statistics and corrections, a duplicate import, cross analysis, monthly crossing and a CSV export.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import {
  startWorld, freshPage, createProject, available, elitechExport, shot, chooseFile, openImport, choosePoint, captureSave, call,
} from './screens_common.mjs';

await playwright();
let world;
let page;

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
});
after(async () => { await world?.stop(); });

const fileA = elitechExport({ serial: 'EL20417', base: -4, swing: 10, seed: 7 });
const fileB = elitechExport({ serial: 'EL20533', base: 1, swing: 6, seed: 11 });

async function addPointFromMap(name, lat, lon, category) {
  // Right click on the map at the wanted place: the map menu offers to create a point there.
  const map = page.locator('#map');
  await page.evaluate(([la, lo]) => NvsMap.carte.setView([la, lo], 13, { animate: false }), [lat, lon]);
  const box = await map.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
  await page.locator('.carte-menu-item', { hasText: 'Créer un point ici' }).click();
  await page.locator('#dlg-point[open]').waitFor();
  assert.equal(Number(await page.locator('#point-latitude').inputValue()).toFixed(3), lat.toFixed(3));
  await page.locator('#point-name').fill(name);
  await page.locator('#point-category').selectOption(category);
  await page.locator('#btn-point-ign').click();
  await page.locator('#point-ign-hint', { hasText: 'Altitude IGN : 1234 m' }).waitFor();
  assert.equal(await page.locator('#point-altitude').inputValue(), '1234');
  await page.locator('#form-point button[type=submit]').click();
  await page.locator('#toast', { hasText: `Point « ${name} » ajouté.` }).waitFor();
}

async function importInto(pointName, name, text) {
  await openImport(page);
  await choosePoint(page, pointName);
  await chooseFile(page, name, text);
  await page.locator('#import-detection', { hasText: `« ${name} » : ` }).waitFor();
  await page.locator('#import-preview table').waitFor();
}

test('a new user goes from an empty project to compared, exported measurements', async (t) => {
  await createProject(page, 'Combe de Malaval', 'create');
  // The welcome screen's "Ajouter un point" opens the form; the map's menu is the other way in.
  await page.locator('#dlg-point[open]').waitFor();
  await page.locator('#dlg-point [data-close]').click();
  await page.locator('#points-empty').waitFor({ state: 'visible' });

  await t.test('points are created from the map with their IGN altitude', async () => {
    await addPointFromMap('Fond de combe', 45.0712, 5.4431, 'Cat3');
    await page.locator('#point-size').isEnabled();
    await addPointFromMap('Versant sud', 45.0768, 5.4562, 'Versants');
    await page.locator('#points-body .point-row').nth(1).waitFor();
    const names = await page.locator('#points-body .point-nom').allTextContents();
    assert.deepEqual(names.sort(), ['Fond de combe', 'Versant sud']);
    const meta = await page.locator('#points-body .point-row', { hasText: 'Fond de combe' }).locator('.point-meta').textContent();
    assert.match(meta, /^1\u202f?234 m · 0 série\(s\) · 45\.07\d\d, 5\.44\d\d$/);
    assert.equal(await page.locator('#map path.nvs-cible').count(), 2);
  });

  await t.test('an Elitech export is previewed, imported and reported', async () => {
    await importInto('Fond de combe', 'RC5_EL20417.txt', fileA);
    const preview = await page.locator('#import-preview').textContent();
    assert.match(preview, /Mesures lisibles5\u202f?760/);
    assert.match(preview, /N° de série luEL20417/);
    assert.match(await page.locator('#import-detection').textContent(), /« RC5_EL20417\.txt » : .+\./);
    await page.locator('#import-zone').selectOption('3600');
    await page.locator('#import-drift').fill('30');
    assert.match(await page.locator('#import-clock-hint').textContent(), /^Décalage appliqué : -3630 s \(fuseau UTC\+1 → UTC, dérive 30 s\)\./);
    await page.locator('#import-zone').selectOption('0');
    await page.locator('#import-drift').fill('0');
    await page.locator('#btn-import-submit').click();
    await page.locator('#toast', { hasText: /^5\u202f?760 mesures importées sur « Fond de combe »\.$/ }).waitFor();
    await page.locator('#dlg-import').waitFor({ state: 'hidden' });
    const meta = await page.locator('#points-body .point-row', { hasText: 'Fond de combe' }).locator('.point-meta').textContent();
    assert.match(meta, / 1 série\(s\) /);
  });

  await t.test('the same file again asks about the duplicate; refusing adds nothing, confirming adds a twin', async () => {
    await importInto('Fond de combe', 'RC5_EL20417.txt', fileA);
    await page.locator('#btn-import-submit').click();
    await page.locator('#dlg-duplicate[open]').waitFor();
    assert.match(await page.locator('#duplicate-text').textContent(), /^Ce contenu semble déjà avoir été importé le /);
    assert.match(await page.locator('#duplicate-body').textContent(), /Mesures5\u202f?760 déjà en base · 5\u202f?760 dans le lot présenté/);
    await page.keyboard.press('Escape');
    await page.locator('#import-error', { hasText: 'Import annulé : ce contenu est déjà enregistré sur ce point. Rien n\'a été ajouté.' }).waitFor();
    const pointId = await page.locator('#points-body .point-row', { hasText: 'Fond de combe' }).getAttribute('data-point-id');
    assert.equal((await call(page, 'list_series', { point_id: pointId })).length, 1);
    await page.locator('#btn-import-submit').click();
    await page.locator('#btn-duplicate-force').click();
    await page.locator('#import-report').waitFor({ state: 'visible' });
    const report = await page.locator('#import-report').textContent();
    assert.match(report, /Série créée malgré un contenu déjà présent/);
    assert.match(report, /Mesures ajoutées5\u202f?760/);
    assert.match(report, /N° de sérieEL20417/);
    await page.locator('#dlg-duplicate').waitFor({ state: 'hidden' });
    await page.waitForTimeout(400);
    await shot(page, 'import-report');
    assert.equal((await call(page, 'list_series', { point_id: pointId })).length, 2);
    await page.locator('#dlg-import [data-close]').click();
    // The twin goes again: the imports window lists both and deletes one.
    await page.locator('#btn-imports').click();
    await page.locator('#imports-count', { hasText: '2 import(s)' }).waitFor();
    await page.locator('#imports-search').fill('el20417');
    await page.locator('#imports-count', { hasText: '2 import(s)' }).waitFor();
    await page.locator('#imports-search').fill('rien de tel');
    await page.locator('#imports-count', { hasText: '0 import(s)' }).waitFor();
    await page.locator('#imports-search').fill('');
    await page.locator('#imports-body button', { hasText: 'Supprimer' }).first().click();
    await page.locator('#imports-count', { hasText: '1 import(s)' }).waitFor();
    await page.locator('#dlg-imports [data-close]').click();
  });

  await importInto('Versant sud', 'RC5_EL20533.txt', fileB);
  await page.locator('#btn-import-submit').click();
  await page.locator('#dlg-import').waitFor({ state: 'hidden' });

  const hasSeriesCommands = await available(page, 'series_stats', { series_id: 'aucune' });
  await t.test('the detail sheet shows the statistics; a corrected value is undone with Ctrl+Z',
    { skip: !hasSeriesCommands && 'series_stats, series_measurements_page and set_measurement_temperature are not in this build yet' }, async () => {
      await page.locator('#points-body .point-row', { hasText: 'Fond de combe' }).locator('button', { hasText: 'Détail' }).click();
      await page.locator('#dlg-detail[open] .stats-grille').waitFor();
      assert.match(await page.locator('#detail-title').textContent(), /^Fond de combe — Cat3/);
      assert.match(await page.locator('#dlg-detail .stats-grille').textContent(), /Mesures5\u202f?760/);
      await page.locator('#dlg-detail button', { hasText: 'Voir et corriger les données' }).click();
      const field = page.locator('#dlg-detail .champ-temp').first();
      await field.waitFor();
      const before = await field.inputValue();
      await field.fill('12,5');
      await field.press('Tab');
      await page.locator('#toast', { hasText: 'Valeur corrigée. Ctrl+Z pour annuler.' }).waitFor();
      await page.locator('#dlg-detail [data-close]').click();
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await page.keyboard.press('Control+z');
      await page.locator('#toast', { hasText: /^Annulé : / }).waitFor();
      await page.locator('#points-body .point-row', { hasText: 'Fond de combe' }).locator('button', { hasText: 'Détail' }).click();
      // The sheet keeps the series' table open from the last visit.
      await page.locator('#dlg-detail button', { hasText: 'Masquer les données' }).waitFor();
      await page.locator('#dlg-detail .champ-temp').first().waitFor();
      assert.equal(await page.locator('#dlg-detail .champ-temp').first().inputValue(), before);
      await page.locator('#dlg-detail [data-close]').click();
    });

  await t.test('two selected points are compared with their curves', async () => {
    await page.locator('#points-body .point-row', { hasText: 'Fond de combe' }).click();
    await page.locator('#points-body .point-row', { hasText: 'Versant sud' }).click();
    await page.locator('#cross-body .cross-titre', { hasText: '2 points' }).waitFor();
    await page.locator('#cross-body .cross-table tbody tr').nth(1).waitFor();
    const line = await page.locator('#cross-body .cross-fenetre').textContent();
    assert.match(line, /^27\/12\/2024 → 26\/01\/2025 UTC · moyennes quotidiennes$/);
    const rows = await page.locator('#cross-body .cross-table tbody tr .cross-nom').allTextContents();
    assert.deepEqual(rows, ['Fond de combe', 'Versant sud']);
    const curves = await page.evaluate(() => Chart.getChart('cross-chart').data.datasets.map((d) => [d.label, d.borderColor, d.data.length]));
    assert.deepEqual(curves.map((c) => c.slice(0, 2)), [['Fond de combe', '#0072b2'], ['Versant sud', '#d55e00']]);
    assert.ok(curves.every((c) => c[2] >= 29));
    await page.locator('#cross-window').selectOption('all');
    await page.locator('#cross-body .cross-fenetre', { hasText: '01/06/2024 → 26/01/2025 UTC' }).waitFor();
    await page.waitForTimeout(300);
    await shot(page, 'map-and-cross-analysis');
    await page.locator('#block-cross').screenshot({ path: (await import('node:path')).join((await import('./screens_common.mjs')).shotsDir, 'cross-analysis.png') });
  });

  await t.test('the monthly crossing opens in full screen on the selection', async () => {
    await page.locator('#btn-cross-plein').click();
    await page.locator('#cross-plein').waitFor({ state: 'visible' });
    await page.locator('#cp-compte', { hasText: '2 stations cochées' }).waitFor();
    await page.locator('#cp-table table').waitFor();
    assert.equal(await page.locator('#cp-profil').inputValue(), 'defaut');
    const table = await page.locator('#cp-table').textContent();
    assert.match(table, /Fond de combe/);
    assert.match(table, /Jours ≤ gel/);
    const datasets = await page.evaluate(() => Chart.getChart('cp-chart').data.datasets.length);
    assert.equal(datasets, 6);
    await page.waitForTimeout(200);
    await shot(page, 'monthly-crossing');
    await page.keyboard.press('Escape');
    await page.locator('#cross-plein').waitFor({ state: 'hidden' });
  });

  await t.test('the selection is exported as CSV', async () => {
    const sent = await captureSave(page, '/tmp/export-malaval.csv');
    await page.locator('#stations-next').click();
    await page.locator('#export-page', { hasText: '2 points sélectionnés sur la carte.' }).waitFor();
    assert.match(await page.locator('#export-page').textContent(), /Période : Tout l'historique disponible/);
    await page.locator('#export-page button', { hasText: 'Exporter en CSV' }).click();
    await page.locator('#export-message', { hasText: 'Export enregistré : /tmp/export-malaval.csv' }).waitFor();
    const args = sent();
    assert.match(args.suggested_name, /\.csv$/);
    const lines = args.content.split(/\r?\n/).filter(Boolean);
    assert.ok(lines.length > 2 * 5760, 'one line per measurement of both points');
    await page.unroute('**/__nvs/invoke');
    await page.locator('#stations-prev').click();
  });

  await t.test('the map shows the points, selected ones ringed in their curve colour', async () => {
    const rings = await page.evaluate(() => Array.from(document.querySelectorAll('#map path.leaflet-interactive, #map path'))
      .map((p) => p.getAttribute('stroke')).filter((s) => s && s !== '#ffffff'));
    assert.ok(rings.includes('#0072b2') && rings.includes('#d55e00'));
    await page.locator('#map .carte-couche').click();
    assert.equal(await page.locator('#map .carte-attribution').textContent(), '© IGN / Géoplateforme — SCAN25® TOP25');
    assert.equal(await page.locator('#map .carte-couche').textContent(), 'Photo aérienne');
    // Without an access key the TOP25 tiles fail: the map says so and the aerial layer comes back.
    await page.locator('#map .carte-bandeau-alerte', { hasText: 'Fond TOP25 indisponible — la clé d\'accès IGN a peut-être expiré.' }).waitFor();
    await page.locator('#map .carte-couche').click();
    assert.equal(await page.locator('#map .carte-bandeau-alerte').isVisible(), false);
    await page.evaluate(() => NvsMap.carte.fitBounds(state.points.map((p) => [p.latitude, p.longitude]), { padding: [90, 90], animate: false }));
    await page.waitForFunction(() => document.querySelectorAll('#map .nvs-tuiles img.leaflet-tile-loaded').length >= 6);
    await page.waitForTimeout(500);
    await page.locator('#map').screenshot({ path: (await import('node:path')).join((await import('./screens_common.mjs')).shotsDir, 'map-with-points.png') });
    // The README's picture of the workspace, written into docs/ when asked.
    if (process.env.NVS_README_SCREENSHOT === '1') {
      await page.locator('#toast').waitFor({ state: 'hidden' });
      await page.screenshot({ path: (await import('node:path')).join(process.env.NVS_SOURCE_DIR, 'docs', 'espace-de-travail.png') });
    }
  });
});
