// Extensions through the page against the real back end (built with a test catalogue key) and the fake
// downloads: the signed catalogue, installing the test extension, enabling it, its panel on the map
// answering a call through the message bridge, and uninstalling it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { playwright, startFakeServer, freshDir } from './helpers.mjs';
import { startWorld, freshPage, createProject, shot } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;

// The folder of an installed extension under the host's data folder.
function findExtensionDir(root, id) {
  const stack = [root];
  while (stack.length) {
    const dir = stack.pop();
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (!statSync(p).isDirectory()) continue;
      if (name === id && dir.endsWith('extensions')) return p;
      stack.push(p);
    }
  }
  return null;
}

function signEntry(entry) {
  const seed = Buffer.from(readFileSync(process.env.NVS_CATALOGUE_SEED_FILE, 'utf8').trim(), 'hex');
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  const pem = join(freshDir('nvs-cle-'), 'catalogue.pem');
  writeFileSync(pem, `-----BEGIN PRIVATE KEY-----\n${der.toString('base64')}\n-----END PRIVATE KEY-----\n`, { mode: 0o600 });
  const out = execFileSync(process.env.NVS_SIGN_TOOL,
    [pem, entry.id, entry.version, String(entry.api_version), entry.sha256], { encoding: 'utf8' });
  return { ...entry, signature: out.trim() };
}

async function publish(name, body) {
  const r = await fetch(`${fake.url}/__catalogue/downloads/${name}`,
    { method: 'PUT', body, headers: { 'content-type': 'application/octet-stream' } });
  assert.equal(r.status, 204);
}

before(async () => {
  fake = await startFakeServer();
  const zip = readFileSync(process.env.NVS_EXTENSION_ZIP);
  await publish('panneau-demo-1.0.0.zip', zip);
  const base = { name: 'Panneau démo', version: '1.0.0', api_version: 1, size: zip.length,
    sha256: createHash('sha256').update(zip).digest('hex'), description: 'Un panneau de test sur la carte' };
  const good = signEntry({ id: 'panneau-demo', url: `${fake.url}/nvs/downloads/extensions/panneau-demo-1.0.0.zip`, ...base });
  const forged = { ...good, id: 'contrefacon', name: 'Contrefaçon',
    url: `${fake.url}/nvs/downloads/extensions/panneau-demo-1.0.0.zip` };
  const futur = signEntry({ ...base, id: 'futur', name: 'Futur', api_version: 2,
    url: `${fake.url}/nvs/downloads/extensions/futur.zip` });
  await publish('catalogue.json', JSON.stringify({ extensions: [forged, good, futur] }));

  process.env.NVS_HOST = process.env.NVS_HOST_TESTCLE;
  // Questions drawn in the page and answered here; the page's policy and the panel's are left as served.
  world = await startWorld({ hostArgs: [], env: { NVS_SERVER_ORIGIN: fake.url } });
  page = await freshPage(world);
  await page.locator('#btn-new-project').waitFor({ state: 'visible' });
  await createProject(page, 'Vercors');
});
after(async () => {
  await world?.stop();
  await fake?.stop();
});

test('install from the signed catalogue, enable, open the panel, call through it, uninstall', async () => {
  await page.locator('#btn-settings').click();
  await page.locator('details[data-group="extensions"] > summary').click();
  const catalogue = page.locator('#extensions-catalogue');
  const entry = catalogue.locator('.extension-item', { hasText: 'Panneau démo 1.0.0' });
  await entry.waitFor();
  assert.equal(await catalogue.locator('.extension-item').count(), 2, 'the forged entry is left out');
  assert.match(await catalogue.locator('.extension-item', { hasText: 'Futur' }).textContent(),
    /demande une version plus récente de l'application/);
  assert.match(await entry.textContent(), /0,0 Mo/);
  assert.equal(await page.locator('#extensions-empty').isVisible(), true);

  await entry.locator('button', { hasText: 'Installer' }).click();
  await entry.locator('.extension-catalogue-etat', { hasText: 'installée, à jour' }).waitFor();
  const item = page.locator('#extensions-list .extension-item', { hasText: 'Panneau démo 1.0.0' });
  await item.locator('.extension-etat.is-desactivee', { hasText: 'désactivée' }).waitFor();
  assert.match(await item.textContent(), /Déclare : lecture de la base\./);
  const downloads = (await fake.requests('catalogue')).filter((r) => r.method === 'GET' && r.path.endsWith('.zip'));
  assert.equal(downloads.length, 1);

  await item.locator('input[type=checkbox]').check();
  await page.locator('#extensions-list .extension-etat.is-active').waitFor();
  await page.locator('#section-extensions').scrollIntoViewIfNeeded();
  await shot(page, 'extensions-reglages');
  await page.locator('#dlg-settings [data-close]').first().click();

  const button = page.locator('#map-extensions .map-ext-btn', { hasText: 'Panneau démo' });
  await button.waitFor();
  assert.equal(await button.getAttribute('title'), 'Extension de test avec un panneau sur la carte');
  await button.click();
  await page.locator('#dlg-extension[open]').waitFor();
  assert.equal(await page.locator('#dlg-extension-title').textContent(), 'Panneau démo');
  const frame = page.frameLocator('#extension-frame iframe');
  const projectId = await page.evaluate(() => state.project.id);
  await frame.locator('#contexte', { hasText: `projet ${projectId}` }).waitFor();
  const reply = JSON.parse(await frame.locator('#reponse:not(:empty)').textContent());
  assert.deepEqual(reply, { nvs: 'reply', rid: 7, ok: { texte: 'bonjour', project_id: projectId } });
  await shot(page, 'extensions-panneau');

  // The panel is served by the host under its own token, sandboxed: it cannot reach the command bridge,
  // not even with the page's token.
  const panel = page.frames().find((f) => f.url().includes('/__nvsext/'));
  assert.ok(panel, 'the panel comes from the host');
  assert.match(panel.url(), new RegExp(`^${world.host.origin}/__nvsext/[0-9a-f]{32}/panneau-demo/`));
  const reach = await panel.evaluate(async (token) => {
    const out = { origin: self.origin, bridge: typeof window.__NVS__ };
    try { out.parent = typeof parent.__NVS__; } catch (e) { out.parent = 'refusé'; }
    try {
      const r = await fetch('/__nvs/invoke', { method: 'POST', headers: { 'X-NVS-Token': token }, body: '"list_projects"\n{}' });
      out.invoke = r.status;
    } catch (e) { out.invoke = 'refusé'; }
    return out;
  }, world.host.token);
  assert.deepEqual(reach, { origin: 'null', bridge: 'undefined', parent: 'refusé', invoke: 'refusé' });
  const policy = await page.evaluate(async (url) => (await fetch(url)).headers.get('content-security-policy'), panel.url());
  assert.match(policy, /^default-src 'self'; script-src 'self'.*; sandbox allow-scripts$/);

  await page.locator('#btn-close-extension').click();
  await page.locator('#dlg-extension[open]').waitFor({ state: 'detached' });
  assert.equal(await page.locator('#extension-frame iframe').count(), 0);

  // "Annuler" at the uninstall question keeps the extension; "Confirmer" removes it.
  await page.locator('#btn-settings').click();
  const question = page.locator('dialog.nvs-boite-hote[open]', { hasText: 'Désinstaller « Panneau démo »' });
  await page.locator('#extensions-list .extension-item button', { hasText: 'Désinstaller' }).click();
  await question.locator('button', { hasText: 'Annuler' }).click();
  await question.waitFor({ state: 'detached' });
  assert.notEqual(findExtensionDir(world.host.data, 'panneau-demo'), null);
  assert.equal(await page.locator('#extensions-list .extension-item', { hasText: 'Panneau démo' }).count(), 1);
  await page.locator('#extensions-list .extension-item button', { hasText: 'Désinstaller' }).click();
  await question.locator('button', { hasText: 'Confirmer' }).click();
  await page.locator('#extensions-empty').waitFor({ state: 'visible' });
  await catalogue.locator('.extension-item', { hasText: 'Panneau démo' }).locator('button', { hasText: 'Installer' }).waitFor();
  assert.equal(await page.locator('#map-extensions .map-ext-btn').count(), 0);
  assert.equal(findExtensionDir(world.host.data, 'panneau-demo'), null);
});
