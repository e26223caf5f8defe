// The real window under a private Xvfb with a simulated RC-5 plugged in: the loggers page opened from
// the projects list, its first logger read, a screenshot of the whole window kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { playwright, freshDir, startHost, launchBrowser } from './helpers.mjs';
import { shotsDir } from './screens_common.mjs';
import { startSim, extraPorts } from './rc5_sim.mjs';

await playwright();
const host = process.env.NVS_HOST;
const app = host ? join(dirname(host), 'nivaloe') : '';
const missing = !existsSync(app) ? 'the nivaloe executable is not built'
  : !existsSync('/usr/bin/Xvfb') ? 'Xvfb is not installed' : null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function hostCall(env, name, args) {
  const out = execFileSync(host, ['call', name, JSON.stringify(args)], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  return JSON.parse(out.toString());
}

function xclick(display, x, y) {
  const script = `
import ctypes, time
x11 = ctypes.CDLL('libX11.so.6'); xt = ctypes.CDLL('libXtst.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x11.XOpenDisplay(b'${display}'))
xt.XTestFakeMotionEvent(d, -1, ${Math.round(x)}, ${Math.round(y)}, 0); x11.XFlush(d); time.sleep(0.1)
xt.XTestFakeButtonEvent(d, 1, 1, 0); x11.XFlush(d); time.sleep(0.05)
xt.XTestFakeButtonEvent(d, 1, 0, 0); x11.XFlush(d)
x11.XCloseDisplay(d)
`;
  execFileSync('python3', ['-c', script]);
}

function windowOrigin(display) {
  const tree = execFileSync('xwininfo', ['-root', '-tree', '-display', display]).toString();
  const line = tree.split('\n').find((l) => /"Nivaloe"/.test(l) && /1280x840/.test(l));
  if (!line) return null;
  const m = line.match(/1280x840\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/);
  return m ? { x: Number(m[3]), y: Number(m[4]) } : null;
}

test('the real window opens the loggers page with a simulated logger', { skip: missing || false, timeout: 150000 }, async () => {
  const work = freshDir('nvs-window-rc5-');
  const data = join(work, 'data');
  const run = join(work, 'run');
  mkdirSync(data);
  mkdirSync(run, { mode: 0o700 });
  const sim = await startSim(join(work, 'rc5-a'), ['--records', '800', '--serial', 'ELW0000001']);
  const env = {
    ...process.env, NVS_DATA_DIR: data, XDG_RUNTIME_DIR: run, HOME: work, DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    NO_AT_BRIDGE: '1', NVS_IGN_BASE_URL: 'http://127.0.0.1:9', NVS_RC5_EXTRA_PORTS: extraPorts(work, ['rc5-a']),
  };
  let xvfb = null;
  let win = null;
  try {
    hostCall(env, 'set_user_name', { name: 'Camille' });
    hostCall(env, 'create_project', { name: 'Combe de Malaval' });

    // Where the entry button stands, measured in chromium at the window's size on the same data.
    let entry = null;
    {
      const h = await startHost(host, { env: { NVS_DATA_DIR: data, NVS_RC5_EXTRA_PORTS: env.NVS_RC5_EXTRA_PORTS } });
      const b = await launchBrowser();
      try {
        const page = await b.context.newPage();
        await page.setViewportSize({ width: 1280, height: 840 });
        await page.goto(h.url);
        await page.locator('#projects-body tr').first().waitFor();
        await page.locator('#elitech-entry-note', { hasText: '1 logger RC-5 branché' }).waitFor({ timeout: 20000 });
        const r = await page.locator('#btn-elitech').boundingBox();
        entry = { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      } finally {
        await b.close();
        await h.stop().catch(() => {});
      }
    }

    const displayFile = join(work, 'display');
    writeFileSync(displayFile, '');
    xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let displayNumber = '';
    xvfb.stdio[3].on('data', (d) => { displayNumber += d; });
    for (let i = 0; i < 100 && !displayNumber.trim(); i++) await sleep(100);
    assert.ok(displayNumber.trim(), 'Xvfb started');
    const display = ':' + displayNumber.trim();
    let stderr = '';
    win = spawn(app, [], { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
    win.stderr.on('data', (d) => { stderr += d; });
    let origin = null;
    for (let i = 0; i < 100 && !origin; i++) {
      await sleep(200);
      assert.equal(win.exitCode, null, 'window ended early: ' + stderr);
      try { origin = windowOrigin(display); } catch (e) { origin = null; }
    }
    assert.ok(origin, 'a 1280x840 window named Nivaloe');
    // The page asks the watcher to announce the plugged logger again once it listens.
    await sleep(7000);
    xclick(display, origin.x + entry.x, origin.y + entry.y);
    await sleep(8000);
    mkdirSync(shotsDir, { recursive: true });
    const shot = join(shotsDir, 'window-rc5.png');
    execFileSync('import', ['-display', display, '-window', 'root', '-crop', `1280x840+${origin.x}+${origin.y}`, '+repage', shot]);
    assert.ok(statSync(shot).size > 20000, 'a screenshot with content');
    assert.equal(win.exitCode, null, 'the window is still running: ' + stderr);
  } finally {
    if (win && win.exitCode === null) {
      const done = new Promise((r) => win.once('exit', r));
      win.kill('SIGTERM');
      await Promise.race([done, sleep(5000)]);
      if (win.exitCode === null) win.kill('SIGKILL');
    }
    if (xvfb) xvfb.kill('SIGTERM');
    await sim.stop().catch(() => {});
    rmSync(work, { recursive: true, force: true });
  }
});
