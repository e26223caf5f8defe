// The Groq key screens through the real back end: the first-start card, then the settings group.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorld } from './screens_common.mjs';

await playwright();
let world;
let page;

before(async () => {
  world = await startWorld({ env: { NVS_GROQ_TOKEN: '' } });
  page = await world.browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 840 });
  await page.goto(world.host.url);
});
after(async () => {
  await world?.stop();
});

test('a key pasted at first start is saved; the settings group refuses an empty field and saves a new key', async () => {
  await page.locator('#view-onboarding-key').waitFor();
  assert.equal(await page.locator('#btn-settings').isDisabled(), true);
  const key = 'gsk_' + 'c'.repeat(52);
  await page.locator('#onboarding-key-input').fill('  ' + key + '  ');
  await page.locator('#form-onboarding-key button[type=submit]').click();
  await page.locator('#toast', { hasText: 'Clé enregistrée. L\'agent IA est disponible.' }).waitFor();
  await page.locator('#view-onboarding').waitFor();
  const agent = await page.evaluate(() => state.agent);
  assert.equal(agent.key.configured, true);
  assert.equal(agent.key.length, key.length);

  await page.locator('#onboarding-name').fill('Camille');
  await page.locator('#form-onboarding button[type=submit]').click();
  await page.locator('#btn-quickstart-close').click();
  await page.evaluate(() => ouvrirParametres());
  await page.locator('#dlg-settings[open]').waitFor();
  await page.evaluate(() => el('btn-setting-groq-key').click());
  // Shown in the Groq unit's own error line, next to the field.
  assert.equal(await page.locator('fieldset.unit', { has: page.locator('#btn-setting-groq-key') }).locator('> p.form-error').textContent(),
    'Collez une clé dans le champ avant d\'enregistrer. Laisser le champ vide ne supprime pas la clé déjà en place.');
  await page.evaluate((k) => { el('setting-groq-key-input').value = k; }, 'gsk_' + 'd'.repeat(52));
  await page.evaluate(() => el('btn-setting-groq-key').click());
  await page.locator('#toast', { hasText: 'Clé Groq enregistrée.' }).waitFor();
  assert.equal(await page.locator('#setting-groq-key-input').inputValue(), '');
  assert.equal(await page.evaluate(() => state.agent.key.configured), true);
});
