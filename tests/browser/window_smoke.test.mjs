// The real window under a private Xvfb on a project with data: the projects list, the project opened,
// two points selected, a screenshot of the whole window. Clicks go through XTest at the places that
// the same page occupies in chromium at the same size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, statSync } from 'node:fs';
import { playwright } from './helpers.mjs';
import { elitechExport } from './screens_common.mjs';
import { missing, sleep, windowHome, hostCall, centre, inChromium, openWindow } from './real_window.mjs';

await playwright();

test('the real window opens a project with data and shows its points compared', { skip: missing || false, timeout: 150000 }, async () => {
  const { work, data, env } = windowHome('nvs-smoke-');
  let win = null;
  try {
    // A project with two points and a logger series each.
    hostCall(env, 'set_user_name', { name: 'Camille' });
    const project = hostCall(env, 'create_project', { name: 'Combe de Malaval' });
    const points = [['Fond de combe', 45.0712, 5.4431, 'Cat3', 'Gr', -4], ['Versant sud', 45.0768, 5.4562, 'Versants', null, 1]];
    for (const [name, latitude, longitude, category, size, base] of points) {
      const p = hostCall(env, 'create_point', { payload: { project_id: project.id, name, latitude, longitude, altitude_m: 1180, category, size } });
      const content = elitechExport({ serial: 'EL' + latitude, base, days: 60, start: '2024-11-01T00:00:00Z' });
      const r = hostCall(env, 'import_elitech', { payload: { point_id: p.id, role: 'Primary', content, file_name: name + '.txt' } });
      assert.equal(r.outcome, 'imported');
    }

    // Where the page puts what we click, measured in chromium at the window's size on the same data.
    const spots = await inChromium({ NVS_DATA_DIR: data }, async (page) => {
      const at = {};
      const row = page.locator('#projects-body tr').first();
      await row.waitFor();
      at.project = await centre(row);
      await row.click();
      const explore = page.locator('#home-actions .home-btn[data-action="explore"]');
      await explore.waitFor({ state: 'visible', timeout: 20000 });
      at.explore = await centre(explore);
      await explore.click();
      await page.locator('#points-body .point-row').nth(1).waitFor();
      at.first = await centre(page.locator('#points-body .point-row .point-meta').nth(0));
      at.second = await centre(page.locator('#points-body .point-row .point-meta').nth(1));
      return at;
    });

    win = await openWindow(env);
    await sleep(2500);
    win.click(spots.project);
    await sleep(6000);
    win.click(spots.explore);
    await sleep(2500);
    win.click(spots.first);
    await sleep(400);
    win.click(spots.second);
    await sleep(3000);
    const shot = win.shot('window-smoke');
    assert.ok(statSync(shot).size > 20000, 'a screenshot with content');
    assert.equal(win.exitCode, null, 'the window is still running: ' + win.stderr);
  } finally {
    await win?.close();
    rmSync(work, { recursive: true, force: true });
  }
});
