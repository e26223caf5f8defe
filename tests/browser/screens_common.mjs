// Shared set-up of the screen tests: the real host on a fresh data folder with the fake IGN server,
// a page at 1280×840 taken through the first run, and logger exports made up for the tests.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, launchBrowser, invokeCall, startFakeServer } from './helpers.mjs';
import { startFakeIgn } from './fake_ign.mjs';

export const shotsDir = process.env.NVS_SHOTS_DIR || join(process.env.NVS_SOURCE_DIR || '.', 'build', 'browser-shots');

export async function startWorld({ hostArgs = ['--accept-dialogs'], env = {} } = {}) {
  const browser = await launchBrowser();
  const ign = await startFakeIgn(browser.context);
  const host = await startHost(process.env.NVS_HOST, { args: hostArgs, env: { NVS_IGN_BASE_URL: ign.url, ...env } });
  return {
    browser, ign, host,
    async stop() {
      await host.stop().catch(() => {});
      await ign.close().catch(() => {});
      await browser.close().catch(() => {});
    },
  };
}

// startWorld with the fake server of the outside services, whose URL `env(url)` hands the host;
// the world's stop ends the fake too.
export async function startWorldWithFake(env, options = {}) {
  const fake = await startFakeServer();
  let world;
  try {
    world = await startWorld({ ...options, env: env(fake.url) });
  } catch (e) {
    await fake.stop();
    throw e;
  }
  return {
    ...world,
    fake,
    async stop() {
      await world.stop();
      await fake.stop();
    },
  };
}

// A page past the first run (no key, a first name), the guide dismissed, on the projects list.
export async function freshPage(world) {
  const page = await world.browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 840 });
  page.on('dialog', (d) => d.accept().catch(() => {}));
  await page.goto(world.host.url);
  await page.locator('#btn-onboarding-key-skip').click();
  await page.locator('#onboarding-name').fill('Camille');
  await page.locator('#form-onboarding button[type=submit]').click();
  const guide = page.locator('#btn-quickstart-close');
  await guide.waitFor({ state: 'visible' });
  await guide.click();
  await page.locator('#btn-new-project').waitFor({ state: 'visible' });
  return page;
}

// Creates a project from the projects list and enters its workspace through the welcome screen.
export async function createProject(page, name, action = 'explore') {
  await page.locator('#btn-new-project').click();
  await page.locator('#project-name').fill(name);
  await page.locator('#form-project button[type=submit]').click();
  await enterWorkspace(page, action);
}

// From the welcome screen of the project just opened, into its workspace by the action's button.
export async function enterWorkspace(page, action = 'explore') {
  const btn = page.locator(`#home-actions .home-btn[data-action="${action}"]`);
  await btn.waitFor({ state: 'visible', timeout: 20000 });
  await btn.click();
  await page.locator('#view-project').waitFor({ state: 'visible' });
}

export async function call(page, name, args) {
  return page.evaluate(([n, a]) => window.__NVS__.core.invoke(n, a), [name, args]);
}

// Creates a point in the open project; resolves with it.
export async function createPoint(page, fields) {
  const project = await page.evaluate(() => state.project.id);
  return call(page, 'create_point', { payload: { project_id: project, ...fields } });
}

// Opens the settings dialog with the cloud block read again and unfolded.
export async function openCloudBlock(page) {
  await page.click('#btn-settings');
  await page.locator('#dlg-settings[open]').waitFor();
  await page.evaluate(async () => {
    await loadCloudStatus();
    renderCloudStatus();
    el('section-cloud').closest('details').open = true;
  });
}

// True when the back end of this build runs the command (not a placeholder).
export async function available(page, name, args) {
  try {
    await call(page, name, args);
    return true;
  } catch (e) {
    return !/pas encore disponible/.test(String(e));
  }
}

// An ElitechLog text export: hourly readings from `start` over `days` days, a night-cold profile;
// dates written year first, or day first (dd/mm/yyyy) with `dayFirst`.
export function elitechExport({ serial = 'EL20417', start = '2024-06-01T00:00:00Z', days = 240, base = -2, swing = 9, seed = 1, dayFirst = false } = {}) {
  const lines = ['Elitech RC-5', 'Serial Number;' + serial, 'Log Interval;60 min', '', 'No.;Time;Temperature(°C);Humidity(%RH)'];
  let r = seed;
  const rand = () => { r = (r * 16807) % 2147483647; return r / 2147483647; };
  const t0 = Date.parse(start);
  for (let i = 0; i < days * 24; i++) {
    const t = new Date(t0 + i * 3600000);
    const hour = t.getUTCHours();
    const day = Math.floor(i / 24);
    const doy = Math.floor((t - Date.UTC(t.getUTCFullYear(), 0, 1)) / 86400000);
    const drift = 3 * Math.sin(day / 6) + 9 * Math.cos((2 * Math.PI * (doy - 200)) / 365);
    const temp = base + drift + swing * Math.sin(((hour - 9) / 24) * 2 * Math.PI) + (rand() - 0.5) * 1.6;
    const iso = t.toISOString();
    const stamp = dayFirst ? iso.slice(8, 10) + '/' + iso.slice(5, 7) + '/' + iso.slice(0, 4) + ' ' + iso.slice(11, 19) : iso.slice(0, 19).replace('T', ' ');
    lines.push([i + 1, stamp, temp.toFixed(1).replace('.', ','), Math.round(70 + 20 * rand())].join(';'));
  }
  return lines.join('\r\n') + '\r\n';
}

// Imports an elitechExport(options) file through the back end as the point's primary series.
export async function addElitechSeries(page, pointId, options) {
  const r = await call(page, 'import_elitech', { payload: {
    point_id: pointId, role: 'Primary', content: elitechExport(options), file_name: options.serial + '.txt',
  } });
  assert.equal(r.outcome, 'imported');
}

export function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  return page.screenshot({ path: join(shotsDir, name + '.png') });
}

// Opens the import window; with a `format`, picks it in the file tab.
export async function openImport(page, format) {
  await page.locator('#btn-import').click();
  await page.locator('#dlg-import[open]').waitFor();
  if (!format) return;
  await page.locator('#import-tabs .import-groupe[data-groupe="fichier"]').click();
  await page.locator('#import-format').selectOption(format);
}

// Picks a point in the import window by its name.
export async function choosePoint(page, name) {
  const option = await page.locator('#import-point option', { hasText: name }).getAttribute('value');
  await page.locator('#import-point').selectOption(option);
}

// Loads a file into the import window's chooser.
export async function chooseFile(page, name, text) {
  await page.locator('#import-file').setInputFiles({ name, mimeType: 'text/plain', buffer: Buffer.from(text, 'utf8') });
}

// Fulfils the next save_export_file call with `path` and hands back what the page sent.
export async function captureSave(page, path) {
  let sent = null;
  await page.route('**/__nvs/invoke', async (route) => {
    const body = invokeCall(route.request());
    if (body && body.name === 'save_export_file') {
      sent = body.args;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(path) });
      return;
    }
    await route.fallback();
  });
  return () => sent;
}

// Holds the page's next call named `name` until `release(answer)`: the answer given, or the back end's
// own when none. `asked` resolves with the held request.
export async function holdCall(page, name) {
  let release;
  const released = new Promise((r) => { release = r; });
  let asked;
  const askedP = new Promise((r) => { asked = r; });
  let held = false;
  await page.route('**/__nvs/invoke', async (route) => {
    const c = invokeCall(route.request());
    if (held || !c || c.name !== name) { await route.fallback(); return; }
    held = true;
    asked(route.request());
    const answer = await released;
    // The page may have gone meanwhile.
    if (answer === undefined) await route.fallback().catch(() => {});
    else await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }).catch(() => {});
  });
  return { asked: askedP, release };
}

// Records the calls the page sends whose name matches `name`, as `pick(call)`.
export function watchCalls(page, name, pick = (c) => c) {
  const calls = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/__nvs/invoke')) return;
    const c = invokeCall(r);
    if (c && name.test(c.name)) calls.push(pick(c));
  });
  return calls;
}

// A fake Groq scenario: one chat completion answering `content`.
export function groqAnswer(content) {
  return {
    status: 200,
    body: JSON.stringify({
      id: 'chatcmpl-fake', object: 'chat.completion', model: 'openai/gpt-oss-20b',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 120, completion_tokens: 30, total_tokens: 150 },
    }),
  };
}
