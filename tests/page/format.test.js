'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { chargerMain } = require('./charger-page.js');

const page = chargerMain();
const NNBSP = '\u202f';

test('fmtDuration', () => {
  const cas = [[0, '0 h'], [3600, '1 h'], [7200, '2 h'], [5400, '90 min'], [60, '1 min'], [90, '90 s'], [1, '1 s'],
    [null, '—'], [undefined, '—']];
  for (const [s, attendu] of cas) assert.equal(page.fmtDuration(s), attendu, String(s));
});

test('fmtTemp', () => {
  const cas = [[[0], '0.0 °C'], [[-3.26], '-3.3 °C'], [[-0.04], '-0.0 °C'], [[5, 2], '5.00 °C'], [[21.44, 0], '21 °C'],
    [[12.25], '12.3 °C'], [[null], '—'], [[undefined], '—']];
  for (const [args, attendu] of cas) assert.equal(page.fmtTemp(...args), attendu, JSON.stringify(args));
});

test('fmtNumber uses French grouping and a decimal comma', () => {
  const cas = [[[1153], '1' + NNBSP + '153'], [[0], '0'], [[1234567], '1' + NNBSP + '234' + NNBSP + '567'],
    [[2.5, 1], '2,5'], [[1234.567, 2], '1' + NNBSP + '234,57'], [[3, 2], '3,00'], [[null], '—'], [[undefined], '—']];
  for (const [args, attendu] of cas) assert.equal(page.fmtNumber(...args), attendu, JSON.stringify(args));
});

test('fmtUtc shows UTC whatever the time zone; fmtLocal follows it', () => {
  assert.equal(page.fmtUtc('2024-05-03T14:30:00Z'), '03/05/2024 14:30 UTC');
  assert.equal(page.fmtUtc(''), '—');
  assert.equal(page.fmtUtc(null), '—');
  assert.equal(page.fmtLocal(undefined), '—');
  const enfant = (tz) => {
    const r = spawnSync(process.execPath, [path.join(__dirname, 'charger-page.js'), '2024-05-03T23:30:00Z'],
      { env: Object.assign({}, process.env, { TZ: tz }), encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  const kiritimati = enfant('Pacific/Kiritimati');
  const stJohns = enfant('America/St_Johns');
  assert.equal(kiritimati.utc, '03/05/2024 23:30 UTC');
  assert.equal(stJohns.utc, '03/05/2024 23:30 UTC');
  assert.match(kiritimati.local, /4 mai 2024.*13:30/);
  assert.match(stJohns.local, /3 mai 2024.*21:00/);
});

function fichier(octets) {
  const buf = Uint8Array.from(octets).buffer;
  return { arrayBuffer: async () => buf };
}

function utf16le(s) {
  const out = [];
  for (let i = 0; i < s.length; i++) out.push(s.charCodeAt(i) & 0xff, s.charCodeAt(i) >> 8);
  return out;
}

function utf16be(s) {
  const out = [];
  for (let i = 0; i < s.length; i++) out.push(s.charCodeAt(i) >> 8, s.charCodeAt(i) & 0xff);
  return out;
}

const LIGNE = 'Heure;Température\n2024-01-05 06:00;-12,4\n';

test('readFileAsText settles the encoding', async (t) => {
  const cas = [
    ['UTF-16 LE with BOM', [0xff, 0xfe, ...utf16le(LIGNE)], LIGNE],
    ['UTF-16 BE with BOM', [0xfe, 0xff, ...utf16be(LIGNE)], LIGNE],
    ['FF FE wins whatever follows', [0xff, 0xfe, 0x41, 0x00], 'A'],
    ['UTF-16 LE without BOM over 40 bytes', utf16le(LIGNE), LIGNE],
    ['UTF-8 with BOM, malformed bytes replaced', [0xef, 0xbb, 0xbf, ...Buffer.from('été '), 0xff], 'été \ufffd'],
    ['plain ASCII', [...Buffer.from('a;b\n1;2\n')], 'a;b\n1;2\n'],
    ['UTF-8 accents', [...Buffer.from('Température °C')], 'Température °C'],
    ['Windows-1252 accents fall back from UTF-8', [0x54, 0x65, 0x6d, 0x70, 0xe9, 0x72, 0x61, 0x74, 0x75, 0x72, 0x65, 0x20, 0xb0, 0x43],
      'Température °C'],
    ['20 UTF-16 characters (40 bytes) are not taken for UTF-16', utf16le('ABCDEFGHIJKLMNOPQRST'), 'A\0B\0C\0D\0E\0F\0G\0H\0I\0J\0K\0L\0M\0N\0O\0P\0Q\0R\0S\0T\0'],
    ['UTF-16 BE without BOM goes through the UTF-8 rule', utf16be(LIGNE), '\0' + LIGNE.split('').join('\0')],
  ];
  for (const [nom, octets, attendu] of cas) {
    await t.test(nom, async () => assert.equal(await page.readFileAsText(fichier(octets)), attendu));
  }
});

test('readFileAsText: 21 UTF-16 characters (42 bytes) are UTF-16', async () => {
  assert.equal(await page.readFileAsText(fichier(utf16le('ABCDEFGHIJKLMNOPQRSTU'))), 'ABCDEFGHIJKLMNOPQRSTU');
});

test('readFileAsText probes only the first 2000 bytes', async () => {
  // UTF-16 LE zeros in the probe, then a long Latin-1 tail: the probe decides.
  const tete = utf16le('x'.repeat(1000));
  const queue = new Array(3000).fill(0x41);
  const texte = await page.readFileAsText(fichier([...tete, ...queue]));
  assert.ok(texte.startsWith('x'.repeat(1000)));
  assert.equal(texte.length, 1000 + 1500);
});
