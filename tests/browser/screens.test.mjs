// Further cases of the data screens against the real back end: dropped files in turn, the manual entry,
// late cross-analysis answers, the monthly crossing profile, the point form rules and the map's groups.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { playwright, invokeCall } from './helpers.mjs';
import { startWorld, freshPage, createProject, createPoint, addElitechSeries, elitechExport, call, choosePoint } from './screens_common.mjs';

await playwright();
let world;
let page;
const ids = {};

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
  await createProject(page, 'Plateau d\'Ambel');
  const point = (name, latitude, longitude, category, size = null) =>
    createPoint(page, { name, latitude, longitude, altitude_m: 1100, category, size });
  ids.a = (await point('Doline nord', 44.93, 5.41, 'Cat3', 'Gr')).id;
  ids.b = (await point('Crête', 44.94, 5.43, 'Col')).id;
  for (const [id, serial, base] of [[ids.a, 'EL1', -3], [ids.b, 'EL2', 2]]) {
    await addElitechSeries(page, id, { serial, base, days: 60 });
  }
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').nth(1).waitFor();
});
after(async () => { await world?.stop(); });
afterEach(async () => {
  await page.evaluate(() => {
    saisieManuelleEnCours = false;
    for (const d of document.querySelectorAll('dialog[open]')) d.close();
    NvsCrossPlein.close();
  }).catch(() => {});
});

// Closes the import window and waits for its close event (the next dropped file may reopen it at once).
async function closeImport() {
  const before = await page.evaluate(() => {
    const d = el('dlg-import');
    if (!d.dataset.compteFermetures) {
      d.dataset.compteFermetures = '0';
      d.addEventListener('close', () => { d.dataset.compteFermetures = String(Number(d.dataset.compteFermetures) + 1); });
    }
    return Number(d.dataset.compteFermetures);
  });
  await page.locator('#dlg-import [data-close]').click();
  await page.waitForFunction((n) => Number(el('dlg-import').dataset.compteFermetures) > n, before);
}

test('three dropped files open one after another, each once the previous window closes', async () => {
  const files = {
    '/data/un.txt': elitechExport({ serial: 'D1', days: 3 }),
    '/data/deux.csv': 'date;heure;temp\n01/02/2024;06:00;1,5\n',
    '/data/trois.txt': elitechExport({ serial: 'D3', days: 2 }),
  };
  const asked = [];
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body && body.name === 'read_dropped_file') {
      asked.push(body.args.path);
      await route.fulfill({ status: 200, contentType: 'application/octet-stream', body: Buffer.from(files[body.args.path], 'utf8') });
      return;
    }
    await route.fallback();
  });
  try {
    await page.evaluate((paths) => gererDepot({ event: 'drag-drop', payload: { type: 'drop', paths } }), Object.keys(files));
    await page.locator('#toast', { hasText: '3 fichiers déposés : ils s\'ouvriront l\'un après l\'autre.' }).waitFor();
    await page.locator('#import-detection', { hasText: '« un.txt » : ' }).waitFor();
    assert.deepEqual(asked, ['/data/un.txt']);
    assert.match(await page.locator('#import-content').inputValue(), /Serial Number;D1/);
    await closeImport();
    await page.locator('#import-detection', { hasText: '« deux.csv » : ' }).waitFor();
    assert.equal(await page.locator('#dlg-import').getAttribute('data-onglet'), 'manual');
    await page.locator('#btn-import-preview').click();
    await page.locator('#import-preview', { hasText: 'Séparateur : ; · 3 colonne(s)' }).waitFor();
    await closeImport();
    await page.locator('#import-detection', { hasText: '« trois.txt » : ' }).waitFor();
    await closeImport();
    await page.waitForTimeout(300);
    assert.deepEqual(asked, Object.keys(files));
    assert.equal(await page.locator('#dlg-import').isVisible(), false);
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
});

test('widening the manual-entry range keeps the values typed; a missing day stops the import', async () => {
  await page.locator('#btn-import').click();
  await page.locator('#import-tabs [data-groupe="releve"]').click();
  assert.equal(await page.locator('#dlg-import').getAttribute('data-onglet'), 'entry');
  assert.equal(await page.locator('#btn-import-submit').textContent(), 'Enregistrer');
  assert.equal(await page.locator('#import-horloge').isVisible(), false);
  await page.locator('#entry-first').fill('2024-03-10');
  await page.locator('#entry-last').fill('2024-03-11');
  await page.locator('#entry-last').dispatchEvent('change');
  await page.locator('#entry-days input[data-date="2024-03-10"]').fill('-4.5');
  await page.locator('#entry-days input[data-date="2024-03-11"]').fill('-2');
  await page.locator('#entry-first').fill('2024-03-08');
  await page.locator('#entry-first').dispatchEvent('change');
  await page.locator('#entry-last').fill('2024-03-12');
  await page.locator('#entry-last').dispatchEvent('change');
  const values = await page.locator('#entry-days input').evaluateAll((l) => l.map((i) => [i.dataset.date, i.value]));
  assert.deepEqual(values, [['2024-03-08', ''], ['2024-03-09', ''], ['2024-03-10', '-4.5'], ['2024-03-11', '-2'], ['2024-03-12', '']]);
  assert.match(await page.locator('#entry-hint').textContent(), /^5 valeur\(s\) à saisir/);
  await page.locator('#entry-first').fill('2024-03-13');
  await page.locator('#entry-first').dispatchEvent('change');
  assert.equal(await page.locator('#entry-hint').textContent(), 'Le dernier jour est antérieur au premier : inversez les deux dates.');
  await page.locator('#entry-first').fill('2024-03-10');
  await page.locator('#entry-first').dispatchEvent('change');
  await page.locator('#entry-days input[data-date="2024-03-12"]').waitFor();
  await choosePoint(page, 'Crête');
  await page.locator('#btn-import-submit').click();
  await page.locator('#import-error', { hasText: 'n\'a pas de valeur' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.date), '2024-03-12');
  await page.locator('#entry-days input[data-date="2024-03-12"]').fill('0.5');
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '3 mesures importées sur « Crête ».' }).waitFor();
  const series = await call(page, 'list_series', { point_id: ids.b });
  assert.equal(series[0].source_type, 'ManualEntry');
  assert.equal(series[0].measurement_count, 3);
});

test('a slower answer for an older selection does not overwrite the newer one', async () => {
  let first = true;
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body && body.name === 'cross_analysis' && first) {
      first = false;
      const response = await route.fetch();
      await new Promise((r) => setTimeout(r, 1500));
      await route.fulfill({ response });
      return;
    }
    await route.fallback();
  });
  try {
    await page.locator('#points-body .point-row', { hasText: 'Doline nord' }).click();
    await page.waitForTimeout(400);
    await page.locator('#points-body .point-row', { hasText: 'Crête' }).click();
    await page.locator('#cross-body .cross-table tbody tr').nth(1).waitFor();
    await page.waitForTimeout(1700);
    assert.equal(await page.locator('#cross-body .cross-titre').textContent(), '2 points');
    assert.deepEqual(await page.locator('#cross-body .cross-nom').allTextContents(), ['Doline nord', 'Crête']);
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
});

test('five quick selection changes send one cross analysis', async () => {
  const sent = [];
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body && body.name === 'cross_analysis') sent.push(body.args.point_ids);
    await route.fallback();
  });
  try {
    await page.evaluate(([a, b]) => { for (const id of [a, b, a, b, a]) NvsMap.toggleSelection(id); }, [ids.a, ids.b]);
    await page.waitForTimeout(600);
    assert.deepEqual(sent, [[ids.b]]);
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
});

test('editing a threshold switches the monthly crossing to "Personnalisé" and reloads it', async () => {
  const sent = [];
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body && body.name === 'cross_monthly') sent.push(body.args);
    await route.fallback();
  });
  try {
    await page.locator('#btn-cross-plein').click();
    await page.locator('#cp-table table').waitFor();
    assert.equal(await page.locator('#cp-profil').inputValue(), 'defaut');
    await page.locator('#cp-chaud').fill('12');
    assert.equal(await page.locator('#cp-profil').inputValue(), 'perso');
    await page.waitForTimeout(500);
    assert.deepEqual(sent.at(-1).seuils, { chaud_c: 12, gel_c: 0 });
    await page.locator('#cp-gel').fill('-2');
    await page.locator('#cp-chaud').fill('');
    await page.waitForTimeout(500);
    assert.deepEqual(sent.at(-1).seuils, { chaud_c: 25, gel_c: -2 });
    await page.locator('#cp-profil').selectOption('defaut');
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#cp-chaud').inputValue(), '25');
    assert.deepEqual(sent.at(-1).seuils, { chaud_c: 25, gel_c: 0 });
    await page.keyboard.press('Escape');
    await page.locator('#cross-plein').waitFor({ state: 'hidden' });
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
});

test('the point form follows the category rules and enables the IGN button only for a usable position', async () => {
  await page.locator('#btn-new-point').click();
  await page.locator('#dlg-point[open]').waitFor();
  const cases = [
    ['Cat1', true, ['— aucune —'], 'Un point Cat1 ne porte jamais de taille.'],
    ['Col', true, ['— aucune —'], 'Un point Col ne porte jamais de taille.'],
    ['Versants', true, ['— aucune —'], 'Un point Versants ne porte jamais de taille.'],
    ['Cat3', false, ['Gr (gros)', 'Pt (petit)'], 'Obligatoire pour cette catégorie.'],
  ];
  for (const [category, disabled, options, hint] of cases) {
    await page.locator('#point-category').selectOption(category);
    assert.equal(await page.locator('#point-size').isDisabled(), disabled, category);
    assert.deepEqual(await page.locator('#point-size option').allTextContents(), options, category);
    assert.equal(await page.locator('#point-size-hint').textContent(), hint, category);
  }
  for (const [lat, lon, enabled] of [['95', '5.4', false], ['45.1', '', false], ['45.1', '5.4', true], ['-90', '-180', true]]) {
    await page.locator('#point-latitude').fill(lat);
    await page.locator('#point-longitude').fill(lon);
    assert.equal(await page.locator('#btn-point-ign').isEnabled(), enabled, lat + ',' + lon);
  }
  // Closing after a change asks first; the host's question box answers yes.
  await page.locator('#dlg-point [data-close]').click();
  await page.locator('#dlg-point').waitFor({ state: 'hidden' });
});

test('Ctrl+Z typed in the imports search field edits the field and undoes nothing', async () => {
  await page.locator('#btn-imports').click();
  await page.locator('#imports-count', { hasText: '3 import(s)' }).waitFor();
  await page.locator('#imports-search').fill('crête');
  await page.locator('#imports-count', { hasText: '2 import(s)' }).waitFor();
  await page.evaluate(() => { el('toast').hidden = true; });
  await page.locator('#imports-search').press('Control+z');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#toast').isVisible(), false);
  assert.equal((await call(page, 'list_series', { point_id: ids.b })).length, 2);
  await page.locator('#dlg-imports [data-close]').click();
});

test('above 500 points the map groups them below zoom 13; unusable positions are counted', async () => {
  const counts = await page.evaluate(() => {
    const pts = [];
    for (let i = 0; i < 501; i++) {
      pts.push({ id: 'g' + i, name: 'P' + i, category: 'Cat2', size: null, latitude: 45 + (i % 25) * 0.004, longitude: 5.4 + Math.floor(i / 25) * 0.004 });
    }
    pts.push({ id: 'zero', name: 'Nulle part', category: 'Cat1', size: null, latitude: 0, longitude: 0 });
    NvsMap.setPoints(pts);
    const c = NvsMap.carte;
    const measure = (z) => {
      c.setView([45.05, 5.44], z, { animate: false });
      return [document.querySelectorAll('#map .nvs-groupe').length, document.querySelectorAll('#map path.nvs-cible').length];
    };
    const r = { z12: measure(12), z13: measure(13), note: document.querySelector('#map .carte-note').textContent };
    return r;
  });
  assert.ok(counts.z12[0] > 0, 'groups at zoom 12');
  assert.ok(counts.z12[1] < 501);
  assert.deepEqual(counts.z13, [0, 501]);
  assert.equal(counts.note, '1 point(s) sans position exploitable — visibles dans la liste uniquement.');
  await page.evaluate(() => loadPoints());
});

test('the measurement table pages by 100, newest first, and refuses a temperature that is not a number', async () => {
  await page.locator('#points-body .point-row', { hasText: 'Doline nord' }).locator('button', { hasText: 'Détail' }).click();
  await page.locator('#dlg-detail button', { hasText: 'Voir et corriger les données' }).click();
  await page.locator('#dlg-detail .serie-pager').waitFor();
  assert.match(await page.locator('#dlg-detail .serie-donnees').textContent(), /Aucun trou notable dans la série\./);
  assert.equal(await page.locator('#dlg-detail .serie-pager .hint').textContent(), 'Page 1 / 15 · plus récentes d\'abord');
  assert.equal(await page.locator('#dlg-detail button', { hasText: '← Plus récentes' }).isDisabled(), true);
  assert.equal(await page.locator('#dlg-detail .table-mesures tbody tr').count(), 100);
  const sent = [];
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body && body.name === 'set_measurement_temperature') sent.push(body.args);
    await route.fallback();
  });
  try {
    const field = page.locator('#dlg-detail .champ-temp').first();
    const before = await field.inputValue();
    await field.fill('abc');
    await field.press('Tab');
    assert.equal(await field.inputValue(), before);
    await field.fill('12,5');
    await field.press('Tab');
    await page.locator('#toast', { hasText: 'Valeur corrigée. Ctrl+Z pour annuler.' }).waitFor();
    assert.equal(sent.length, 1);
    assert.equal(sent[0].celsius, 12.5);
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
  for (let i = 0; i < 14; i++) await page.locator('#dlg-detail button', { hasText: 'Plus anciennes →' }).click();
  await page.locator('#dlg-detail .serie-pager .hint', { hasText: 'Page 15 / 15' }).waitFor();
  assert.equal(await page.locator('#dlg-detail .table-mesures tbody tr').count(), 40);
  assert.equal(await page.locator('#dlg-detail button', { hasText: 'Plus anciennes →' }).isDisabled(), true);
});

test('deleting a selected point drops it from the selection; Ctrl+Z brings it back', async () => {
  await page.evaluate(() => NvsMap.clearSelection());
  await page.locator('#points-body .point-row', { hasText: 'Crête' }).click();
  await page.locator('#selection-count', { hasText: '1 point sélectionné' }).waitFor();
  await page.locator('#points-body .point-row', { hasText: 'Crête' }).locator('button', { hasText: 'Supprimer' }).click();
  assert.equal(await page.locator('#delete-point-text').textContent(),
    'Voulez-vous supprimer « Crête » ? Ses 2 série(s) de mesures seront aussi supprimée(s).');
  await page.locator('#btn-delete-point-confirm').click();
  await page.locator('#toast', { hasText: 'Point « Crête » supprimé. Ctrl+Z pour annuler.' }).waitFor();
  assert.deepEqual(await page.evaluate(() => NvsMap.getSelection()), []);
  assert.equal(await page.locator('#selection-bar').isVisible(), false);
  await page.keyboard.press('Control+z');
  await page.locator('#toast', { hasText: /^Annulé : / }).waitFor();
  await page.locator('#points-body .point-row', { hasText: 'Crête' }).waitFor();
  assert.equal((await call(page, 'list_series', { point_id: ids.b })).length, 2);
});
