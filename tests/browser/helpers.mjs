// Starts the loopback host on fresh folders and a headless chromium with a fresh profile.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import http from 'node:http';

const here = dirname(fileURLToPath(import.meta.url));

// Exit code 77 marks the test skipped in ctest.
export async function playwright() {
  if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
    console.log('playwright-core is missing: run scripts/install-deps.sh');
    process.exit(77);
  }
  const require = createRequire(import.meta.url);
  return require('playwright-core');
}

export function freshDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Runs a test program until its output matches `ready`; resolves with the match, the process and a
// stop that closes its input (when piped) and ends it.
export function startProgram(exe, { args = [], env = process.env, stdin = 'pipe', ready, what, timeout = 15000 }) {
  const proc = spawn(exe, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${stderr}`)), timeout);
    proc.stdout.on('data', (d) => {
      out += d;
      const match = ready.exec(out);
      if (!match) return;
      clearTimeout(timer);
      resolve({
        match,
        proc,
        async stop() {
          if (proc.exitCode !== null) return;
          const done = new Promise((r) => proc.once('exit', r));
          proc.stdin?.end();
          proc.kill('SIGTERM');
          await done;
        },
      });
    });
    proc.once('exit', (code) => reject(new Error(`${what} ended with ${code}: ${stderr}`)));
  });
}

// Runs `exe serve …args` with its own runtime and data folders; resolves once it printed its URL.
export async function startHost(exe = process.env.NVS_HOST, { args = [], runtimeDir, env: extraEnv = {} } = {}) {
  const runtime = runtimeDir || freshDir('nvs-run-');
  const data = freshDir('nvs-data-');
  // The local key of protected secrets goes there, not into the tester's own configuration.
  const config = freshDir('nvs-config-');
  // Files saved through the page land in a home of the test's own, never the tester's.
  const home = freshDir('nvs-home-');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = {
    ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, NVS_DATA_DIR: data, XDG_CONFIG_HOME: config, DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    ...extraEnv,
  };
  const { match, proc, stop } = await startProgram(exe, {
    args: ['serve', ...args], env, stdin: 'ignore', ready: /^(http:\/\/\S+)\r?\n/m, what: 'host',
  });
  const url = new URL(match[1]);
  return {
    url: url.href,
    origin: url.origin,
    port: Number(url.port),
    token: url.searchParams.get('t'),
    runtime,
    data,
    home: env.HOME,
    config: env.XDG_CONFIG_HOME,
    proc,
    async stop() {
      await stop();
      rmSync(data, { recursive: true, force: true });
      rmSync(config, { recursive: true, force: true });
      rmSync(home, { recursive: true, force: true });
      if (!runtimeDir) rmSync(runtime, { recursive: true, force: true });
    },
  };
}

// Runs `exe serve …args` to its end; resolves with its exit code.
export function runToEnd(exe, args, runtimeDir) {
  const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir, DBUS_SESSION_BUS_ADDRESS: 'disabled:' };
  const proc = spawn(exe, ['serve', ...args], { env, stdio: 'ignore' });
  return new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
}

export async function launchBrowser() {
  const { chromium } = await playwright();
  const profile = freshDir('nvs-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Its crash-report and cache folders go into the profile, not into the tester's home.
    env: { ...process.env, XDG_CONFIG_HOME: join(profile, 'config'), XDG_CACHE_HOME: join(profile, 'cache') },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A raw HTTP request (node's fetch cannot set Host).
export function rawRequest(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The command call carried by an intercepted POST to /__nvs/invoke: the name as a JSON string on the
// first line, then the arguments' JSON text; a file's text or bytes sent beside them (their own
// Content-Type) follow on a third line and are put back where the arguments mark their place, the
// bytes as the array of numbers they would otherwise be.
export function invokeCall(request) {
  const body = request.postDataBuffer() || Buffer.alloc(0);
  const eol = body.indexOf(0x0a);
  if (eol < 0) return null;
  try {
    const name = JSON.parse(body.subarray(0, eol).toString('utf8'));
    const type = request.headers()['content-type'] || '';
    const mark = type.startsWith('application/x-nvs-appel-texte') ? '$texte_joint'
      : type.startsWith('application/x-nvs-appel-octets') ? '$octets_joints' : null;
    if (!mark) return { name, args: JSON.parse(body.subarray(eol + 1).toString('utf8')) };
    const end = body.indexOf(0x0a, eol + 1);
    const tail = body.subarray(end + 1);
    const joined = mark === '$texte_joint' ? tail.toString('utf8') : Array.from(tail);
    const put = (v) => {
      if (Array.isArray(v)) return v.map(put);
      if (v && typeof v === 'object') {
        const keys = Object.keys(v);
        if (keys.length === 1 && keys[0] === mark) return joined;
        return Object.fromEntries(keys.map((k) => [k, put(v[k])]));
      }
      return v;
    };
    return { name, args: put(JSON.parse(body.subarray(eol + 1, end).toString('utf8'))) };
  } catch {
    return null;
  }
}

// The fake server of the outside services (tests/fakes), as a program; resolves with its address
// and a way to queue scenarios and read the requests it recorded.
export async function startFakeServer(exe = process.env.NVS_FAKE_SERVER) {
  const { match, stop } = await startProgram(exe, { ready: /NVS_FAKE_SERVER (\S+)/, what: 'fake server' });
  const url = match[1];
  return {
    url,
    async queue(service, scenario) {
      const r = await fetch(`${url}/__fake/queue/${service}`, { method: 'POST', body: JSON.stringify(scenario) });
      if (!r.ok) throw new Error('queue refused: ' + r.status);
    },
    async requests(service) {
      const r = await fetch(`${url}/__fake/requests?service=${encodeURIComponent(service)}`);
      return r.json();
    },
    stop,
  };
}
