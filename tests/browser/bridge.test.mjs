// The page's bridge in a browser, against the loopback host over the fixture page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { join } from 'node:path';
import { playwright, startHost, launchBrowser, rawRequest, runToEnd } from './helpers.mjs';

await playwright();
const exe = process.env.NVS_TEST_HOST;
let host, browser, page, violations;

before(async () => {
  host = await startHost(exe);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  violations = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  const res = await page.goto(host.url);
  assert.equal(res.status(), 200);
  await page.waitForFunction(() => document.body.dataset.ready !== undefined);
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

test('the page is served under its policy, and its inline script does not run', async () => {
  const res = await rawRequest(host.port, { path: '/?t=' + host.token, headers: { Host: `127.0.0.1:${host.port}` } });
  assert.equal(res.status, 200);
  assert.match(res.headers['content-type'], /^text\/html/);
  assert.match(res.headers['content-security-policy'], /script-src 'self' 'sha256-/);
  assert.deepEqual(await page.evaluate(() => [window.inlineRan, window.mainRan]), [undefined, true]);
  assert.ok(violations.length >= 1, 'the browser reported the blocked inline script');
});

test('a form posts nowhere and a base element moves no address', async () => {
  const res = await rawRequest(host.port, { path: '/?t=' + host.token, headers: { Host: `127.0.0.1:${host.port}` } });
  const policy = res.headers['content-security-policy'];
  assert.match(policy, /(^|; )form-action 'none'(;|$)/);
  assert.match(policy, /(^|; )base-uri 'none'(;|$)/);
  // An address of another origin, which counts what reaches it.
  const received = [];
  const outside = http.createServer((req, answer) => { received.push(`${req.method} ${req.url}`); answer.end('reçu'); });
  await new Promise((resolve) => outside.listen(0, '127.0.0.1', resolve));
  // A page of its own: the refused submission leaves it with a navigation that never ends.
  const probe = await browser.context.newPage();
  try {
    await probe.goto(host.url);
    await probe.waitForFunction(() => document.body.dataset.ready !== undefined);
    const before = probe.url();
    const got = await probe.evaluate(async (action) => {
      const seen = [];
      const note = (e) => seen.push(e.effectiveDirective);
      document.addEventListener('securitypolicyviolation', note);
      const base = document.createElement('base');
      base.href = 'http://exemple.invalid/';
      document.head.append(base);
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = action;
      form.append(Object.assign(document.createElement('input'), { name: 'jeton', value: 'secret' }));
      document.body.append(form);
      form.submit();
      await new Promise((resolve) => setTimeout(resolve, 500));
      return { seen, baseURI: document.baseURI };
    }, `http://127.0.0.1:${outside.address().port}/recu`);
    assert.ok(got.seen.includes('form-action'), got.seen.join());
    assert.ok(got.seen.includes('base-uri'), got.seen.join());
    assert.ok(!got.baseURI.startsWith('http://exemple.invalid'), got.baseURI);
    assert.equal(probe.url(), before);
    assert.deepEqual(received, []);
  } finally {
    await probe.close();
    outside.close();
  }
});

test('unknown commands and refused shell commands reject with the shell texts', async () => {
  const got = await page.evaluate(async () => {
    const api = window.__NVS__;
    const texts = [];
    const calls = [
      () => api.core.invoke('nope', {}),
      () => api.core.invoke('plugin:fs|read_file', { path: '/etc/passwd' }),
      () => api.fs.readTextFile('/etc/passwd'),
      () => api.opener.openUrl('https://example.org/'),
      () => api.core.invoke('plugin:usbserial|available_ports', {}),
      () => api.window.getCurrentWindow().setFocus(),
      () => window.confirm('Effacer ?'),
    ];
    for (const call of calls) {
      try { await call(); texts.push('resolved'); } catch (e) { texts.push(typeof e + ':' + e); }
    }
    return texts;
  });
  assert.deepEqual(got, [
    'string:Command nope not found',
    'string:Command plugin:fs|read_file not allowed by ACL',
    'string:Command plugin:fs|read_text_file not allowed by ACL',
    'string:Command plugin:opener|open_url not allowed by ACL',
    'string:Command plugin:usbserial|available_ports not allowed by ACL',
    'string:Command plugin:window|set_focus not allowed by ACL',
    'string:Command plugin:dialog|confirm not allowed by ACL',
  ]);
});

test('arguments and replies: JSON, byte arrays, maps, raw bytes, errors, concurrent calls', async () => {
  const got = await page.evaluate(async () => {
    const { invoke } = window.__NVS__.core;
    const echo = await invoke('echo', {
      octets: new Uint8Array([0, 7, 255]),
      buffer: new Uint8Array([1, 2]).buffer,
      carte: new Map([['a', 1], ['b', new Uint8Array([9])]]),
      texte: 'é\u2028ß',
      grand: 9007199254740991,
    });
    const raw = await invoke('bytes', { n: 300 });
    const empty = await invoke('bytes', { n: 0 });
    let failure;
    try { await invoke('fail', { text: 'Point introuvable (identifiant 7)' }); } catch (e) { failure = e; }
    const order = [];
    const slow = await Promise.all([400, 0, 200].map((ms, i) =>
      invoke('slow', { ms, value: i }).then((v) => { order.push(v); return v; })));
    return {
      echo,
      raw: raw instanceof ArrayBuffer ? Array.from(new Uint8Array(raw)) : 'not a buffer',
      empty: empty instanceof ArrayBuffer ? empty.byteLength : 'not a buffer',
      failure, slow, order, noArgs: await invoke('echo'),
    };
  });
  assert.deepEqual(got.echo, {
    octets: [0, 7, 255], buffer: [1, 2], carte: { a: 1, b: [9] }, texte: 'é\u2028ß', grand: 9007199254740991,
  });
  assert.equal(got.raw.length, 300);
  assert.deepEqual(got.raw.slice(254, 258), [254, 255, 0, 1]);
  assert.equal(got.empty, 0);
  assert.equal(got.failure, 'Point introuvable (identifiant 7)');
  assert.deepEqual(got.slow, [0, 1, 2]);
  assert.deepEqual(got.order, [1, 2, 0]);
  assert.equal(got.noArgs, null);
});

test('events from a worker thread reach listeners as data until they unlisten', async () => {
  const got = await page.evaluate(async () => {
    const api = window.__NVS__;
    const seen = [];
    const unlisten = await api.event.listen('essai-progress', (e) => seen.push([e.event, e.payload]));
    const payload = { n: 1, texte: '</script><b>"\'', liste: [1, 2] };
    await api.core.invoke('emit', { name: 'essai-progress', payload });
    await api.core.invoke('emit', { name: 'essai-progress', payload: 2 });
    const until = Date.now() + 5000;
    while (seen.length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    unlisten();
    await api.core.invoke('emit', { name: 'essai-progress', payload: 3 });
    await new Promise((r) => setTimeout(r, 300));
    return seen;
  });
  assert.deepEqual(got, [
    ['essai-progress', { n: 1, texte: '</script><b>"\'', liste: [1, 2] }],
    ['essai-progress', 2],
  ]);
});

test('dialogs are drawn in the page and wait for its answer: OK, "Annuler", Escape, a typed path', async () => {
  const box = page.locator('dialog.nvs-boite-hote[open]');
  const answerWith = async (label, path) => {
    await box.waitFor();
    if (path !== undefined) await box.locator('input').fill(path);
    await box.locator('button', { hasText: label }).click();
    await box.waitFor({ state: 'detached' });
  };
  let pending = page.evaluate(() => window.__NVS__.dialog.message('Bonjour', { title: 'Nivaloe', kind: 'info' }));
  await box.waitFor();
  assert.equal(await box.locator('button').count(), 1);
  await answerWith('OK');
  assert.equal(await pending, undefined);

  pending = page.evaluate(() => window.__NVS__.dialog.ask('Continuer ?\nDeuxième ligne',
    { title: 'Nivaloe', kind: 'warning', okLabel: 'Confirmer', cancelLabel: 'Annuler' }));
  await box.waitFor();
  assert.match(await box.textContent(), /Continuer \?\nDeuxième ligne/);
  await answerWith('Annuler');
  assert.equal(await pending, false);

  pending = page.evaluate(() => window.__NVS__.dialog.confirm('Sûr ?'));
  await answerWith('OK');
  assert.equal(await pending, true);

  pending = page.evaluate(() => window.__NVS__.dialog.ask('Encore ?'));
  await box.waitFor();
  await page.keyboard.press('Escape');
  await box.waitFor({ state: 'detached' });
  assert.equal(await pending, false, 'Escape refuses');

  pending = page.evaluate(() => window.__NVS__.dialog.open({ multiple: true, filters: [{ name: 'CSV', extensions: ['csv'] }] }));
  await box.waitFor();
  assert.match(await box.textContent(), /Fichiers attendus : CSV/);
  await answerWith('Ouvrir', '/tmp/mesures.csv');
  assert.deepEqual(await pending, ['/tmp/mesures.csv']);

  // A save proposes a full path in the user's folder; a bare name typed is taken there too.
  pending = page.evaluate(() => window.__NVS__.dialog.save({ defaultPath: 'export.csv' }));
  await box.waitFor();
  assert.equal(await box.locator('input').inputValue(), join(host.home, 'export.csv'));
  await answerWith('Annuler');
  assert.equal(await pending, null);
  pending = page.evaluate(() => window.__NVS__.dialog.save({ defaultPath: 'export.csv' }));
  await answerWith('Enregistrer', 'releves.csv');
  assert.equal(await pending, join(host.home, 'releves.csv'));

  assert.equal(await page.evaluate(() => window.alert('note')), undefined);
  await answerWith('OK');
});

test('with no page open, a question answers no and a file dialog nothing', async () => {
  const alone = await startHost(exe);
  try {
    const ask = (name, args) => rawRequest(alone.port, {
      method: 'POST',
      path: '/__nvs/invoke',
      headers: { Host: `127.0.0.1:${alone.port}`, 'X-NVS-Token': alone.token },
      body: JSON.stringify(name) + '\n' + JSON.stringify(args),
    });
    assert.equal((await ask('plugin:dialog|message', { message: 'Sûr ?', cancel_label: 'Annuler' })).body, 'false');
    assert.equal((await ask('plugin:dialog|message', { message: 'Note' })).body, 'true');
    assert.equal((await ask('plugin:dialog|open', {})).body, 'null');
    // An answer for a dialog that nobody waits for is refused.
    const stray = await rawRequest(alone.port, {
      method: 'POST',
      path: '/__nvs/dialog',
      headers: { Host: `127.0.0.1:${alone.port}`, 'X-NVS-Token': alone.token },
      body: JSON.stringify({ id: 1, ok: true }),
    });
    assert.equal(stray.status, 404);
  } finally {
    await alone.stop();
  }
});

test('a file text goes beside the arguments byte for byte, once per call, and a malformed one is refused', async () => {
  const got = await page.evaluate(async () => {
    const { invoke, texte } = window.__NVS__.core;
    const t = 'é;1,5\r\n'.repeat(300000) + 'fin\u2028\u0000';
    const octets = new TextEncoder().encode(t);
    const echo = await invoke('echo', { a: 1, payload: { content: texte(octets), role: 'Primary' } });
    const refusals = [];
    for (const args of [{ a: texte(octets), b: texte(octets) }, [texte(octets), texte(octets)]]) {
      try { await invoke('echo', args); } catch (e) { refusals.push(String(e)); }
    }
    try { await window.__NVS__.event.emit('essai', { t: texte(octets) }); } catch (e) { refusals.push(String(e)); }
    let typed = null;
    try { texte('pas des octets'); } catch (e) { typed = e instanceof TypeError; }
    return { same: echo.payload.content === t, a: echo.a, role: echo.payload.role, refusals, typed };
  });
  assert.deepEqual(got, {
    same: true, a: 1, role: 'Primary', typed: true,
    refusals: Array(3).fill('one joined file per call, in the arguments of a command'),
  });
  const h = { Host: `127.0.0.1:${host.port}`, 'X-NVS-Token': host.token, 'Content-Type': 'application/x-nvs-appel-texte' };
  const joined = (args, tail) => Buffer.concat([Buffer.from('"echo"\n' + args + '\n'), tail]);
  const cases = [
    [joined('{"c":{"$texte_joint":0}}', Buffer.from('déjà')), 200, '{"c":"déjà"}'],
    [joined('{"c":{"$texte_joint":0}}', Buffer.from([0x64, 0xe9, 0x6a])), 400, 'the joined text is not UTF-8'],
    [joined('{"c":"sans place"}', Buffer.from('x')), 422, 'invalid args `args` for command `echo`: le texte joint n\'a pas de place marquée dans les arguments'],
    [Buffer.from('"echo"\n{"c":1}'), 400, 'malformed call'],
  ];
  for (const [body, status, answer] of cases) {
    const res = await rawRequest(host.port, { method: 'POST', path: '/__nvs/invoke', headers: h, body });
    assert.equal(res.status, status, answer);
    assert.equal(res.body, answer);
  }
  const noToken = await rawRequest(host.port, {
    method: 'POST', path: '/__nvs/invoke', headers: { ...h, 'X-NVS-Token': '' }, body: joined('{"c":{"$texte_joint":0}}', Buffer.from('x')),
  });
  assert.equal(noToken.status, 401);
});

test('a workbook\'s bytes go beside the arguments byte for byte, zeros and non-UTF-8 bytes among them', async () => {
  const got = await page.evaluate(async () => {
    const { invoke, octets, texte } = window.__NVS__.core;
    // Every byte value, runs of zeros, lone continuation bytes and line breaks: no UTF-8.
    const b = new Uint8Array(3 * 1048576 + 5);
    for (let i = 0; i < b.length; i++) b[i] = i % 1000 < 200 ? 0 : (i * 7) & 255;
    b.set([0xc0, 0x0a, 0xff, 0x80, 0x0a], b.length - 5);
    const sent = octets(b);
    // The same joined bytes, sent twice (a workbook goes to detection, analysis and import).
    const answers = [await invoke('octets', { payload: { point_id: 'pt', bytes: sent } }),
      await invoke('octets', { payload: { bytes: sent } })];
    const same = answers.map((a) => a instanceof ArrayBuffer && a.byteLength === b.length
      && new Uint8Array(a).every((v, i) => v === b[i]));
    const small = await invoke('echo', { a: 1, payload: { bytes: octets(new Uint8Array([0, 255, 0xc0, 10, 0]).subarray(1)), role: 'Primary' } });
    const refusals = [];
    try { await invoke('echo', { t: texte(new Uint8Array([65])), o: octets(b) }); } catch (e) { refusals.push(String(e)); }
    let typed = null;
    try { octets([1, 2]); } catch (e) { typed = e instanceof TypeError; }
    return { same, small, refusals, typed };
  });
  assert.deepEqual(got, {
    same: [true, true], small: { a: 1, payload: { bytes: [255, 192, 10, 0], role: 'Primary' } },
    refusals: ['one joined file per call, in the arguments of a command'], typed: true,
  });
  const h = { Host: `127.0.0.1:${host.port}`, 'X-NVS-Token': host.token, 'Content-Type': 'application/x-nvs-appel-octets' };
  const joined = (args, tail) => Buffer.concat([Buffer.from('"echo"\n' + args + '\n'), tail]);
  const refusal = 'invalid args `args` for command `echo`: ';
  const cases = [
    [joined('{"c":{"$octets_joints":0}}', Buffer.from([0x64, 0xe9, 0x00, 0x6a])), 200, '{"c":[100,233,0,106]}'],
    [joined('{"c":{"$octets_joints":0}}', Buffer.alloc(0)), 200, '{"c":[]}'],
    [joined('{"c":{"$texte_joint":0}}', Buffer.from('x')), 422, refusal + 'les octets joints n\'ont pas de place marquée dans les arguments'],
    [joined('{"c":[{"$octets_joints":0}]}', Buffer.from('x')), 422, refusal + 'la place des octets joints doit être un champ des arguments, hors d\'une liste'],
    [Buffer.from('"echo"\n{"c":1}'), 400, 'malformed call'],
  ];
  for (const [body, status, answer] of cases) {
    const res = await rawRequest(host.port, { method: 'POST', path: '/__nvs/invoke', headers: h, body });
    assert.equal(res.status, status, answer);
    assert.equal(res.body, answer);
  }
  // The shell's own commands take no file.
  const shell = await rawRequest(host.port, {
    method: 'POST', path: '/__nvs/invoke', headers: h,
    body: Buffer.concat([Buffer.from('"plugin:app|name"\n{"c":{"$octets_joints":0}}\n'), Buffer.from([1])]),
  });
  assert.deepEqual([shell.status, shell.body], [422, 'invalid args `args` for command `plugin:app|name`: no joined file expected']);
  const noToken = await rawRequest(host.port, {
    method: 'POST', path: '/__nvs/invoke', headers: { ...h, 'X-NVS-Token': 'f'.repeat(32) }, body: joined('{"c":{"$octets_joints":0}}', Buffer.from([0])),
  });
  assert.equal(noToken.status, 401);
});

test('requests without the token, or naming another host or origin, are refused', async () => {
  const p = host.port;
  const h = { Host: `127.0.0.1:${p}` };
  const call = JSON.stringify('echo') + '\n{}';
  const cases = [
    [{ path: '/', headers: h }, 401],
    [{ path: '/main.js', headers: h }, 401],
    [{ path: '/?t=' + '0'.repeat(32), headers: h }, 401],
    [{ path: '/__nvs/events', headers: h }, 401],
    [{ path: '/__nvs/bridge.js', headers: h }, 401],
    [{ method: 'POST', path: '/__nvs/invoke', headers: { ...h, 'Content-Type': 'application/json' }, body: call }, 401],
    [{ method: 'POST', path: '/__nvs/invoke?t=' + host.token, headers: h, body: call }, 401],
    [{ path: '/?t=' + host.token, headers: { Host: `evil.example:${p}` } }, 403],
    [{ path: '/?t=' + host.token, headers: { ...h, Origin: 'http://evil.example' } }, 403],
    [{ method: 'POST', path: '/__nvs/invoke', headers: { ...h, 'X-NVS-Token': host.token, Origin: `http://127.0.0.1:${p + 1}` }, body: call }, 403],
    [{ method: 'POST', path: '/__nvs/invoke', headers: { ...h, 'X-NVS-Token': host.token }, body: call }, 200],
    [{ path: '/?t=' + host.token, headers: { Host: `localhost:${p}` } }, 200],
  ];
  for (const [req, status] of cases) {
    const res = await rawRequest(p, req);
    assert.equal(res.status, status, JSON.stringify(req));
  }
  const ok = await rawRequest(p, { path: '/?t=' + host.token, headers: h });
  assert.match(ok.headers['set-cookie'][0], /HttpOnly; SameSite=Strict/);
});

test('a second launch with a package path ends with 0 and the page receives exactly that path', async () => {
  const code = await runToEnd(exe, ['rel/Relevé.NVS', 'autre.nvs'], host.runtime);
  assert.equal(code, 0);
  await page.waitForFunction(() => window.received.length > 0);
  assert.deepEqual(await page.evaluate(() => window.received), ['rel/Relevé.NVS']);
  assert.equal(await runToEnd(exe, [], host.runtime), 0);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await page.evaluate(() => window.received), ['rel/Relevé.NVS']);
});

test('with --accept-dialogs, questions are answered yes', async () => {
  const other = await startHost(exe, { args: ['--accept-dialogs'] });
  try {
    const res = await rawRequest(other.port, {
      method: 'POST',
      path: '/__nvs/invoke',
      headers: { Host: `127.0.0.1:${other.port}`, 'X-NVS-Token': other.token },
      body: JSON.stringify('plugin:dialog|message') + '\n' + JSON.stringify({ message: 'Sûr ?', cancel_label: 'Annuler' }),
    });
    assert.equal(res.status, 200);
    assert.equal(res.body, 'true');
  } finally {
    await other.stop();
  }
});
