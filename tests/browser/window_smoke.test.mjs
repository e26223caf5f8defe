// The real window under a private Xvfb on a project with data: the projects list, the project opened,
// two points selected, a screenshot of the whole window. Clicks go through XTest at the places that
// the same page occupies in chromium at the same size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { playwright, freshDir, startHost, launchBrowser } from './helpers.mjs';
import { elitechExport, shotsDir } from './screens_common.mjs';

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

// Moves the pointer and clicks through XTest (python ctypes over libXtst).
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

test('the real window opens a project with data and shows its points compared', { skip: missing || false, timeout: 150000 }, async () => {
  const work = freshDir('nvs-smoke-');
  const data = join(work, 'data');
  const run = join(work, 'run');
  mkdirSync(data);
  mkdirSync(run, { mode: 0o700 });
  const env = {
    ...process.env, NVS_DATA_DIR: data, XDG_RUNTIME_DIR: run, HOME: work, DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    NO_AT_BRIDGE: '1', NVS_IGN_BASE_URL: 'http://127.0.0.1:9',
  };
  let xvfb = null;
  let win = null;
  try {
    // A project with two points and a logger series each.
    hostCall(env, 'set_user_name', { name: 'Camille' });
    const project = hostCall(env, 'create_project', { name: 'Combe de Malaval' });
    const points = [['Fond de combe', 45.0712, 5.4431, 'Cat3', 'Gr', -4], ['Versant sud', 45.0768, 5.4562, 'Versants', null, 1]];
    for (const [name, latitude, longitude, category, size, base] of points) {
      const p = hostCall(env, 'create_point', { payload: { project_id: project.id, name, latitude, longitude, altitude_m: 1180, category, size } });
      const file = join(work, name + '.txt');
      writeFileSync(file, elitechExport({ serial: 'EL' + latitude, base, days: 60, start: '2024-11-01T00:00:00Z' }));
      const r = hostCall(env, 'import_elitech', { payload: { point_id: p.id, role: 'Primary', content: readFileSync(file, 'utf8'), file_name: name + '.txt' } });
      assert.equal(r.outcome, 'imported');
    }

    // Where the page puts what we click, measured in chromium at the window's size on the same data.
    const spots = {};
    {
      const h = await startHost(host, { env: { NVS_DATA_DIR: data } });
      const b = await launchBrowser();
      try {
        const page = await b.context.newPage();
        await page.setViewportSize({ width: 1280, height: 840 });
        await page.goto(h.url);
        const centre = async (loc) => { const r = await loc.boundingBox(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; };
        const row = page.locator('#projects-body tr').first();
        await row.waitFor();
        spots.project = await centre(row);
        await row.click();
        const explore = page.locator('#home-actions .home-btn[data-action="explore"]');
        await explore.waitFor({ state: 'visible', timeout: 20000 });
        spots.explore = await centre(explore);
        await explore.click();
        await page.locator('#points-body .point-row').nth(1).waitFor();
        spots.first = await centre(page.locator('#points-body .point-row .point-meta').nth(0));
        spots.second = await centre(page.locator('#points-body .point-row .point-meta').nth(1));
      } finally {
        await b.close();
        await h.stop().catch(() => {});
      }
    }

    // A private X server and the real window.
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
    await sleep(2500);
    const click = (p) => xclick(display, origin.x + p.x, origin.y + p.y);
    click(spots.project);
    await sleep(6000);
    click(spots.explore);
    await sleep(2500);
    click(spots.first);
    await sleep(400);
    click(spots.second);
    await sleep(3000);
    mkdirSync(shotsDir, { recursive: true });
    const shot = join(shotsDir, 'window-smoke.png');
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
    rmSync(work, { recursive: true, force: true });
  }
});
