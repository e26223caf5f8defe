// The real window under a private Xvfb: a home for it, the host's command line on the same data, the
// page measured in chromium at the window's size, clicks through XTest and screenshots of the window.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { freshDir, startHost, launchBrowser } from './helpers.mjs';
import { shotsDir } from './screens_common.mjs';

const host = process.env.NVS_HOST;
const app = host ? join(dirname(host), 'nivaloe') : '';

// Why the window cannot run here, or null.
export const missing = !existsSync(app) ? 'the nivaloe executable is not built'
  : !existsSync('/usr/bin/Xvfb') ? 'Xvfb is not installed' : null;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fresh home with its data and runtime folders, and the environment of the window and of hostCall.
export function windowHome(prefix) {
  const work = freshDir(prefix);
  const data = join(work, 'data');
  const run = join(work, 'run');
  mkdirSync(data);
  mkdirSync(run, { mode: 0o700 });
  const env = {
    ...process.env, NVS_DATA_DIR: data, XDG_RUNTIME_DIR: run, HOME: work, DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    NO_AT_BRIDGE: '1', NVS_IGN_BASE_URL: 'http://127.0.0.1:9',
  };
  return { work, data, env };
}

export function hostCall(env, name, args) {
  const out = execFileSync(host, ['call', name, JSON.stringify(args)], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  return JSON.parse(out.toString());
}

export async function centre(locator) {
  const r = await locator.boundingBox();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
}

// Resolves with measure(page), the page served by a host with `env` and shown at the window's size.
export async function inChromium(env, measure) {
  const h = await startHost(host, { env });
  let b = null;
  try {
    b = await launchBrowser();
    const page = await b.context.newPage();
    await page.setViewportSize({ width: 1280, height: 840 });
    await page.goto(h.url);
    return await measure(page);
  } finally {
    await b?.close();
    await h.stop().catch(() => {});
  }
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

// A private X server and the real window on it with `env`; resolves once the window shows.
export async function openWindow(env) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let win = null;
  let stderr = '';
  const close = async () => {
    if (win && win.exitCode === null) {
      const done = new Promise((r) => win.once('exit', r));
      win.kill('SIGTERM');
      await Promise.race([done, sleep(5000)]);
      if (win.exitCode === null) win.kill('SIGKILL');
    }
    xvfb.kill('SIGTERM');
  };
  try {
    let displayNumber = '';
    xvfb.stdio[3].on('data', (d) => { displayNumber += d; });
    for (let i = 0; i < 100 && !displayNumber.trim(); i++) await sleep(100);
    assert.ok(displayNumber.trim(), 'Xvfb started');
    const display = ':' + displayNumber.trim();
    win = spawn(app, [], { env: { ...env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
    win.stderr.on('data', (d) => { stderr += d; });
    let origin = null;
    for (let i = 0; i < 100 && !origin; i++) {
      await sleep(200);
      assert.equal(win.exitCode, null, 'window ended early: ' + stderr);
      try { origin = windowOrigin(display); } catch (e) { origin = null; }
    }
    assert.ok(origin, 'a 1280x840 window named Nivaloe');
    return {
      get exitCode() { return win.exitCode; },
      get stderr() { return stderr; },
      // Clicks at a place of the page, measured by inChromium.
      click(p) { xclick(display, origin.x + p.x, origin.y + p.y); },
      // Saves the window's picture as shotsDir/<name>.png; returns its path.
      shot(name) {
        mkdirSync(shotsDir, { recursive: true });
        const file = join(shotsDir, name + '.png');
        execFileSync('import', ['-display', display, '-window', 'root', '-crop', `1280x840+${origin.x}+${origin.y}`, '+repage', file]);
        return file;
      },
      close,
    };
  } catch (e) {
    await close();
    throw e;
  }
}
