// The application's own loopback host (nivaloe-host serve): the embedded page, the token, the dispatcher.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { playwright, startHost, launchBrowser, rawRequest } from './helpers.mjs';

await playwright();
const hasPage = existsSync(join(process.env.NVS_SOURCE_DIR, 'ui', 'index.html'));
let host;

before(async () => { host = await startHost(process.env.NVS_HOST); });
after(async () => { await host?.stop(); });

test('commands need the token; unknown names reject with the shell text', async () => {
  const headers = { Host: `127.0.0.1:${host.port}`, 'Content-Type': 'application/json' };
  const body = JSON.stringify('nope') + '\n{}';
  const refused = await rawRequest(host.port, { method: 'POST', path: '/__nvs/invoke', headers, body });
  assert.equal(refused.status, 401);
  const res = await rawRequest(host.port, {
    method: 'POST', path: '/__nvs/invoke', headers: { ...headers, 'X-NVS-Token': host.token }, body,
  });
  assert.equal(res.status, 422);
  assert.equal(res.body, 'Command nope not found');
});

test('the page loads with the bridge and rejects unknown commands', { skip: !hasPage && 'no ui/ page in this tree' }, async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const res = await page.goto(host.url);
    assert.equal(res.status(), 200);
    assert.match(res.headers()['content-security-policy'], /script-src 'self'/);
    const text = await page.evaluate(() => window.__NVS__.core.invoke('nope', {}).then(() => 'resolved', (e) => e));
    assert.equal(text, 'Command nope not found');
  } finally {
    await browser.close();
  }
});

test('list_points without its key rejects with the dispatcher French missing-key text', { skip: !hasPage && 'no ui/ page in this tree' }, async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(host.url);
    const text = await page.evaluate(() => window.__NVS__.core.invoke('list_points', {}).then(() => 'resolved', (e) => e));
    assert.equal(text, 'Projet : valeur manquante.');
  } finally {
    await browser.close();
  }
});
