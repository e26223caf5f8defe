// Sharing by code through the page against the real back end and the fake share service: two
// points with their series shared from one data folder, previewed and received in another, then revoked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { playwright, startFakeServer, startHost } from './helpers.mjs';
import { startWorld, freshPage, call, shot } from './screens_common.mjs';

await playwright();
const config = mkdtempSync(join(tmpdir(), 'nvs-share-config-'));
let fake;
let world;
let second;
let sender;
let receiver;

before(async () => {
  fake = await startFakeServer();
  const env = { NVS_SERVER_ORIGIN: fake.url, XDG_CONFIG_HOME: config };
  world = await startWorld({ env });
  second = await startHost(process.env.NVS_HOST, { args: ['--accept-dialogs'], env });
  sender = await freshPage(world);
  receiver = await freshPage({ browser: world.browser, host: second });
});
after(async () => {
  await second?.stop().catch(() => {});
  await world?.stop();
  await fake?.stop();
  rmSync(config, { recursive: true, force: true });
});

async function openSharing(page) {
  if (!(await page.locator('#dlg-settings').evaluate((d) => d.open))) await page.locator('#btn-settings').click();
  await page.locator('#dlg-settings[open]').waitFor();
  const group = page.locator('details[data-group="partage-cloud"]');
  if (!(await group.evaluate((d) => d.open))) await group.locator('summary').click();
}

test('two selected points go with their series, are previewed and received elsewhere, then revoked', async () => {
  // Without a project the share button waits for one.
  await openSharing(sender);
  assert.equal(await sender.locator('#btn-share-settings').isDisabled(), true);
  assert.equal(await sender.locator('#share-settings-hint').isVisible(), true);
  assert.equal(await sender.locator('#issued-shares-empty').isVisible(), true);
  await sender.keyboard.press('Escape');

  const demo = await call(sender, 'create_demo_project', {});
  await sender.evaluate((id) => openProject(id), demo.id);
  const explore = sender.locator('#home-actions .home-btn[data-action="explore"]');
  await explore.waitFor({ state: 'visible', timeout: 20000 });
  await explore.click();
  await sender.locator('#view-project').waitFor({ state: 'visible' });
  await sender.locator('#points-body .point-row').nth(2).waitFor();
  // Two points selected on the map.
  const chosen = await sender.evaluate(() => {
    for (const p of state.points.slice(0, 2)) NvsMap.toggleSelection(p.id);
    return state.points.slice(0, 2).map((p) => p.name);
  });
  assert.equal(await sender.evaluate(() => state.selectedIds.length), 2);

  await openSharing(sender);
  await sender.locator('#btn-share-settings').click();
  await sender.locator('#dlg-share[open]').waitFor();
  const ticked = await sender.locator('#share-points input:checked').evaluateAll((boxes) =>
    boxes.map((b) => b.closest('li').textContent));
  assert.equal(ticked.length, 2);
  chosen.forEach((name, i) => assert.match(ticked[i], new RegExp(name)));
  assert.equal(await sender.locator('#share-period-block').isVisible(), false);
  await sender.locator('input[name="share-content"][value="series"]').check();
  assert.equal(await sender.locator('#share-period-block').isVisible(), true);
  await shot(sender, 'share-dialog');
  await sender.locator('#btn-share-create').click();
  await sender.locator('#share-step-done').waitFor({ state: 'visible' });
  const display = (await sender.locator('#share-code').textContent()).trim();
  assert.match(display, /^[0-9A-Z]{3}-[0-9A-Z]{3}$/);
  assert.match(await sender.locator('#share-details').textContent(), /Points2Séries2 \(/);
  await shot(sender, 'share-created');
  const published = (await fake.requests('share')).filter((r) => r.method === 'POST');
  assert.equal(published.length, 1);
  assert.equal(published[0].query, 'ttl_days=90');
  assert.equal(JSON.parse(published[0].body).points.length, 2);
  await sender.locator('#dlg-share button', { hasText: 'Terminé' }).click();

  // The second data folder: preview first, then import into a new project.
  await openSharing(receiver);
  await receiver.locator('#btn-receive-settings').click();
  await receiver.locator('#dlg-receive[open]').waitFor();
  assert.equal(await receiver.locator('#btn-receive-import').isDisabled(), true);
  assert.equal(await receiver.locator('#receive-target-open-label').isVisible(), false);
  await receiver.locator('#receive-code').fill(' ' + display.toLowerCase() + ' ');
  await receiver.locator('#receive-code').press('Enter');
  await receiver.locator('#receive-preview').waitFor({ state: 'visible' });
  const details = await receiver.locator('#receive-details').textContent();
  assert.match(details, new RegExp('Code' + display));
  assert.match(details, /Projet d'origineExemple — projet de démonstration/);
  assert.match(details, /Contenu2 points et 2 série\(s\) de mesures/);
  await shot(receiver, 'share-preview');
  // Editing the code forgets the preview.
  await receiver.locator('#receive-code').fill(display.slice(0, 6));
  assert.equal(await receiver.locator('#receive-preview').isVisible(), false);
  assert.equal(await receiver.locator('#btn-receive-import').isDisabled(), true);
  await receiver.locator('#btn-receive-preview').click();
  await receiver.locator('#receive-error', { hasText: 'Code invalide' }).waitFor();
  await receiver.locator('#receive-code').fill(display);
  await receiver.locator('#btn-receive-preview').click();
  await receiver.locator('#receive-preview').waitFor({ state: 'visible' });
  await receiver.locator('#btn-receive-import').click();
  await receiver.locator('#toast', { hasText: 'Partage importé dans « Partage ' + display + ' — Exemple — projet de démonstration » : 2 points, 2 série(s), ' }).waitFor();
  await receiver.locator('#dlg-receive').waitFor({ state: 'hidden' });
  const projects = await call(receiver, 'list_projects', {});
  assert.deepEqual(projects.map((p) => [p.name, p.point_count]), [['Partage ' + display + ' — Exemple — projet de démonstration', 2]]);

  // The received project is open under the settings: sharing its points works at once, and the
  // dialog names the host this build talks to.
  await receiver.locator('#view-project').waitFor({ state: 'visible' });
  await receiver.waitForFunction(() => state.points.length === 2);
  assert.equal(await receiver.locator('#dlg-settings').evaluate((d) => d.open), true);
  assert.equal(await receiver.locator('#btn-share-settings').isDisabled(), false);
  assert.equal(await receiver.locator('#share-settings-hint').isVisible(), false);
  await receiver.locator('#btn-share-settings').click();
  await receiver.locator('#dlg-share[open]').waitFor();
  assert.equal(await receiver.locator('#share-points input:checked').count(), 2);
  const explain = await receiver.locator('#share-explain').textContent();
  const named = 'Les points choisis sont déposés sur le serveur de partage de ' + new URL(fake.url).host + '. ';
  assert.equal(explain.slice(0, named.length), named);
  await receiver.locator('#dlg-share button', { hasText: 'Annuler' }).click();
  await receiver.locator('#dlg-share').waitFor({ state: 'hidden' });
  assert.equal((await fake.requests('share')).filter((r) => r.method === 'POST').length, 1);
  await receiver.keyboard.press('Escape');

  // The issuer revokes with two clicks.
  await sender.evaluate(() => loadSettings().catch(() => {}));
  await openSharing(sender);
  const line = sender.locator('#issued-shares li', { hasText: display });
  await line.waitFor();
  assert.match(await line.textContent(), /Exemple — projet de démonstration · 2 points, 2 série\(s\) · jusqu'au /);
  const revoke = line.locator('button');
  await shot(sender, 'share-issued');
  await revoke.click();
  assert.equal((await revoke.textContent()).trim(), 'Confirmer la révocation');
  await revoke.click();
  await sender.locator('#toast', { hasText: 'Partage ' + display + ' révoqué : le code n\'ouvre plus rien.' }).waitFor();
  await sender.locator('#issued-shares li.issued-share-faded', { hasText: 'révoqué' }).waitFor();
  assert.equal(await sender.locator('#issued-shares li button').count(), 0);
  const deletes = (await fake.requests('share')).filter((r) => r.method === 'DELETE');
  assert.equal(deletes.length, 1);

  // The code now opens nothing.
  const gone = await receiver.evaluate((c) => window.__NVS__.core.invoke('share_preview', { code: c }).then(() => 'ok', (e) => String(e)), display);
  assert.equal(gone, 'Ce code ne correspond à aucun partage, ou le partage a expiré.');
});
