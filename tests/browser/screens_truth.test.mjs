// Screens that must not mislead, through the real back end: the points list stays still under the
// pointer on the first selection, a series whose dates are written year first claims no day/month
// order and offers no swap, and the settings search shows one clear button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorld, freshPage, createProject, createPoint, call, elitechExport, chooseFile, openImport, choosePoint, holdCall } from './screens_common.mjs';

await playwright();
let world;
let page;
const ids = {};

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
  await createProject(page, 'Combe de Darbounouse');
  for (const [k, name, lat] of [['a', 'Fond de combe', 45.07], ['b', 'Replat', 45.08], ['c', 'Crête', 45.09]]) {
    ids[k] = (await createPoint(page, { name, latitude: lat, longitude: 5.44, category: 'Cat3', size: 'Gr' })).id;
  }
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').nth(2).waitFor();
});
after(async () => { await world?.stop(); });

test('the first selection does not move the rows; a quick second click selects a second point', async () => {
  const rows = page.locator('#points-body .point-row');
  const boxes = async () => Promise.all([0, 1, 2].map((i) => rows.nth(i).boundingBox()));
  // The panel may still be settling (fonts, a transition above it): measure once two frames agree.
  let before = await boxes();
  for (let i = 0; i < 50; i++) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const now = await boxes();
    if (now.every((b, k) => b.y === before[k].y)) break;
    before = now;
  }
  const centre = (b) => [b.x + b.width / 2, b.y + b.height / 2];

  const first = await rows.nth(0).getAttribute('data-point-id');
  const second = await rows.nth(1).getAttribute('data-point-id');

  await page.mouse.click(...centre(before[0]));
  // No wait: where the second point was when the first click landed.
  await page.mouse.click(...centre(before[1]));
  await page.locator('#selection-count', { hasText: '2 points sélectionnés' }).waitFor();
  assert.deepEqual((await page.evaluate(() => NvsMap.getSelection())).sort(), [first, second].sort());
  assert.deepEqual((await boxes()).map((b) => b.y), before.map((b) => b.y));

  // Emptied and chosen again: the rows stay where they were.
  await page.locator('#btn-clear-selection').click();
  await page.locator('#selection-bar').waitFor({ state: 'hidden' });
  assert.deepEqual((await boxes()).map((b) => b.y), before.map((b) => b.y));
  await rows.nth(2).click();
  await page.locator('#selection-count', { hasText: '1 point sélectionné' }).waitFor();
  assert.deepEqual((await boxes()).map((b) => b.y), before.map((b) => b.y));
  await page.evaluate(() => NvsMap.clearSelection());
});

test('a series with year-first dates: neither "jj/mm" nor the swap, in the import report and on the sheet', async () => {
  // Through the import window, as a user brings a logger file in.
  await openImport(page);
  await choosePoint(page, 'Fond de combe');
  await chooseFile(page, 'EL20417.txt', elitechExport({ days: 3 }));
  await page.locator('#import-preview table').waitFor({ timeout: 20000 });
  const preview = await page.locator('#import-preview').textContent();
  assert.match(preview, /Ordre des datesISO \(AAAA-MM-JJ\), non ambigu/);
  assert.doesNotMatch(preview, /jj\/mm/);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: /mesures importées sur « Fond de combe »/ }).waitFor({ timeout: 20000 });
  const report = await page.locator('#import-report').textContent();
  assert.match(report, /Ordre des datesISO \(AAAA-MM-JJ\), non ambigu/);
  assert.doesNotMatch(report, /jj\/mm|Format de date à confirmer/);
  if (await page.locator('#dlg-import').isVisible()) await page.keyboard.press('Escape');

  // Beside it, a day-first series of the same point keeps its order and its swap.
  const r = await call(page, 'import_elitech', { payload: { point_id: ids.a, role: 'Backup', content: elitechExport({ serial: 'EL00042', start: '2024-06-13T00:00:00Z', days: 2, dayFirst: true }), file_name: 'jjmm.txt' } });
  assert.equal(r.outcome, 'imported');
  const series = await call(page, 'list_series', { point_id: ids.a });
  const iso = series.find((s) => s.role === 'Primary');
  const jjmm = series.find((s) => s.role === 'Backup');
  assert.deepEqual([iso.dates_unambiguous, jjmm.dates_unambiguous], [true, false]);

  await page.evaluate((id) => openDetail(id), ids.a);
  const card = (s) => page.locator(`#dlg-detail .serie[data-series-id="${s.id}"]`);
  await card(iso).waitFor();
  const isoText = await card(iso).locator('.serie-tete').textContent();
  assert.match(isoText, /Dates : non ambiguës/);
  assert.doesNotMatch(isoText, /jj\/mm|mm\/jj/);
  assert.equal(await card(iso).locator('button', { hasText: 'Inverser jour/mois' }).count(), 0);
  assert.equal(await card(iso).locator('button', { hasText: 'Recalibrer l\'horloge' }).count(), 1);
  assert.match(await card(jjmm).locator('.serie-tete').textContent(), /Dates : jj\/mm/);
  assert.equal(await card(jjmm).locator('button', { hasText: 'Inverser jour/mois' }).count(), 1);

  // The back end refuses the swap too, and moves nothing.
  const first = (await call(page, 'series_stats', { series_id: iso.id })).first_utc;
  await assert.rejects(call(page, 'resolve_series_date_order', { series_id: iso.id, swap: true }), /l'ordre jour\/mois n'y est pas en question/);
  assert.equal((await call(page, 'series_stats', { series_id: iso.id })).first_utc, first);
  await page.locator('#dlg-detail').evaluate((d) => d.close());
});

test('the settings search shows one clear button, ours', async () => {
  await page.locator('#btn-settings').click();
  await page.locator('#dlg-settings[open]').waitFor();
  const field = page.locator('#settings-search');
  await field.fill('groq');
  assert.equal(await page.locator('#settings-search-clear').isVisible(), true);
  // The field's own cancel button, in its user-agent shadow tree.
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
  const find = (n) => (n.attributes && n.attributes.includes('settings-search') && n.localName === 'input' ? n : (n.children || []).concat(n.shadowRoots || []).map(find).find(Boolean));
  const input = find(root);
  const cancel = (input.shadowRoots || []).flatMap(function all(n) { return [n, ...(n.children || []).flatMap(all)]; })
    .find((n) => (n.attributes || []).some((a) => a === '-webkit-search-cancel-button'));
  assert.ok(cancel, 'the field has its own cancel button');
  const { computedStyle } = await cdp.send('CSS.getComputedStyleForNode', { nodeId: cancel.nodeId }).catch(async () => {
    await cdp.send('CSS.enable');
    return cdp.send('CSS.getComputedStyleForNode', { nodeId: cancel.nodeId });
  });
  assert.equal(computedStyle.find((p) => p.name === 'display').value, 'none');
  await page.locator('#settings-search-clear').click();
  assert.equal(await field.inputValue(), '');
  assert.equal(await page.locator('#settings-search-clear').isVisible(), false);
  await cdp.detach();
});

test('a key pasted while the settings load stays in its field; one left unsaved goes at the next opening', async () => {
  const dlg = page.locator('#dlg-settings');
  if (await dlg.evaluate((d) => d.open)) {
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'hidden' });
  }
  const held = await holdCall(page, 'agent_settings');
  await page.locator('#btn-settings').click();
  await held.asked;
  const key = 'gsk_' + 'k'.repeat(52);
  // Its block may be folded: the key goes in as a paste would put it.
  await page.evaluate((k) => { el('setting-groq-key-input').value = k; }, key);
  held.release();
  await page.locator('#setting-user-name:not([disabled])').waitFor();
  assert.equal(await page.locator('#setting-groq-key-input').inputValue(), key);
  // Closed without saving: nothing was written, and the field is empty when the dialog opens again.
  await page.keyboard.press('Escape');
  await dlg.waitFor({ state: 'hidden' });
  assert.equal((await call(page, 'agent_settings', {})).key.configured, false);
  await page.locator('#btn-settings').click();
  await page.locator('#setting-user-name:not([disabled])').waitFor();
  assert.equal(await page.locator('#setting-groq-key-input').inputValue(), '');
});
