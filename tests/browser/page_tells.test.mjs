// What the page tells the user, through the real back end with questions drawn in the page (no
// --accept-dialogs): errors of every settings group in sight next to their button, toasts above the
// settings dialog, a port out of range refused in French before any call, the Infoclimat question
// answered "Annuler" then "Confirmer", and the browser mode's file choice for a .nvs package.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { playwright, freshDir } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, watchCalls } from './screens_common.mjs';

await playwright();
let world;
let page;

before(async () => {
  world = await startWorldWithFake((url) => ({
    NVS_INFOCLIMAT_BASE_URL: url, NVS_INFOCLIMAT_TOKEN: 'cle-ic-test', NVS_SERVER_ORIGIN: url,
  }), { hostArgs: [] });
  page = await freshPage(world);
  await createProject(page, 'Vercors');
});
after(async () => { await world?.stop(); });
// Each case starts from the workspace with no window open, whatever the case before left.
beforeEach(async () => {
  await page?.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
});

// The question box the browser host draws in the page; answers it with the button's label.
async function answer(label, hasText) {
  const box = page.locator('dialog.nvs-boite-hote[open]', hasText ? { hasText } : {});
  await box.waitFor();
  await box.locator('button', { hasText: label }).click();
  await box.waitFor({ state: 'detached' });
}

// True when the node lies whole inside the viewport and nothing covers its centre.
async function inSight(locator) {
  return locator.evaluate((n) => {
    const r = n.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top === n || n.contains(top);
  });
}

async function openSettings() {
  await page.locator('#btn-settings').click();
  await page.locator('#dlg-settings[open]').waitFor();
  await page.waitForFunction(() => !document.getElementById('setting-refresh').disabled);
}

async function openGroup(name) {
  const group = page.locator(`details[data-group="${name}"]`);
  if (!(await group.evaluate((d) => d.open))) await group.locator('> summary').click();
}

// The unit's own error line, next to the control that failed.
function unitError(control) {
  return page.locator('fieldset.unit, .unit', { has: page.locator(control) }).locator('> p.form-error[data-erreur-unite]');
}

test('an error of each settings group shows next to its button, in sight', async () => {
  await openSettings();
  const cases = [
    { group: 'services', fill: ['#setting-groq-key-input', ''], click: '#btn-setting-groq-key',
      text: 'Collez une clé dans le champ avant d\'enregistrer.' },
    { group: 'services', fill: ['#setting-infoclimat-key-input', ''], click: '#btn-setting-infoclimat-key',
      text: 'Collez une clé dans le champ avant d\'enregistrer.' },
    { group: 'services', fill: ['#setting-romma-key-input', ''], click: '#btn-setting-romma-key',
      text: 'Collez une clé dans le champ avant d\'enregistrer.' },
    { group: 'services', fill: ['#setting-ssh-host', ''], click: '#btn-save-ssh',
      text: 'L\'adresse de l\'hôte SSH ne peut pas être vide.' },
    { group: 'services', fill: ['#setting-refresh', '0'], change: '#setting-refresh',
      text: 'Indiquez un nombre entier de minutes (1 au minimum).' },
    // The back end's own refusal, through the device group.
    { group: 'profil', fill: ['#setting-appareil-nom', ''], change: '#setting-appareil-nom',
      text: 'Donnez un nom à cet appareil.' },
    // An update check that the server fails.
    { group: 'mises-a-jour', click: '#btn-check-update', text: '', before: () => world.fake.queue('update', { status: 500, body: 'panne' }) },
  ];
  for (const c of cases) {
    await openGroup(c.group);
    if (c.before) await c.before();
    if (c.fill) await page.locator(c.fill[0]).fill(c.fill[1]);
    const control = c.click || c.change;
    if (c.click) await page.locator(c.click).click();
    // Leaving the field sends its change, as a user does; a change sent while it kept the focus
    // came again at the next click, and its refusal moved the dialog under that click.
    else await page.locator(c.change).blur();
    const line = unitError(control);
    await line.waitFor({ state: 'visible' });
    if (c.text) assert.match(await line.textContent(), new RegExp('^' + c.text.replace(/[.()]/g, '\\$&')), control);
    else assert.ok((await line.textContent()).length > 0, control);
    assert.equal(await inSight(line), true, `${control}: its error is in sight`);
    assert.equal(await page.locator('#setting-error').isVisible(), false, 'the bottom line stays hidden');
    // The line sits by the control that failed, not at the far end of the dialog.
    const gap = await line.evaluate((n, sel) => {
      const a = n.getBoundingClientRect();
      const b = document.querySelector(sel).getBoundingClientRect();
      return Math.max(a.top - b.bottom, b.top - a.bottom);
    }, control);
    assert.ok(gap < 100, `${control}: ${gap} px away`);
  }
  await page.locator('#setting-refresh').fill('60');
  await page.locator('#setting-refresh').blur();
  await unitError('#setting-refresh').waitFor({ state: 'hidden' });
  await page.locator('#dlg-settings [data-close]').first().click();
});

test('port 70000 is refused in French before any call, for saving and for testing', async () => {
  await openSettings();
  await openGroup('services');
  const saves = watchCalls(page, /^save_ssh_relay_config$/);
  const tests = watchCalls(page, /^test_ssh_relay_connection$/);
  await page.locator('#setting-ssh-host').fill('relais.example');
  await page.locator('#setting-ssh-user').fill('nivaloe');
  await page.locator('#setting-ssh-port').fill('70000');
  await page.locator('#setting-ssh-key-path').fill('/tmp/cle');
  await page.locator('#btn-save-ssh').click();
  const line = unitError('#btn-save-ssh');
  await line.waitFor({ state: 'visible' });
  assert.equal(await line.textContent(), 'Port : nombre entier de 1 à 65 535 attendu.');
  assert.equal(await inSight(line), true);
  await page.locator('#btn-test-ssh').click();
  await page.locator('#ssh-test-result', { hasText: 'Port : nombre entier de 1 à 65 535 attendu.' }).waitFor();
  assert.equal(saves.length + tests.length, 0, 'nothing was sent');
  // Sent anyway, the back end answers the same French sentence.
  const refusal = await page.evaluate(() => window.__NVS__.core.invoke('save_ssh_relay_config', {
    input: { host: 'h', user: 'u', port: 70000, auth_type: 'key', key_path: '/tmp/cle' },
  }).then(() => 'accepté', (e) => String(e)));
  assert.equal(refusal, 'Port : nombre entier de 1 à 65 535 attendu.');
  await page.locator('#setting-ssh-port').fill('22');
  await page.locator('#setting-ssh-host').fill('');
  await page.locator('#setting-ssh-user').fill('');
  await page.locator('#setting-ssh-key-path').fill('');
  await page.locator('#dlg-settings [data-close]').first().click();
});

test('a toast is readable above the open settings dialog', async () => {
  await openSettings();
  await openGroup('services');
  await page.locator('#setting-groq-key-input').fill('gsk_essai_0123456789');
  await page.locator('#btn-setting-groq-key').click();
  const toast = page.locator('#toast', { hasText: 'Clé Groq enregistrée.' });
  await toast.waitFor({ state: 'visible' });
  assert.equal(await inSight(toast), true, 'nothing of the dialog covers the toast');
  // It never covers the dialog's own buttons.
  const covered = await page.evaluate(() => {
    const t = document.getElementById('toast').getBoundingClientRect();
    return Array.from(document.querySelectorAll('#dlg-settings button')).filter((b) => {
      const r = b.getBoundingClientRect();
      return r.width > 0 && r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
    }).map((b) => b.textContent);
  });
  assert.deepEqual(covered, []);
  await page.locator('#dlg-settings [data-close]').first().click();
});

test('"Annuler" at the Infoclimat interval question sends nothing; "Confirmer" sends the forced call', async () => {
  const fake = world.fake;
  const point = await createPoint(page, {
    name: 'Combe IC', latitude: 45.07, longitude: 5.55, altitude_m: 1050, category: 'Col', infoclimat_station_id: 'STATIC0479',
  });
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row', { hasText: 'Combe IC' }).locator('button', { hasText: 'Détail' }).click();
  await page.locator('#dlg-detail[open]').waitFor();
  const fetchButton = page.locator('#btn-fetch-ic');
  await fetchButton.click();
  await page.locator('#toast', { hasText: 'Combe IC' }).waitFor();
  await page.locator('#btn-fetch-ic:not([disabled])').waitFor();
  const before = (await fake.requests('infoclimat')).length;
  assert.ok(before >= 1);

  await fetchButton.click();
  await answer('Annuler', 'intervalle minimal');
  await page.locator('#btn-fetch-ic:not([disabled])').waitFor();
  assert.equal((await fake.requests('infoclimat')).length, before, 'no request after "Annuler"');
  assert.equal(await page.locator('#ic-fetch-error').count(), 0);

  // The first fetch's toast may still be up with the same name: empty it, so the wait is for this fetch.
  await page.locator('#toast').evaluate((t) => { t.textContent = ''; });
  await fetchButton.click();
  await answer('Confirmer', 'intervalle minimal');
  await page.locator('#toast', { hasText: 'Combe IC' }).waitFor();
  assert.ok((await fake.requests('infoclimat')).length > before, 'the forced call went out');
  const series = await page.evaluate((id) => window.__NVS__.core.invoke('list_series', { point_id: id }), point.id);
  assert.equal(series.length, 1);
  await page.locator('#dlg-detail [data-close]').click();
});

test('a .nvs package typed in the page is inspected; "Annuler" inspects nothing', async () => {
  const dir = freshDir('nvs-paquet-');
  const file = join(dir, 'mise-a-jour.nvs');
  writeFileSync(file, 'pas un paquet');
  const inspections = watchCalls(page, /^inspect_nvs_package$/);
  await openSettings();
  await openGroup('mises-a-jour');
  await page.locator('#btn-open-nvs-package').click();
  const box = page.locator('dialog.nvs-boite-hote[open][data-type="open"]');
  await box.waitFor();
  await answer('Annuler');
  assert.equal(inspections.length, 0);

  await openSettings();
  await openGroup('mises-a-jour');
  await page.locator('#btn-open-nvs-package').click();
  await box.waitFor();
  await box.locator('input').fill(file);
  await box.locator('button', { hasText: 'Ouvrir' }).click();
  await page.locator('#toast.is-error').waitFor({ state: 'visible' });
  assert.equal(inspections.length, 1);
  assert.equal(inspections[0].args.path, file);
  assert.doesNotMatch(await page.locator('#toast').textContent(), /invalid|expected/);
});
