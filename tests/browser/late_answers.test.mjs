// What a user did stays right when an answer comes late or an edit is made elsewhere, against the
// real back end: a slow altitude answer after its form was left, the cross analysis after a
// correction in the detail sheet, the import window reopened while an import runs.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import {
  startWorld, freshPage, createProject, createPoint, addElitechSeries, elitechExport, call, chooseFile, openImport, choosePoint,
  holdCall as holdPageCall,
} from './screens_common.mjs';

await playwright();
let world;
let page;
const ids = {};

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
  await createProject(page, 'Combe Noire');
  const point = (name, latitude, longitude) =>
    createPoint(page, { name, latitude, longitude, altitude_m: 1200, category: 'Cat2', size: null });
  ids.a = (await point('Doline est', 44.81, 5.52)).id;
  ids.b = (await point('Replat', 44.82, 5.53)).id;
  await addElitechSeries(page, ids.a, { serial: 'EL7', days: 20 });
  await addElitechSeries(page, ids.b, { serial: 'EL8', days: 20, base: 1, seed: 5 });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').nth(1).waitFor();
});
after(async () => { await world?.stop(); });
const holds = [];
afterEach(async () => {
  for (const hold of holds.splice(0)) hold.release(undefined);
  await page.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
  await page.evaluate(() => {
    for (const d of Array.from(document.querySelectorAll('dialog[open]')).reverse()) d.close();
    NvsMap.clearSelection();
    el('toast').hidden = true;
  }).catch(() => {});
});

// Holds the page's first call named `name` (see holdPageCall), released after each test at the latest.
async function holdCall(name) {
  const hold = await holdPageCall(page, name);
  holds.push(hold);
  return hold;
}

// Lets the page take in an answer that has reached it.
async function settle(request) {
  await request.response();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

test('a late altitude answer is written only into the form that asked, still open', async () => {
  const slow = await holdCall('ign_altitude');
  // A new point where the map's « Créer un point ici » puts it; its altitude asked, then the form left.
  await page.evaluate(() => openPointDialog('create', { latitude: 45.1, longitude: 5.4 }));
  await page.locator('#btn-point-ign').click();
  const request = await slow.asked;
  await page.locator('#dlg-point button[data-close]').click();
  await page.locator('#dlg-point').waitFor({ state: 'hidden' });

  // Another point's form is open when the answer comes.
  await page.locator('#points-body .point-row', { hasText: 'Replat' }).locator('button', { hasText: 'Modifier' }).click();
  await page.locator('#dlg-point[open]').waitFor();
  assert.equal(await page.locator('#point-name').inputValue(), 'Replat');
  slow.release(2222);
  await settle(request);
  assert.equal(await page.locator('#point-altitude').inputValue(), '1200');
  assert.equal(await page.locator('#point-ign-hint').textContent(), '');

  // This form's own question gets its own answer, and that is what is saved.
  await page.locator('#btn-point-ign').click();
  await page.locator('#point-ign-hint', { hasText: 'Altitude IGN : 1234 m' }).waitFor();
  await page.locator('#form-point button[type=submit]').click();
  await page.locator('#dlg-point').waitFor({ state: 'hidden' });
  const points = await call(page, 'list_points', { project_id: await page.evaluate(() => state.project.id) });
  const altitudes = Object.fromEntries(points.map((p) => [p.name, p.altitude_m]));
  assert.deepEqual(altitudes, { 'Doline est': 1200, Replat: 1234 });
});

test('the cross analysis of the selected points follows a correction made in the detail sheet and its undo', async () => {
  for (const name of ['Doline est', 'Replat']) await page.locator('#points-body .point-row', { hasText: name }).locator('.point-nom').click();
  const minimum = page.locator('.cross-table tbody tr', { hasText: 'Doline est' }).locator('td.num').first();
  await page.locator('.cross-table tbody tr').nth(1).waitFor();
  const before = await minimum.textContent();
  assert.notEqual(before, '−45,0');

  await page.locator('#points-body .point-row', { hasText: 'Doline est' }).locator('button', { hasText: 'Détail' }).click();
  await page.locator('#dlg-detail button', { hasText: 'Voir et corriger les données' }).click();
  const field = page.locator('#dlg-detail .champ-temp').first();
  await field.waitFor();
  await field.fill('-45');
  await field.press('Tab');
  await page.locator('#toast', { hasText: 'Valeur corrigée. Ctrl+Z pour annuler.' }).waitFor();
  await page.locator('.cross-table tbody tr', { hasText: 'Doline est' }).locator('td.num', { hasText: '−45,0' }).waitFor();

  await page.locator('#dlg-detail h2').first().click();
  await page.keyboard.press('Control+z');
  await page.locator('#toast', { hasText: 'Annulé : correction d\'une valeur.' }).waitFor();
  await page.waitForFunction((text) => {
    const row = Array.from(document.querySelectorAll('.cross-table tbody tr')).find((r) => r.textContent.includes('Doline est'));
    return row && row.querySelector('td.num').textContent === text;
  }, before);
});

test('an import window reopened during an import shows it, then is freed when it ends', async () => {
  const seriesBefore = (await call(page, 'list_series', { point_id: ids.a })).length;
  const slow = await holdCall('import_elitech');
  await openImport(page, 'auto');
  await choosePoint(page, 'Doline est');
  await chooseFile(page, 'EL31.txt', elitechExport({ serial: 'EL31', days: 15, seed: 9 }));
  await page.locator('#import-preview').waitFor();
  await page.locator('#btn-import-submit').click();
  await slow.asked;
  await page.locator('#import-progress', { hasText: 'Import en cours' }).waitFor();
  assert.match(await page.locator('#import-progress').textContent(), /fenêtre « Importer des données »/);

  // Closed, then opened again for a second file while the first import runs.
  await page.locator('#dlg-import button[data-close]').click();
  await page.locator('#dlg-import').waitFor({ state: 'hidden' });
  await page.locator('#import-fond-label', { hasText: 'EL31.txt → Doline est' }).waitFor();
  await openImport(page, 'auto');
  await page.locator('#import-en-cours', { hasText: 'Import précédent en cours (EL31.txt → Doline est)…' }).waitFor();
  assert.equal(await page.locator('#btn-import-submit').isDisabled(), true);

  slow.release(undefined);
  await page.locator('#toast', { hasText: 'Import terminé' }).waitFor();
  await page.locator('#import-en-cours').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#btn-import-submit').isDisabled(), false);
  assert.equal(await page.locator('#btn-import-submit').textContent(), 'Importer');
  assert.equal((await call(page, 'list_series', { point_id: ids.a })).length, seriesBefore + 1);

  // The freed window imports the second file.
  await choosePoint(page, 'Doline est');
  await chooseFile(page, 'EL32.txt', elitechExport({ serial: 'EL32', days: 15, seed: 11 }));
  await page.locator('#import-preview').waitFor();
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: 'mesures importées sur « Doline est »' }).waitFor();
  assert.equal((await call(page, 'list_series', { point_id: ids.a })).length, seriesBefore + 2);
});
