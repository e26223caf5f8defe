// The agent panel's availability and busy state through the real back end and the fake Groq service:
// a key saved in Settings wakes the open project's panel, a running request blocks a second send,
// leaving the project during a request leaves the next panel ready, its late answer dropped, and a
// question asked during an automatic comparison supersedes it.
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

// Waits for the panel's n-th request; a request that never comes fails the test with the panel's state.
async function waitHeld(n) {
  for (let i = 0; held.length < n; i++) {
    if (i === 3000) {
      const state = await page.evaluate(() => ({ placeholder: el('agent-placeholder').textContent, send: el('btn-agent-send').disabled }));
      assert.fail('request ' + n + ' of the agent panel never sent: ' + JSON.stringify(state));
    }
    await new Promise((r) => setTimeout(r, 20));
  }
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

test('a question asked during an automatic comparison supersedes it; a second question waits with a word', async () => {
  const first = held.length;
  const rows = page.locator('#points-body .point-row');
  await rows.nth(0).click();
  await rows.nth(1).click();
  await waitHeld(first + 1);
  assert.equal(sent.at(-1).kind, 'compare');
  assert.equal(await page.locator('#agent-placeholder').textContent(), 'Analyse en cours…');
  assert.equal(await page.locator('#agent-actions button').first().isDisabled(), true);
  assert.equal(await page.locator('#btn-agent-send').isDisabled(), false);

  await page.locator('#agent-question').fill('Laquelle gèle le plus ?');
  await page.locator('#agent-question').press('Enter');
  await waitHeld(first + 2);
  assert.deepEqual([sent.at(-1).kind, sent.at(-1).question], ['question', 'Laquelle gèle le plus ?']);
  assert.equal(await page.locator('#agent-question').inputValue(), '');
  assert.equal(await page.locator('#agent-placeholder').textContent(), 'Question envoyée…');

  // Another question while this one runs is not sent: the panel says so and keeps it in the field.
  await page.locator('#agent-question').fill('Et demain ?');
  await page.locator('#agent-question').press('Enter');
  await page.locator('#toast', { hasText: 'L\'agent répond encore à la demande précédente' }).waitFor();
  assert.equal(await page.locator('#agent-question').inputValue(), 'Et demain ?');
  assert.equal(await page.locator('#btn-agent-send').isDisabled(), true);
  assert.equal(held.length, first + 2);

  // The question's answer shows; the comparison's, coming later, is dropped.
  await fake.queue('groq', groqAnswer('La doline gèle le plus.'));
  await held[first + 1].continue();
  await page.locator('#agent-text', { hasText: 'La doline gèle le plus.' }).waitFor();
  await fake.queue('groq', groqAnswer('Comparaison tardive.'));
  const answered = page.waitForResponse((r) => r.url().endsWith('/__nvs/invoke') && r.request().postData().startsWith('"agent_analyze"'));
  await held[first].continue();
  await answered;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.doesNotMatch(await page.locator('#agent-text').textContent(), /Comparaison tardive/);
  assert.equal(await page.locator('#btn-agent-send').isDisabled(), false);
  // Both requests reached the model, the question first.
  const asked = (await fake.requests('groq')).slice(-2).map((r) => r.body);
  assert.match(asked[0], /Laquelle gèle le plus \?/);
  assert.match(asked[1], /Compare ces points/);
});
