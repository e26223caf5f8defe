// The cloud block through the page against the real back end and the fake cloud service: a first
// registration with its initial sync, a manual sync feeding the progress window, the log-out, deletions
// made here and on a second device counted, a session that no longer opens after the local key is lost.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { playwright, startHost } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, call, shot, openCloudBlock } from './screens_common.mjs';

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
  await openCloudBlock(page);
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

async function openCloudSettings() {
  await page.click('#btn-settings');
  await page.locator('#dlg-settings[open]').waitFor();
  await page.evaluate(() => { el('section-cloud').closest('details').open = true; });
}

test('a sync after deletions here and on another device counts both', async () => {
  await page.fill('#cloud-password', 'motdepasse');
  await page.click('#btn-cloud-login');
  await page.locator('#toast', { hasText: 'Synchronisation terminée : ' }).waitFor({ timeout: 60000 });
  await page.locator('#cloud-projects select').first().selectOption('on');
  await page.waitForFunction(async () => (await window.__NVS__.core.invoke('cloud_project_prefs'))[0].excluded === false);
  const combe = await createPoint(page, { name: 'Combe du haut', latitude: 45.31, longitude: 5.81, altitude_m: 1300, category: 'Cat2', size: 'Gr' });
  await page.click('#btn-cloud-sync');
  await page.locator('#toast', { hasText: /^Synchronisation terminée : [1-9]\d* envoyé\(s\)/ }).waitFor({ timeout: 60000 });

  // The other device takes the project, deletes the combe and synchronises.
  const host = await startHost(process.env.NVS_HOST, {
    args: ['--accept-dialogs'], env: { NVS_SERVER_ORIGIN: fake.url, NVS_IGN_BASE_URL: world.ign.url },
  });
  const other = await freshPage({ browser: world.browser, host });
  try {
    await call(other, 'cloud_login', { account: 'camille', password: 'motdepasse' });
    assert.ok((await call(other, 'cloud_sync')).downloaded >= 3);
    await call(other, 'delete_point', { point_id: combe.id });
    assert.equal((await call(other, 'cloud_sync')).deleted, 1);
  } finally {
    await other.close().catch(() => {});
    await host.stop();
  }

  // Here the col is deleted, after an "Annuler" first.
  await page.locator('#dlg-settings [data-close]').first().click();
  const col = page.locator('#points-body .point-row', { hasText: 'Col de test' });
  await col.locator('button', { hasText: 'Supprimer' }).click();
  await page.locator('#dlg-delete-point[open] [data-close]').click();
  assert.equal(await col.count(), 1);
  await col.locator('button', { hasText: 'Supprimer' }).click();
  await page.locator('#btn-delete-point-confirm').click();
  await page.locator('#toast', { hasText: 'Point « Col de test » supprimé.' }).waitFor();

  await openCloudSettings();
  await page.click('#btn-cloud-sync');
  await page.locator('#toast', { hasText: 'Synchronisation terminée : 0 envoyé(s), 0 reçu(s), 2 suppression(s).' }).waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelectorAll('#points-body .point-row').length === 0);
  const records = (await fake.requests('cloud')).filter((r) => r.method === 'DELETE').map((r) => r.path.split('/').pop());
  assert.ok(records.some((k) => k.startsWith('point:')), 'the col deleted on the server');
});

test('with the local key lost, the cloud block asks to log in again and a login opens the session', async () => {
  await page.locator('#dlg-settings [data-close]').first().click();
  rmSync(join(world.host.config, 'nivaloe', 'cle-locale'));
  await openCloudSettings();
  await page.locator('#cloud-logged-out').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#cloud-logged-in').isVisible(), false);
  assert.equal(await page.locator('#cloud-account').inputValue(), 'camille');
  assert.match(await page.locator('#cloud-error').textContent(),
    /^La session du compte « camille » ne s'ouvre plus sur cet appareil\. Impossible de relire la session du compte Cloud : la clé locale de protection \(.*cle-locale\) est absente ou a été remplacée \(autre poste ou autre compte\)\. Reconnectez-vous\. Saisissez votre mot de passe puis « Se connecter »\.$/);

  await page.fill('#cloud-password', 'motdepasse');
  await page.click('#btn-cloud-login');
  await page.locator('#toast', { hasText: 'Synchronisation terminée : ' }).waitFor({ timeout: 60000 });
  await page.locator('#cloud-logged-in').waitFor({ state: 'visible' });
  assert.equal((await call(page, 'cloud_status')).session_error, null);
});
