// The agent panel through the real back end and the fake Groq service: the automatic comparison
// after a burst of ticks, and an answer rendered as safe formatted text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, watchCalls, groqAnswer, shot } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;
let sent;
const ids = [];

before(async () => {
  world = await startWorldWithFake((url) => ({ NVS_GROQ_BASE_URL: url, NVS_GROQ_TOKEN: 'gsk_' + 'a'.repeat(52) }));
  fake = world.fake;
  page = await freshPage(world);
  sent = watchCalls(page, /^agent_analyze$/, (c) => c.args.payload);
  await createProject(page, 'Combe froide');
  for (const [name, lat] of [['Fond de combe', 45.30], ['Replat', 45.31], ['Crête', 45.32]]) {
    const p = await createPoint(page, { name, latitude: lat, longitude: 5.8, altitude_m: 1100, category: 'Col' });
    ids.push(p.id);
  }
  await page.evaluate(() => loadSettings().catch(() => {}));
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').nth(2).waitFor();
});
after(async () => { await world?.stop(); });

test('three ticks in a burst send one comparison of the three; its answer renders bold and shows tags as text', async () => {
  assert.equal(await page.locator('#agent-question').isDisabled(), false);
  await fake.queue('groq', groqAnswer('Le fond de combe est le plus froid : **-3.4 °C** <script>x</script>\n\n- Replat plus doux'));
  const rows = page.locator('#points-body .point-row');
  for (let i = 0; i < 3; i++) await rows.nth(i).click();
  const text = page.locator('#agent-text');
  await page.locator('#agent-meta', { hasText: 'openai/gpt-oss-20b · 150 tokens' }).waitFor();
  await page.waitForFunction(() => document.querySelector('#agent-text').textContent.includes('Replat plus doux'));
  assert.equal(sent.length, 1);
  assert.equal(sent[0].kind, 'compare');
  assert.equal(sent[0].question, null);
  assert.deepEqual([...sent[0].point_ids].sort(), [...ids].sort());
  assert.equal(await text.locator('strong').first().textContent(), '-3.4 °C');
  assert.match(await text.textContent(), /<script>x<\/script>/);
  assert.equal(await text.locator('script').count(), 0);
  assert.equal(await page.locator('#agent-badge').textContent(), '3 points');
  await shot(page, 'agent-panel-answer');

  // The same set drawn again plans nothing; a question is sent as its own request.
  await page.evaluate(() => renderSelection());
  await page.waitForTimeout(1200);
  assert.equal(sent.length, 1);
  await page.locator('#agent-question').fill('  Pourquoi ?  ');
  await page.locator('#btn-agent-send').click();
  await page.locator('#agent-text', { hasText: 'Réponse de test.' }).waitFor();
  assert.equal(sent.length, 2);
  assert.equal(sent[1].kind, 'question');
  assert.equal(sent[1].question, 'Pourquoi ?');
  assert.equal(await page.locator('#agent-question').inputValue(), '');
});

test('a refused request shows the back end text in the error line', async () => {
  await fake.queue('groq', { status: 401, body: JSON.stringify({ error: { message: 'Invalid API Key', type: 'invalid_request_error', code: 'invalid_api_key' } }) });
  await page.locator('#agent-actions button', { hasText: 'Biais possibles' }).click();
  const err = page.locator('#agent-error');
  await err.waitFor({ state: 'visible' });
  assert.ok((await err.textContent()).length > 0);
  assert.equal(await page.locator('#agent-text').isHidden(), true);
  assert.equal(sent.at(-1).kind, 'biases');
});
