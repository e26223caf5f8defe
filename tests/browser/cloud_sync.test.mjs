// The cloud block through the page against the real back end and the fake cloud service: a first
// registration with its initial sync, a manual sync feeding the progress window, the log-out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, call, shot } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;

before(async () => {
  world = await startWorldWithFake((url) => ({ NVS_SERVER_ORIGIN: url }));
  fake = world.fake;
  page = await freshPage(world);
  await createProject(page, 'Chartreuse');
  await createPoint(page, { name: 'Col de test', latitude: 45.3, longitude: 5.8, altitude_m: 1180, category: 'Col' });
  await page.evaluate(() => {
    window.__cloudEvents = [];
    ecouter('cloud-progress', (e) => window.__cloudEvents.push(e.payload));
    ecouter('cloud-progress-end', (e) => window.__cloudEvents.push({ end: true, payload: e.payload }));
  });
  await page.click('#btn-settings');
  await page.locator('#dlg-settings[open]').waitFor();
  await page.evaluate(async () => {
    await loadCloudStatus();
    renderCloudStatus();
    el('section-cloud').closest('details').open = true;
  });
});
after(async () => { await world?.stop(); });

test('the page refuses a bad identifier, then registers and sends the project', async () => {
  await page.locator('#cloud-logged-out').waitFor({ state: 'visible' });
  await page.fill('#cloud-account', 'Éloïse');
  await page.fill('#cloud-password', 'motdepasse');
  await page.click('#btn-cloud-register');
  await page.locator('#cloud-error', { hasText: "L'identifiant doit comporter 3 à 32 lettres minuscules (a-z uniquement)." }).waitFor();
  assert.equal((await fake.requests('cloud')).length, 0);

  await page.fill('#cloud-account', '  Camille ');
  await page.fill('#cloud-invite', 'essai-2026-niva');
  await page.click('#btn-cloud-register');
  await page.locator('#toast', { hasText: 'Données synchronisées dans le Cloud : 2 envoyé(s).' }).waitFor({ timeout: 60000 });
  await page.locator('#cloud-logged-in').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#cloud-display-account').textContent(), 'camille');
  assert.match(await page.locator('#cloud-sync-status').textContent(), /^Dernière synchronisation : \d{2}\/\d{2}\/\d{4} à \d{2}:\d{2}\.$/);
  const register = (await fake.requests('cloud')).find((r) => r.path.endsWith('/cloud/register'));
  assert.equal(JSON.parse(register.body).invite, 'ESSAI-2026-NIVA');
  const puts = (await fake.requests('cloud')).filter((r) => r.method === 'PUT').map((r) => r.path.split('/').pop().split(':')[0]);
  assert.deepEqual(puts.sort(), ['point', 'project']);
  await page.locator('#cloud-projects select').first().waitFor();
  assert.equal(await page.locator('#cloud-projects select').first().inputValue(), 'auto');
  await page.locator('#section-cloud').scrollIntoViewIfNeeded();
  await shot(page, 'cloud-connecte');
});

test('a manual sync shows its progress and closes the window at the end', async () => {
  await page.evaluate(() => { window.__cloudEvents = []; });
  await page.click('#btn-cloud-sync');
  await page.locator('#toast', { hasText: 'Synchronisation terminée : 0 envoyé(s), 0 reçu(s).' }).waitFor({ timeout: 60000 });
  const events = await page.evaluate(() => window.__cloudEvents);
  assert.deepEqual(events, [
    { phase: 'verification', projet: 'Chartreuse', label: 'Station « Col de test »', done: 1, total: 1 },
    { end: true, payload: null },
  ]);
  assert.equal(await page.locator('#cloud-progress-phase').textContent(), 'Vérification');
  assert.equal(await page.locator('#cloud-progress-count').textContent(), '1/1');
  assert.equal(await page.evaluate(() => el('cloud-progress-bar').style.width), '100%');
  assert.equal(await page.evaluate(() => el('cloud-progress').matches(':popover-open')), false);
  assert.equal(await page.locator('#btn-cloud-sync').isDisabled(), false);

  // An unknown total gives the sliding bar and no count.
  await page.evaluate(() => {
    barreCloud('cloud-progress', 0, 0);
  });
  assert.equal(await page.evaluate(() => el('cloud-progress-bar').classList.contains('indetermine')), true);
  assert.equal(await page.locator('#cloud-progress-count').textContent(), '');
});

test('a project left out by choice is no longer sent', async () => {
  const choice = page.locator('#cloud-projects select').first();
  await choice.selectOption('off');
  await page.waitForFunction(async () => (await window.__NVS__.core.invoke('cloud_project_prefs'))[0].excluded === true);
  await choice.selectOption('auto');
  assert.equal((await call(page, 'cloud_project_prefs'))[0].excluded, true, 'Automatique sends nothing');
  const out = await call(page, 'cloud_sync');
  assert.equal(out.details[0], 'Projet « Chartreuse » non synchronisé (0 mesures)');
});

test('logging out comes back to the form and keeps the identifier', async () => {
  await page.click('#btn-cloud-logout');
  await page.locator('#toast', { hasText: 'Déconnecté du Projet Cloud.' }).waitFor();
  await page.locator('#cloud-logged-out').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#cloud-account').inputValue(), '  Camille ');
  assert.equal(await page.locator('#cloud-password').inputValue(), '');
  assert.ok((await fake.requests('cloud')).some((r) => r.path.endsWith('/cloud/logout')));
});
