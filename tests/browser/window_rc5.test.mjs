// The real window under a private Xvfb with a simulated RC-5 plugged in: the loggers page opened from
// the projects list, its first logger read, a screenshot of the whole window kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { playwright } from './helpers.mjs';
import { missing, sleep, windowHome, hostCall, centre, inChromium, openWindow } from './real_window.mjs';
import { startSim, extraPorts } from './rc5_sim.mjs';

await playwright();

test('the real window opens the loggers page with a simulated logger', { skip: missing || false, timeout: 150000 }, async () => {
  const { work, data, env } = windowHome('nvs-window-rc5-');
  const sim = await startSim(join(work, 'rc5-a'), ['--records', '800', '--serial', 'ELW0000001']);
  env.NVS_RC5_EXTRA_PORTS = extraPorts(work, ['rc5-a']);
  let win = null;
  try {
    hostCall(env, 'set_user_name', { name: 'Camille' });
    hostCall(env, 'create_project', { name: 'Combe de Malaval' });

    // Where the entry button stands, measured in chromium at the window's size on the same data.
    const entry = await inChromium({ NVS_DATA_DIR: data, NVS_RC5_EXTRA_PORTS: env.NVS_RC5_EXTRA_PORTS }, async (page) => {
      await page.locator('#projects-body tr').first().waitFor();
      await page.locator('#elitech-entry-note', { hasText: '1 logger RC-5 branché' }).waitFor({ timeout: 20000 });
      return centre(page.locator('#btn-elitech'));
    });

    win = await openWindow(env);
    // The page asks the watcher to announce the plugged logger again once it listens.
    await sleep(7000);
    win.click(entry);
    await sleep(8000);
    const shot = win.shot('window-rc5');
    assert.ok(statSync(shot).size > 20000, 'a screenshot with content');
    assert.equal(win.exitCode, null, 'the window is still running: ' + win.stderr);
  } finally {
    await win?.close();
    await sim.stop().catch(() => {});
    rmSync(work, { recursive: true, force: true });
  }
});
