// Loads the page's own scripts, in the order of index.html, into a vm context with a tiny
// DOM stand-in, without the shell's API object (so the bridge is null and nothing boots).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { creerDocument } = require('./mini-dom.js');

const UI = path.join(__dirname, '../../ui');

// The <script src> list of index.html, vendored libraries left out.
function scriptsDeLaPage() {
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  return Array.from(html.matchAll(/<script\s+src="([^"]+)"/g), (m) => m[1]).filter((s) => !s.startsWith('vendor/'));
}

function chargerMain() {
  const ctx = {
    document: creerDocument(),
    console,
    TextDecoder,
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  for (const nom of scriptsDeLaPage()) {
    vm.runInContext(fs.readFileSync(path.join(UI, nom), 'utf8'), ctx, { filename: nom });
  }
  return ctx;
}

module.exports = { chargerMain };

// Run as a child: print the formatted instants for the zone given by TZ.
if (require.main === module) {
  const page = chargerMain();
  const iso = process.argv[2];
  process.stdout.write(JSON.stringify({ utc: page.fmtUtc(iso), local: page.fmtLocal(iso) }));
}
