// Loads the page's main script into a vm context with a tiny DOM stand-in,
// without the shell's API object (so the bridge is null and nothing boots).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { creerDocument } = require('./mini-dom.js');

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
  const src = fs.readFileSync(path.join(__dirname, '../../ui/main.js'), 'utf8');
  vm.runInContext(src, ctx, { filename: 'main.js' });
  return ctx;
}

module.exports = { chargerMain };

// Run as a child: print the formatted instants for the zone given by TZ.
if (require.main === module) {
  const page = chargerMain();
  const iso = process.argv[2];
  process.stdout.write(JSON.stringify({ utc: page.fmtUtc(iso), local: page.fmtLocal(iso) }));
}
