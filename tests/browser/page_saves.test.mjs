// Writes and saves started from the page, through the real back end with its boxes drawn in the page
// (no --accept-dialogs): a double click creates one project and one point and opens one save box, the
// save box proposes a full path in the user's download folder, and the file is found where the
// confirmation says, also for a bare name typed by the user, never in the host's working folder; a
// folder that does not exist is named as such, in French.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { playwright, freshDir } from './helpers.mjs';
import { startWorld, freshPage, enterWorkspace, call, addElitechSeries, watchCalls } from './screens_common.mjs';

await playwright();
let world;
let page;
let home;
let downloads;
let calls;

before(async () => {
  home = freshDir('nvs-saves-home-');
  downloads = join(home, 'Mes téléchargements');
  mkdirSync(downloads);
  // An ordinary home with its own download folder beside the one the user dirs name.
  mkdirSync(join(home, 'Downloads'));
  const config = join(home, '.config');
  mkdirSync(config);
  writeFileSync(join(config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Mes téléchargements"\n');
  world = await startWorld({ hostArgs: [], env: { HOME: home, XDG_CONFIG_HOME: config } });
  page = await freshPage(world);
  calls = watchCalls(page, /^(create_project|create_point|build_export|save_export_file)$/, (c) => c.name);
});
after(async () => {
  await world?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const count = (name) => calls.filter((n) => n === name).length;
const box = () => page.locator('dialog.nvs-boite-hote[open][data-type="save"]');

test('a double click on "Créer" creates one project, and on the point form\'s button one point', async () => {
  await page.locator('#btn-new-project').click();
  await page.locator('#project-name').fill('Combe à neige');
  await page.locator('#form-project button[type=submit]').dblclick();
  await page.locator('#toast', { hasText: 'Projet « Combe à neige » créé.' }).waitFor();
  await enterWorkspace(page);
  assert.deepEqual((await call(page, 'list_projects', {})).map((p) => p.name), ['Combe à neige']);
  assert.equal(count('create_project'), 1);

  await page.locator('#btn-new-point').click();
  await page.locator('#dlg-point[open]').waitFor();
  await page.locator('#point-name').fill('Fond de doline');
  await page.locator('#point-latitude').fill('45,3');
  await page.locator('#point-longitude').fill('5,8');
  await page.locator('#form-point button[type=submit]').dblclick();
  await page.locator('#toast', { hasText: 'Point « Fond de doline » ajouté.' }).waitFor();
  const project = await page.evaluate(() => state.project.id);
  assert.deepEqual((await call(page, 'list_points', { project_id: project })).map((p) => p.name), ['Fond de doline']);
  assert.equal(count('create_point'), 1);
});

test('an export double-clicked opens one save box in the download folder; the file is where the page says', async () => {
  const project = await page.evaluate(() => state.project.id);
  const [point] = await call(page, 'list_points', { project_id: project });
  await addElitechSeries(page, point.id, { days: 2 });
  await page.evaluate(() => loadPoints());
  await page.locator('#stations-next').click();
  await page.locator('#export-page input[type=checkbox]').check();

  // A double click asks once; "Annuler" writes nothing.
  await page.locator('#export-page button', { hasText: 'Exporter en HTML' }).dblclick();
  await box().waitFor();
  const proposed = await box().locator('input').inputValue();
  assert.equal(proposed.slice(0, downloads.length + 1), downloads + '/');
  assert.match(proposed, /\.html$/);
  await box().locator('button', { hasText: 'Annuler' }).click();
  await box().waitFor({ state: 'detached' });
  assert.equal(count('build_export'), 1);
  assert.equal(count('save_export_file'), 1);
  assert.equal(await page.locator('#export-message').textContent(), '');
  assert.equal(existsSync(proposed), false);

  // The proposed name as it stands, then a bare name typed by the user: both in the download folder.
  const cases = [
    { button: 'Exporter en CSV', typed: null },
    { button: 'Exporter en TXT', typed: 'essai_export.txt' },
  ];
  for (const c of cases) {
    await page.locator('#export-page button', { hasText: c.button }).click();
    await box().waitFor();
    if (c.typed) await box().locator('input').fill(c.typed);
    const path = c.typed ? join(downloads, c.typed) : await box().locator('input').inputValue();
    await box().locator('button', { hasText: 'Enregistrer' }).click();
    await page.locator('#export-message', { hasText: 'Export enregistré : ' }).waitFor();
    assert.equal(await page.locator('#export-message').textContent(), 'Export enregistré : ' + path);
    assert.equal(path.slice(0, downloads.length + 1), downloads + '/');
    assert.match(readFileSync(path, 'utf8'), /Fond de doline/);
    const name = path.slice(downloads.length + 1);
    assert.equal(existsSync(join(process.cwd(), name)), false, 'nothing written in the working folder');
    assert.equal(existsSync(join(home, 'Downloads', name)), false);
  }
  assert.equal(count('save_export_file'), 3);
});

test('a save into a folder that does not exist says so in French, writes nothing, and the next save goes through', async () => {
  const missing = join(home, 'Dossier absent', 'export.csv');
  await page.locator('#export-page button', { hasText: 'Exporter en CSV' }).click();
  await box().waitFor();
  await box().locator('input').fill(missing);
  await box().locator('button', { hasText: 'Enregistrer' }).click();
  const message = page.locator('#export-message.form-error');
  await message.waitFor();
  assert.equal(await message.textContent(),
    `L'export n'a pas pu être écrit dans « ${missing} » : le dossier ou le fichier n'existe pas (erreur système 2)`);
  assert.equal(existsSync(join(home, 'Dossier absent')), false);

  await page.locator('#export-page button', { hasText: 'Exporter en CSV' }).click();
  await box().waitFor();
  const path = await box().locator('input').inputValue();
  await box().locator('button', { hasText: 'Enregistrer' }).click();
  await page.locator('#export-message', { hasText: 'Export enregistré : ' + path }).waitFor();
  assert.match(readFileSync(path, 'utf8'), /Fond de doline/);
});
