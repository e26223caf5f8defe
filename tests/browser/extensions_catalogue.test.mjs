// Extensions through the page against the real back end (built with a test catalogue key) and the fake
// downloads: the signed catalogue, installing the test extension, enabling it, its panel on the map
// answering a call through the message bridge, and uninstalling it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join, normalize } from 'node:path';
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
  world = await startWorld({ env: { NVS_SERVER_ORIGIN: fake.url } });
  page = await freshPage(world);
  // The page's policy names the panel scheme of this system; its http form is let through here.
  await page.route((url) => url.origin === world.host.origin && url.pathname === '/', async (route) => {
    const response = await route.fetch();
    const headers = { ...response.headers() };
    headers['content-security-policy'] = headers['content-security-policy'].replace(
      'frame-src nvsext://localhost', 'frame-src nvsext://localhost http://nvsext.localhost');
    await route.fulfill({ response, headers });
  });
  // The panel's origin in its http form, answered from the installed folder as the window's scheme would.
  await page.addInitScript(() => {
    Object.defineProperty(navigator, 'userAgent', { get: () => 'Mozilla/5.0 (Windows NT 10.0) test' });
  });
  await page.route('http://nvsext.localhost/**', async (route) => {
    const url = new URL(route.request().url());
    const [, id, ...rest] = url.pathname.split('/').map(decodeURIComponent);
    const dir = findExtensionDir(world.host.data, id);
    const file = dir && normalize(join(dir, 'ui', ...rest));
    if (!file || !file.startsWith(join(dir, 'ui')) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    const type = file.endsWith('.html') ? 'text/html; charset=utf-8' : 'text/javascript; charset=utf-8';
    return route.fulfill({ status: 200, contentType: type, body: readFileSync(file) });
  });
  await page.reload();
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

  await page.locator('#btn-close-extension').click();
  await page.locator('#dlg-extension[open]').waitFor({ state: 'detached' });
  assert.equal(await page.locator('#extension-frame iframe').count(), 0);

  await page.locator('#btn-settings').click();
  await page.locator('#extensions-list .extension-item button', { hasText: 'Désinstaller' }).click();
  await page.locator('#extensions-empty').waitFor({ state: 'visible' });
  await catalogue.locator('.extension-item', { hasText: 'Panneau démo' }).locator('button', { hasText: 'Installer' }).waitFor();
  assert.equal(await page.locator('#map-extensions .map-ext-btn').count(), 0);
  assert.equal(findExtensionDir(world.host.data, 'panneau-demo'), null);
});
