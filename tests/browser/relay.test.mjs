// The relay screens through the page, the real back end and a real sshd: the form saved, tested and
// its host key trusted; the shared quota bar and its legend; the limit banner at the ceiling; remote
// device names shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { freshDir, playwright, startProgram } from './helpers.mjs';
import { startWorld, freshPage, call } from './screens_common.mjs';

await playwright();

async function startSshd(exe = process.env.NVS_SSHD) {
  const { match, stop } = await startProgram(exe, { ready: /NVS_SSHD (\{.*\})\n/, what: 'sshd', timeout: 20000 });
  return { ...JSON.parse(match[1]), stop };
}

let sshd;
let world;
let page;
// The folder of the local key that protects the relay's secrets.
const config = freshDir('nvs-config-');

before(async () => {
  sshd = await startSshd();
  world = await startWorld({ env: { XDG_CONFIG_HOME: config } });
  page = await freshPage(world);
});
after(async () => {
  await world?.stop();
  await sshd?.stop();
  rmSync(config, { recursive: true, force: true });
});

function place(rel, content) {
  const file = path.join(sshd.home, rel);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, content);
}

// Year-month-day in Paris, from the parts: the pattern of a locale changes between ICU versions.
const parisDay = () => {
  const parts = new Intl.DateTimeFormat('en', { timeZone: 'Europe/Paris', year: 'numeric', month: '2-digit', day: '2-digit' })
    .formatToParts(new Date());
  const v = (type) => parts.find((p) => p.type === type).value;
  return `${v('year')}-${v('month')}-${v('day')}`;
};

test('the relay form is saved, tested, and trusted after the fingerprint is shown', async () => {
  await page.evaluate(() => ouvrirParametres());
  await page.locator('#dlg-settings[open]').waitFor();
  await page.evaluate(() => { document.querySelector('details[data-group="services"]').open = true; });
  await page.locator('#fs-ssh-relay').scrollIntoViewIfNeeded();
  // Ticking the box alone asks for the server address.
  await page.locator('#setting-ssh-enabled').check();
  await page.locator('#btn-save-ssh').click();
  await page.locator('#fs-ssh-relay > p.form-error', { hasText: 'Veuillez renseigner l\'adresse du serveur SSH.' }).waitFor();

  await page.locator('#setting-ssh-host').fill(' 127.0.0.1 ');
  await page.locator('#setting-ssh-port').fill(String(sshd.port));
  await page.locator('#setting-ssh-user').fill(sshd.user);
  await page.locator('input[name="ssh-auth-type"][value="key"]').check();
  await page.locator('#setting-ssh-key-path').fill(sshd.key);
  await page.locator('#btn-save-ssh').click();
  await page.locator('#toast', { hasText: 'Configuration du relai SSH enregistrée.' }).waitFor();
  const status = await call(page, 'get_ssh_relay_status', {});
  assert.equal(status.host, '127.0.0.1');
  assert.equal(status.port, sshd.port);
  assert.equal(status.enabled, true);
  assert.equal(status.trusted_host_key, null);

  await page.locator('#btn-test-ssh').click();
  const box = page.locator('#ssh-test-result.banner-warn');
  await box.waitFor();
  assert.match(await box.textContent(), /Premier contact avec ce serveur/);
  assert.equal(await page.locator('#ssh-presented-key').textContent(), sshd.fingerprint);
  await box.locator('button', { hasText: 'C\'est la bonne empreinte : faire confiance' }).click();
  await page.locator('#ssh-test-result.is-ok', { hasText: `Connexion SSH réussie à ${sshd.user}@127.0.0.1 (port ${sshd.port}) !` }).waitFor();
  assert.equal(await page.locator('#ssh-host-key').textContent(), sshd.fingerprint);
  assert.equal(await page.locator('#ssh-host-key-line').isVisible(), true);
  assert.equal((await call(page, 'get_ssh_relay_status', {})).trusted_host_key, sshd.fingerprint);
});

test('the quota bar shows one segment per origin and remote names as text', async () => {
  const moi = await call(page, 'appareil_identite', {});
  const now = Math.floor(Date.now() / 1000);
  const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
  const evil = '<img src=x onerror="window.__pirate=1">';
  place('nvs-collecte/quota.json', JSON.stringify({ date: parisDay(), requetes: 40 }));
  place('nvs-relais/journal/appels.log', [
    `${now} admin 0 x`,
    `${now} admin 0 x`,
    `${now} ${moi.id} 3 ${b64('ignoré')}`,
    `${now} ab12 2 ${b64(evil)}`,
    '',
  ].join('\n'));
  await page.evaluate(() => afficherQuotaPartage(true));
  const zone = page.locator('#quota-bandeau');
  await zone.waitFor({ state: 'visible' });
  const segments = page.locator('#quota-barre .quota-segment');
  assert.equal(await segments.count(), 4);
  const infos = await segments.evaluateAll((els) => els.map((e) => e.getAttribute('data-info')));
  assert.deepEqual(infos, [
    'Automatiques (serveur) : 40',
    'Manuelles (administrateur) : 2',
    `${moi.nom} (cet appareil) : 1`,
    `${evil} : 1`,
  ]);
  assert.equal(await page.locator('#quota-barre').getAttribute('aria-label'), 'Quota Infoclimat : 44 requêtes sur 4999 aujourd\'hui');
  assert.match(await page.locator('#quota-legende').textContent(), /^44 \/ 4\s999 requêtes Infoclimat aujourd'hui · réinitialisation dans /);

  // The hover text is the tooltip's text, never markup.
  const box = await segments.nth(3).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const bulle = page.locator('.bulle-souris');
  await bulle.waitFor({ state: 'visible' });
  assert.equal(await bulle.textContent(), `${evil} : 1`);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__pirate), undefined);
  await page.locator('#dlg-settings .settings-close').click();
  await page.locator('#dlg-settings[open]').waitFor({ state: 'detached' });
});

test('the limit banner shows at 4999 and not at 4998', async () => {
  const banner = page.locator('#bandeau-quota');
  for (const [requetes, shown] of [[4994, false], [4995, true]]) {
    place('nvs-collecte/quota.json', JSON.stringify({ date: parisDay(), requetes }));
    // A forced reading refreshes the cache the banner reads.
    await page.evaluate(() => afficherQuotaPartage(true));
    await page.waitForFunction((n) => /Quota Infoclimat : (\d+)/.exec(document.getElementById('quota-barre').getAttribute('aria-label') || '')?.[1] === String(n),
      requetes + 4);
    await page.evaluate(() => surveillerLimiteInfoclimat());
    if (shown) {
      await banner.waitFor({ state: 'visible' });
      assert.match(await page.locator('#bandeau-quota-texte').textContent(),
        /^Limite quotidienne Infoclimat atteinte pour l'ensemble des appareils \(4\s999 \/ 4\s999 requêtes\)\. Les récupérations reprendront à minuit, heure de Paris \(réinitialisation dans /);
    } else {
      await page.waitForTimeout(500);
      assert.equal(await banner.isVisible(), false);
    }
  }
  await page.locator('#bandeau-quota-fermer').click();
  assert.equal(await banner.isVisible(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('nvs.bandeauQuota.masqueLe')), parisDay());
});

test('a password that no longer opens is named in the form, which takes a new one', async () => {
  await call(page, 'save_ssh_relay_config', {
    input: { host: '127.0.0.1', port: sshd.port, user: sshd.user, authType: 'password', password: 'ancien', enabled: false },
  });
  // The local key replaced, as when the data folder moves to another account.
  writeFileSync(path.join(config, 'nivaloe', 'cle-locale'), Buffer.alloc(32, 7));

  await page.evaluate(() => ouvrirParametres());
  await page.locator('#dlg-settings[open]').waitFor();
  await page.evaluate(() => { document.querySelector('details[data-group="services"]').open = true; });
  const illisible = page.locator('#ssh-secret-illisible');
  await illisible.waitFor({ state: 'visible' });
  assert.match(await illisible.textContent(),
    /^Impossible de relire le mot de passe du relai SSH : la clé locale de protection \(.*cle-locale\) est absente ou a été remplacée \(autre poste ou autre compte\)\. Saisissez-le de nouveau dans Paramètres → Relai serveur \(SSH\)\.$/);
  // The rest of the form is there, and the password field asks for the password.
  assert.equal(await page.locator('#setting-ssh-host').inputValue(), '127.0.0.1');
  assert.equal(await page.locator('#setting-ssh-password').getAttribute('placeholder'), 'Mot de passe du compte SSH distant');

  await page.locator('#setting-ssh-password').fill('nouveau');
  await page.locator('#btn-save-ssh').click();
  await page.locator('#toast', { hasText: 'Configuration du relai SSH enregistrée.' }).waitFor();
  await illisible.waitFor({ state: 'hidden' });
  const status = await call(page, 'get_ssh_relay_status', {});
  assert.equal(status.has_password, true);
  assert.equal(status.unreadable_secret, null);
  await page.locator('#dlg-settings .settings-close').click();
  await page.locator('#dlg-settings[open]').waitFor({ state: 'detached' });
});
