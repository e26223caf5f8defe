// The page against the real back end: first run, projects, welcome, settings, erase-all, boot order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { playwright, startHost, launchBrowser } from './helpers.mjs';

await playwright();
const artifacts = process.env.NVS_ARTIFACTS_DIR || join(process.env.NVS_SOURCE_DIR, 'build', 'test-artifacts');
mkdirSync(artifacts, { recursive: true });
let host;
let browser;
let page;

// Boot-order record and question capture, in place before the page's own scripts. The bridge freezes its
// object, so the wrapped copy is swapped in where the bridge defines it.
function initScript() {
  window.__seen = [];
  window.__questions = [];
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__NVS__' && desc && desc.value) {
      const v = desc.value;
      const listen = v.event.listen;
      const invoke = v.core.invoke;
      const ask = v.dialog.ask;
      const wrapped = Object.freeze({
        ...v,
        core: Object.freeze({ ...v.core, invoke: (name, args) => { window.__seen.push('invoke:' + name); return invoke(name, args); } }),
        event: Object.freeze({ ...v.event, listen: (name, cb) => { window.__seen.push('listen:' + name); return listen(name, cb); } }),
        dialog: Object.freeze({
          ...v.dialog,
          ask: (text, opts) => {
            window.__questions.push(String(text));
            sessionStorage.setItem('nvs_test_questions', JSON.stringify(window.__questions));
            return ask(text, opts);
          },
        }),
      });
      Object.defineProperty = define;
      return define(target, key, { ...desc, value: wrapped });
    }
    return define(target, key, desc);
  };
}

const visible = (id) => page.locator('#' + id);
// Pictures once the opening transitions have ended.
async function shot(name) {
  await page.waitForFunction(() => document.getAnimations()
    .every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity));
  await page.screenshot({ path: join(artifacts, name + '.png') });
}

before(async () => {
  host = await startHost(process.env.NVS_HOST, { args: ['--accept-dialogs'] });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 840 });
  await page.addInitScript(initScript);
  await page.goto(host.url);
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

test('listeners are in place before the first load command', async () => {
  await visible('view-onboarding-key').waitFor();
  const seen = await page.evaluate(() => window.__seen);
  const first = seen.indexOf('invoke:category_options');
  assert.ok(first >= 0, 'category_options is called: ' + seen.join(' '));
  for (const ev of ['rc5-detecte', 'cloud-progress', 'cloud-progress-end', 'nvs-paquet-ouvert']) {
    const at = seen.indexOf('listen:' + ev);
    assert.ok(at >= 0 && at < first, ev + ' listened to before category_options: ' + seen.join(' '));
  }
});

test('first run: the key screen, then the first name; a blank name shows the back end text', async () => {
  await visible('view-onboarding-key').waitFor();
  assert.equal(await visible('view-onboarding').isVisible(), false);
  assert.equal(await page.locator('#btn-settings').isDisabled(), true);
  await shot('first-run');
  await page.click('#btn-onboarding-key-skip');
  await visible('view-onboarding').waitFor();
  assert.equal(await visible('view-onboarding-key').isVisible(), false);

  await page.fill('#onboarding-name', '   ');
  await page.press('#onboarding-name', 'Enter');
  const backEnd = await page.evaluate(() => window.__NVS__.core.invoke('set_user_name', { name: '   ' }).then(() => null, (e) => String(e)));
  assert.ok(backEnd, 'the back end refuses a blank name');
  await page.waitForFunction((t) => document.getElementById('onboarding-error').textContent === t, backEnd);
  assert.equal(await visible('onboarding-error').isVisible(), true);

  await page.fill('#onboarding-name', 'Camille');
  await page.press('#onboarding-name', 'Enter');
  await visible('view-projects').waitFor();
  assert.equal(await page.evaluate(() => window.__NVS__.core.invoke('get_user_name')), 'Camille');
});

test('projects: the empty list and the quick-start guide once', async () => {
  await visible('projects-empty').waitFor();
  assert.equal((await visible('projects-empty').textContent()).trim(),
    "Aucun projet pour l'instant. Créez-en un pour commencer.");
  assert.equal(await page.locator('#projects-body tr[data-project-id]').count(), 0);
  await visible('dlg-quickstart').waitFor();
  await shot('projects-quickstart');
  await page.click('#btn-quickstart-close');
  await visible('dlg-quickstart').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => localStorage.getItem('nvs_quickstart_seen')), 'true');
  await shot('projects');

  // A new start with the name known goes straight to the list, without the guide.
  await page.reload();
  await visible('view-projects').waitFor();
  await visible('projects-empty').waitFor();
  assert.equal(await visible('view-onboarding-key').isVisible(), false);
  await page.waitForTimeout(300);
  assert.equal(await visible('dlg-quickstart').isVisible(), false);
});

test('creating a project opens it on its welcome text; the list opens it again', async () => {
  await page.click('#btn-new-project');
  await visible('dlg-project').waitFor();
  await page.fill('#project-name', '  ');
  await page.press('#project-name', 'Enter');
  await page.waitForFunction(() => document.getElementById('project-error').textContent !== '');
  await page.fill('#project-name', 'Col du Lautaret');
  await page.press('#project-name', 'Enter');
  await visible('view-home').waitFor();
  await page.click('#home-script');
  await page.waitForFunction(() => document.getElementById('home-script').textContent.includes('Col du Lautaret'));
  await visible('home-actions').waitFor();

  await page.click('#btn-home');
  await visible('view-projects').waitFor();
  const rows = page.locator('#projects-body tr[data-project-id]');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 1);
  assert.match(await rows.first().textContent(), /Col du Lautaret/);
  await rows.first().click();
  await visible('view-home').waitFor();
  await page.click('#home-script');
  await page.waitForFunction(() => document.getElementById('home-script').textContent.includes('Col du Lautaret'));
  await page.click('#home-actions .home-btn[data-action="explore"]');
  await visible('view-project').waitFor();
  assert.equal(await visible('topbar-project').textContent(), 'Col du Lautaret');
});

test('settings: the frame, its groups and the search', async () => {
  await page.keyboard.press('Control+,');
  await visible('dlg-settings').waitFor();
  assert.ok(await page.locator('#dlg-settings details.settings-group[data-group]').count() > 1);
  await shot('settings');
  await page.fill('#settings-search', 'zzz');
  await visible('settings-search-empty').waitFor();
  assert.equal((await visible('settings-search-empty').textContent()).trim(),
    'Aucun réglage ne correspond à cette recherche.');
  await page.click('#settings-search-clear');
  await visible('settings-search-empty').waitFor({ state: 'hidden' });
  assert.equal(await page.inputValue('#settings-search'), '');
});

test('erase-all asks first, then clears everything and reloads on the first-run screen', async () => {
  if (!(await visible('dlg-settings').isVisible())) await page.click('#btn-settings');
  const group = page.locator('#dlg-settings details.settings-group:has(#btn-clear-data)');
  if (!(await group.evaluate((d) => d.open))) await group.locator('summary').click();
  const reloaded = page.waitForEvent('load', { timeout: 10000 });
  await page.click('#btn-clear-data');
  await reloaded;
  await visible('view-onboarding-key').waitFor();
  const questions = JSON.parse(await page.evaluate(() => sessionStorage.getItem('nvs_test_questions')));
  assert.equal(questions.length, 1);
  assert.ok(questions[0].startsWith('Êtes-vous sûr(e) ? Cette action supprimera :'), questions[0]);
  const projects = await page.evaluate(() => window.__NVS__.core.invoke('list_projects'));
  assert.deepEqual(projects, []);
});
