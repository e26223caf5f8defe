// The loopback host under slow, oversized and many-tab use: connections that never finish their
// headers hold nothing, bodies have a ceiling, a request costs less than three times its body, and
// several tabs of one browser keep working.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync, writeFileSync } from 'node:fs';
import { playwright, startHost, launchBrowser, rawRequest } from './helpers.mjs';

await playwright();
const exe = process.env.NVS_TEST_HOST;
let host;

before(async () => { host = await startHost(exe); });
after(async () => { await host?.stop(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Rejects when `promise` has not settled after `ms`: a stalled host fails the test instead of hanging it.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what + ': no answer')), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function call(name, args, extra = {}) {
  return rawRequest(host.port, {
    method: 'POST', path: '/__nvs/invoke',
    headers: { Host: `127.0.0.1:${host.port}`, 'X-NVS-Token': host.token, ...extra },
    body: JSON.stringify(name) + '\n' + args,
  });
}

test('connections that never finish their headers hold nothing and are closed', { timeout: 60000 }, async () => {
  const stalled = [];
  const closed = [];
  for (let i = 0; i < 40; i++) {
    const s = net.connect(host.port, '127.0.0.1');
    s.on('error', () => {});
    closed.push(new Promise((r) => s.once('close', r)));
    s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n`);
    stalled.push(s);
  }
  // One more header line every half second: each read alone is quick, the head never ends.
  const trickle = setInterval(() => { for (const s of stalled) if (!s.destroyed) s.write('X-Lent: 1\r\n'); }, 500);
  try {
    await sleep(300);
    const res = await within(4000, call('echo', '{"a":1}'), 'a command beside 40 stalled connections');
    assert.equal(res.status, 200);
    assert.equal(res.body, '{"a":1}');
    await within(20000, Promise.all(closed), 'the stalled connections closed by the host');
  } finally {
    clearInterval(trickle);
    for (const s of stalled) s.destroy();
  }
});

test('bodies above the ceiling are refused before they are read', async () => {
  const huge = String(200 * 1024 * 1024);
  const refused = await within(5000, rawRequest(host.port, {
    method: 'POST', path: '/__nvs/invoke',
    headers: { Host: `127.0.0.1:${host.port}`, 'X-NVS-Token': host.token, 'Content-Length': huge },
  }).catch((e) => ({ status: 'error ' + e.code })), 'an oversized body');
  assert.equal(refused.status, 413);
  // A dialog's answer is small, and no other route takes a body at all.
  const headers = { Host: `127.0.0.1:${host.port}`, 'X-NVS-Token': host.token };
  const answer = await rawRequest(host.port, {
    method: 'POST', path: '/__nvs/dialog', headers, body: JSON.stringify({ id: 1, path: 'x'.repeat(100_000) }),
  });
  assert.equal(answer.status, 413);
  const page = await rawRequest(host.port, {
    path: '/?t=' + host.token, headers: { Host: headers.Host, 'Content-Length': 1000 }, body: 'x'.repeat(1000),
  });
  assert.equal(page.status, 413);
  const small = await call('echo', '[1]');
  assert.equal(small.status, 200);
});

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]) * 1024;
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

test('a request costs the application host less than three times its body, whatever it holds', async () => {
  // The application's own host: the argument text is read into the command's arguments. Each body is
  // sent in one piece, then without a length (in chunks); the hostile ones are refused.
  const app = await startHost(process.env.NVS_HOST);
  try {
    const mib = 1024 * 1024;
    const lines = '15/01/2024 06:00;-2,5;80\n'.repeat(2_800_000);
    const cases = [
      ['a long unread text', 'list_projects', JSON.stringify({ inutile: 'x'.repeat(64 * mib) }), 200],
      ['a delimited file', 'preview_delimited', JSON.stringify({ content: lines, max_rows: 12 }), 200],
      ['one line of 5 M fields', 'preview_delimited', JSON.stringify({ content: '1;'.repeat(5_000_000), max_rows: 201 }), 200],
      ['a text that never ends', 'list_projects', '{"x":"' + 'a'.repeat(64 * mib), 422],
      ['many tiny values', 'list_projects', '{"x":[' + '0,'.repeat(32 * mib) + '0]}', 422],
      ['arrays nested to the limit', 'list_projects', '{"x":[' + (('['.repeat(254) + ']'.repeat(254) + ',').repeat(130_000)) + '0]}', 422],
    ];
    for (const [what, name, args, status] of cases) {
      const body = JSON.stringify(name) + '\n' + args;
      for (const chunked of [false, true]) {
        writeFileSync(`/proc/${app.proc.pid}/clear_refs`, '5');  // the peak starts again from now
        const before = memory(app.proc.pid);
        const headers = { Host: `127.0.0.1:${app.port}`, 'X-NVS-Token': app.token };
        if (!chunked) headers['Content-Length'] = Buffer.byteLength(body);
        const res = await rawRequest(app.port, { method: 'POST', path: '/__nvs/invoke', headers, body });
        assert.equal(res.status, status, `${what}: ${res.body.slice(0, 200)}`);
        const grown = memory(app.proc.pid).peak - before.rss;
        assert.ok(grown < 3 * body.length, `${what}${chunked ? ' in chunks' : ''}: the peak grew by ${grown} bytes for a body of ${body.length}`);
      }
    }
  } finally {
    await app.stop();
  }
});

test('several tabs of one browser keep calling commands and receiving events', { timeout: 90000 }, async () => {
  const browser = await launchBrowser();
  try {
    const pages = [];
    for (let i = 0; i < 8; i++) {
      const page = await browser.context.newPage();
      await within(15000, page.goto(host.url), `tab ${i + 1} loading`);
      await page.waitForFunction(() => document.body.dataset.ready !== undefined);
      pages.push(page);
    }
    const listening = await Promise.all(pages.map((page) => page.evaluate(async () => {
      window.__seen = [];
      await window.__NVS__.event.listen('onglets', (e) => window.__seen.push(e.payload));
      return true;
    })));
    assert.equal(listening.length, 8);
    for (const [i, page] of pages.entries()) {
      const answer = await within(8000, page.evaluate((n) => window.__NVS__.core.invoke('echo', { onglet: n }), i),
        `a command from tab ${i + 1}`);
      assert.deepEqual(answer, { onglet: i });
    }
    await within(8000, pages[7].evaluate(() => window.__NVS__.core.invoke('emit', { name: 'onglets', payload: 'à tous' })),
      'the emit command');
    for (const [i, page] of pages.entries()) {
      await within(8000, page.waitForFunction(() => window.__seen.length > 0), `the event in tab ${i + 1}`);
      assert.deepEqual(await page.evaluate(() => window.__seen), ['à tous'], `tab ${i + 1}`);
    }
    // The tab that held the event stream closes: another one takes it over.
    await pages[0].close();
    await sleep(500);
    await within(8000, pages[3].evaluate(() => window.__NVS__.core.invoke('emit', { name: 'onglets', payload: 'encore' })),
      'the emit command after a tab closed');
    await within(8000, pages[5].waitForFunction(() => window.__seen.length > 1), 'the event after the first tab closed');
    assert.deepEqual(await pages[5].evaluate(() => window.__seen), ['à tous', 'encore']);
  } finally {
    await browser.close();
  }
});
