// Update screens against the real back end and the fake update API: the settings group, a manual
// check that shows the update bar, skipping a version, the package dialogs, and a package given at the
// very first start, offered once the first-run screens are done.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { playwright, freshDir, startHost, invokeCall } from './helpers.mjs';
import { startWorldWithFake, freshPage, shot } from './screens_common.mjs';

await playwright();
// A desktop that knows no application for web addresses (no browser opens from these tests).
const desktop = freshDir('nvs-desktop-');
let fake;
let world;
let page;

before(async () => {
  world = await startWorldWithFake((url) => ({
    NVS_SERVER_ORIGIN: url, XDG_DATA_HOME: desktop, XDG_DATA_DIRS: desktop, XDG_CONFIG_HOME: desktop, XDG_CONFIG_DIRS: desktop,
  }));
  fake = world.fake;
  page = await freshPage(world);
});
after(async () => {
  await world?.stop();
  rmSync(desktop, { recursive: true, force: true });
});

async function openUpdateSettings() {
  await page.evaluate(() => loadSettings().catch(() => {}));
  await page.evaluate(() => {
    el('dlg-settings').showModal();
    document.querySelector('details[data-group="mises-a-jour"]').open = true;
  });
}

test('the settings group shows the mode and channel and changes them', async () => {
  await openUpdateSettings();
  assert.equal(await page.locator('input[name="update-mode"][value="notify"]').isChecked(), true);
  assert.equal(await page.locator('#setting-update-info').textContent(), 'Version installée : 0.6.2-beta.1 (bêta).');
  await page.locator('input[name="update-mode"][value="off"]').check();
  await page.locator('#toast', { hasText: 'Vérification des mises à jour désactivée.' }).waitFor();
  await page.locator('#setting-update-beta').check();
  await page.locator('#toast', { hasText: 'Canal bêta activé' }).waitFor();
  assert.equal(await page.locator('#setting-update-info').textContent(), 'Version installée : 0.6.2-beta.1 (bêta). Canal : bêta.');
  const settings = await page.evaluate(() => window.__NVS__.core.invoke('update_settings'));
  assert.equal(settings.mode, 'off');
  assert.equal(settings.channel, 'beta');
});

test('a manual check shows the offer in the bar, and skipping it hides the bar', async () => {
  await fake.queue('update', {
    status: 200,
    body: JSON.stringify({ version: '0.7.0-beta.3', url: fake.url + '/nvs/downloads/nivaloe-0.7.0-beta.3.nvs', notes: 'Nouveau tableau.' }),
  });
  await page.locator('#btn-check-update').click();
  await page.locator('#setting-update-result', { hasText: 'La version 0.7.0-beta.3 (version bêta) est disponible.' }).waitFor();
  assert.match(await page.locator('#setting-update-info').textContent(), /Dernière vérification : /);
  const calls = await fake.requests('update');
  assert.equal(calls.at(-1).path, '/nvs/api/v1/update/linux/x86_64/0.6.2-beta.1');
  assert.equal(calls.at(-1).query, 'channel=beta');
  await page.evaluate(() => el('dlg-settings').close());

  assert.equal(await page.locator('#update-bar-text').textContent(),
    'Version bêta 0.7.0-beta.3 de Nivaloe disponible, pour tester les nouveautés (vous avez la 0.6.2-beta.1).');
  assert.equal(await page.locator('#update-bar-notes').isVisible(), false);
  await page.locator('#update-bar-notes-toggle').click();
  assert.equal(await page.locator('#update-bar-notes').textContent(), 'Nouveau tableau.');
  await shot(page, 'maj-bandeau');
  await page.locator('#btn-update-skip').click();
  await page.locator('#toast', { hasText: 'La version 0.7.0-beta.3 ne sera plus signalée.' }).waitFor();
  assert.equal(await page.locator('#update-bar').isHidden(), true);

  // The automatic check finds the same offer skipped (and checks are off: it asks nothing).
  const before = (await fake.requests('update')).length;
  await page.evaluate(() => verifierMisesAJourAuDemarrage());
  assert.equal((await fake.requests('update')).length, before);
  assert.equal(await page.locator('#update-bar').isHidden(), true);
});

test('a refused package is an error toast; an inspected one fills the package dialog', async () => {
  await page.evaluate(() => ouvrirPaquet('/nonexistent/paquet.nvs'));
  await page.locator('#toast', { hasText: 'Fichier de paquet introuvable : /nonexistent/paquet.nvs' }).waitFor();
  await page.evaluate(() => promptPackageUpdate({
    file_path: '/tmp/p.nvs', current_version: '0.6.2-beta.1', is_newer: true,
    manifest: { type: 'nvs-update', version: '0.7.0', min_compatible_version: null, release_date: null, title: null,
      changelog: 'Ligne 1\nLigne 2', checksum_sha256: 'ab' },
  }));
  await page.locator('#dlg-package-update[open]').waitFor();
  assert.equal(await page.locator('#pkg-update-title').textContent(), 'Mise à jour v0.7.0');
  assert.equal(await page.locator('#pkg-current-version').textContent(), 'v0.6.2-beta.1');
  assert.equal(await page.locator('#pkg-new-version').textContent(), 'v0.7.0');
  await shot(page, 'maj-paquet');
  // The page is served by nivaloe-host, which never installs over itself: the dialog says where to install.
  await page.locator('#btn-pkg-install').click();
  await page.locator('#pkg-update-error', {
    hasText: 'Les mises à jour ne s\'installent pas depuis nivaloe-host : ouvrez ce paquet dans la fenêtre de Nivaloe pour l\'installer.',
  }).waitFor();
  assert.equal(await page.locator('#btn-pkg-install').textContent(), 'Installer la mise à jour et redémarrer');
  assert.equal(await page.locator('#btn-pkg-install').isEnabled(), true);
});

test('"Télécharger" on a computer that cannot open a browser gives the address to copy', async () => {
  await page.locator('#dlg-package-update button', { hasText: 'Annuler' }).click();
  await page.locator('#dlg-package-update').waitFor({ state: 'hidden' });
  await fake.queue('update', {
    status: 200,
    body: JSON.stringify({ version: '0.7.0', url: fake.url + '/nvs/downloads/nivaloe-0.7.0.nvs', notes: '' }),
  });
  await openUpdateSettings();
  await page.locator('#btn-check-update').click();
  await page.locator('#setting-update-result', { hasText: 'La version 0.7.0 est disponible.' }).waitFor();
  await page.evaluate(() => el('dlg-settings').close());
  assert.equal(await page.locator('#update-bar-text').textContent(), 'Nivaloe 0.7.0 est disponible (vous avez la 0.6.2-beta.1).');
  await page.locator('#btn-update-download').click();
  await page.locator('#toast', {
    hasText: 'Aucun navigateur n\'a pu être ouvert sur ce poste. Copiez cette adresse dans votre navigateur : ' + fake.url + '/nvs/download/?maj=0.7.0',
  }).waitFor();
  assert.equal(await page.locator('#update-bar').isVisible(), true);
});

test('a package given at the first start is offered once the first-run screens are done, and may be refused', async () => {
  // The loopback host is never started with a package: its answer to the page stands in for it.
  const host = await startHost(process.env.NVS_HOST);
  const first = await world.browser.context.newPage();
  try {
    const asked = [];
    await first.route('**/__nvs/invoke', async (route) => {
      const c = invokeCall(route.request());
      if (!c || (c.name !== 'get_startup_package' && c.name !== 'apply_nvs_package')) { await route.fallback(); return; }
      asked.push(c.name);
      const answer = asked.filter((n) => n === 'get_startup_package').length === 1 && c.name === 'get_startup_package' ? {
        file_path: '/tmp/nivaloe-0.7.0.nvs', current_version: '0.6.2-beta.1', is_newer: true,
        manifest: { type: 'nvs-update', version: '0.7.0', min_compatible_version: null, release_date: null, title: null,
          changelog: 'Nouveau tableau.', checksum_sha256: 'ab' },
      } : null;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    });
    await first.setViewportSize({ width: 1280, height: 840 });
    await first.goto(host.url);
    await first.locator('#btn-onboarding-key-skip').click();
    await first.locator('#onboarding-name').waitFor({ state: 'visible' });
    assert.deepEqual(asked, []);
    await first.locator('#onboarding-name').fill('Camille');
    await first.locator('#form-onboarding button[type=submit]').click();
    await first.locator('#dlg-package-update[open]').waitFor();
    assert.equal(await first.locator('#pkg-update-title').textContent(), 'Mise à jour v0.7.0');
    assert.equal(await first.locator('#dlg-quickstart').evaluate((d) => d.open), false);
    // Refused: nothing is installed, and the next start offers it no more.
    await first.locator('#dlg-package-update button[data-close]').click();
    await first.locator('#dlg-package-update').waitFor({ state: 'hidden' });
    const again = first.waitForRequest((r) => r.url().endsWith('/__nvs/invoke') && invokeCall(r)?.name === 'get_startup_package');
    await first.reload();
    await first.locator('#dlg-quickstart[open]').waitFor();
    await (await again).response();
    await first.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(asked, ['get_startup_package', 'get_startup_package']);
    assert.equal(await first.locator('#dlg-package-update').evaluate((d) => d.open), false);
  } finally {
    await first.close();
    await host.stop();
  }
});
