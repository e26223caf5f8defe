// The agent panel's availability and busy state through the real back end and the fake Groq service:
// a key saved in Settings wakes the open project's panel, a running request blocks a second send,
// and leaving the project during a request leaves the next panel ready, its late answer dropped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright, invokeCall } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, groqAnswer } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;
const sent = [];
const held = [];

before(async () => {
  // No Groq key anywhere: the user saves one in Settings.
  world = await startWorldWithFake((url) => ({ NVS_GROQ_BASE_URL: url }));
  fake = world.fake;
  page = await freshPage(world);
  // Requests of the panel are held until the test lets them go.
  await page.route('**/__nvs/invoke', async (route) => {
    const c = invokeCall(route.request());
    if (c && c.name === 'agent_analyze') {
      sent.push(c.args.payload);
      held.push(route);
      return;
    }
    await route.fallback();
  });
  await createProject(page, 'Combe froide');
  for (const [name, lat] of [['Fond de combe', 45.30], ['Replat', 45.31]]) {
    await createPoint(page, { name, latitude: lat, longitude: 5.8, altitude_m: 1100, category: 'Col' });
  }
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').nth(1).waitFor();
});
after(async () => { await world?.stop(); });

async function waitHeld(n) {
  while (held.length < n) await new Promise((r) => setTimeout(r, 20));
}

test('a key saved in Settings wakes the open panel', async () => {
  assert.equal(await page.locator('#agent-question').isDisabled(), true);
  assert.equal(await page.locator('#btn-agent-send').isDisabled(), true);
  assert.match(await page.locator('#agent-placeholder').textContent(), /Groq/);
  await page.locator('#btn-settings').click();
  await page.locator('#dlg-settings[open]').waitFor();
  await page.evaluate((k) => { el('setting-groq-key-input').value = k; }, 'gsk_' + 'e'.repeat(52));
  await page.evaluate(() => el('btn-setting-groq-key').click());
  await page.locator('#toast', { hasText: 'Clé Groq enregistrée.' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#dlg-settings').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#agent-question').isDisabled(), false);
  assert.equal(await page.locator('#btn-agent-send').isDisabled(), false);
  assert.equal(await page.locator('#agent-placeholder').textContent(), 'Sélectionnez des points sur la carte, ou posez une question.');
  assert.equal(await page.locator('#agent-actions button', { hasText: 'Résumer l\'état du projet' }).isDisabled(), false);
});

test('a running request blocks a second send; leaving the project frees the next panel and drops the answer', async () => {
  await page.locator('#agent-question').fill('Où fait-il le plus froid ?');
  await page.locator('#btn-agent-send').click();
  await waitHeld(1);
  assert.equal(await page.locator('#btn-agent-send').isDisabled(), true);
  assert.equal(await page.locator('#agent-actions button').first().isDisabled(), true);
  assert.equal(await page.locator('#agent-output').evaluate((o) => o.classList.contains('is-busy')), true);
  assert.equal(await page.locator('#agent-placeholder').textContent(), 'Question envoyée…');
  // A second question while the first runs is not sent, neither by the button nor by Enter.
  await page.locator('#agent-question').fill('Et le plus chaud ?');
  await page.locator('#agent-question').press('Enter');
  await page.locator('#btn-agent-send').click({ force: true });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(sent.length, 1);

  // Leaving the project, then opening it again, while the request still runs.
  await page.locator('#btn-home').click();
  await page.locator('#projects-body tr', { hasText: 'Combe froide' }).click();
  const explore = page.locator('#home-actions .home-btn[data-action="explore"]');
  await explore.waitFor({ state: 'visible', timeout: 20000 });
  await explore.click();
  await page.locator('#view-project').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#agent-output').evaluate((o) => o.classList.contains('is-busy')), false);
  assert.equal(await page.locator('#btn-agent-send').isDisabled(), false);
  assert.equal(await page.locator('#agent-placeholder').textContent(), 'Sélectionnez des points sur la carte, ou posez une question.');

  // The first request's answer comes back late and is dropped.
  await fake.queue('groq', groqAnswer('Réponse tardive.'));
  const answered = page.waitForResponse((r) => r.url().endsWith('/__nvs/invoke') && r.request().postData().startsWith('"agent_analyze"'));
  await held[0].continue();
  await answered;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await page.locator('#agent-text').isHidden(), true);
  assert.equal(await page.locator('#agent-placeholder').isVisible(), true);

  // A new question runs to its answer.
  await fake.queue('groq', groqAnswer('Le fond de combe.'));
  await page.locator('#agent-question').fill('Où fait-il le plus froid ?');
  await page.locator('#btn-agent-send').click();
  await waitHeld(2);
  assert.equal(sent.length, 2);
  await held[1].continue();
  await page.locator('#agent-text', { hasText: 'Le fond de combe.' }).waitFor();
  assert.equal(await page.locator('#btn-agent-send').isDisabled(), false);
});
