// Tiny static server for looking at the page outside the shell: serves ui/ and,
// unless ?nostub is given, injects the test stub of the shell's API object first.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const RACINE = path.resolve(__dirname, '../../ui');
const STUB = path.join(__dirname, 'nvs-stub.js');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.woff2': 'font/woff2', '.md': 'text/plain; charset=utf-8' };

function serveur() {
  return http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__stub/nvs-stub.js') {
      res.writeHead(200, { 'Content-Type': TYPES['.js'] });
      res.end(fs.readFileSync(STUB));
      return;
    }
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/' || rel === '') rel = '/index.html';
    const fichier = path.join(RACINE, path.normalize(rel));
    if (!fichier.startsWith(RACINE) || !fs.existsSync(fichier) || fs.statSync(fichier).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    let corps = fs.readFileSync(fichier);
    if (fichier.endsWith('index.html') && !url.searchParams.has('nostub')) {
      corps = Buffer.from(corps.toString('utf8').replace('<title>', '<script src="/__stub/nvs-stub.js"></script>\n  <title>'));
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(fichier)] || 'application/octet-stream',
      'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data: blob:; connect-src 'self'; form-action 'none'; base-uri 'none'" });
    res.end(corps);
  });
}

module.exports = { serveur };

if (require.main === module) {
  const port = Number(process.argv[2] || 8765);
  serveur().listen(port, '127.0.0.1', () => console.log('http://127.0.0.1:' + port + '/'));
}
