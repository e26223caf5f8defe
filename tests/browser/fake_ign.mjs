// A local stand-in for the IGN services: WMTS tiles drawn on demand by a chromium page (a seamless
// shaded relief with contour lines, so screenshots look like a map), and the altitude service.
import http from 'node:http';

// Runs in the renderer page: one 256×256 JPEG tile, as base64.
function drawTile({ z, x, y, layer }) {
  const c = document.createElement('canvas');
  c.width = 256;
  c.height = 256;
  const g = c.getContext('2d');
  const img = g.createImageData(256, 256);
  const n = 2 ** z;
  const height = (u, v) => {
    // u, v: world fraction; wavelengths of a few km around the Alps.
    const k = 2 * Math.PI / 6e-5;
    return 900 + 380 * Math.sin(u * k * 0.55 + 1.3) * Math.cos(v * k * 0.42) +
      240 * Math.sin((u * 0.8 + v * 0.6) * k * 1.1) + 120 * Math.cos((u - v * 1.3) * k * 2.3) +
      60 * Math.sin(u * k * 4.7 + v * k * 3.1);
  };
  const photo = layer === 'photo';
  for (let py = 0; py < 256; py++) {
    for (let px = 0; px < 256; px++) {
      const u = (x * 256 + px) / (256 * n), v = (y * 256 + py) / (256 * n);
      const e = 1e-7;
      const hgt = height(u, v);
      const dx = (height(u + e, v) - hgt), dy = (height(u, v + e) - hgt);
      const shade = Math.max(0.55, Math.min(1.15, 0.9 - (dx - dy) * 0.05));
      let r, gr, b;
      if (photo) {
        const forest = Math.sin(u * 3.1e5) * Math.cos(v * 2.7e5) + Math.sin((u + v) * 9e4) > 0.2;
        [r, gr, b] = hgt > 1350 ? [196, 190, 176] : forest ? [62, 92, 58] : [128, 150, 92];
      } else {
        [r, gr, b] = hgt > 1350 ? [246, 242, 232] : hgt > 1000 ? [236, 240, 222] : [222, 236, 206];
      }
      const contour = !photo && Math.abs(((hgt % 50) + 50) % 50 - 25) > 24 ? 0.7 : 1;
      const i = (py * 256 + px) * 4;
      img.data[i] = r * shade * contour;
      img.data[i + 1] = gr * shade * contour;
      img.data[i + 2] = b * shade * contour;
      img.data[i + 3] = 255;
    }
  }
  g.putImageData(img, 0, 0);
  return c.toDataURL('image/jpeg', 0.85).split(',')[1];
}

// Starts the server; `context` is a playwright browser context used to draw the tiles.
export async function startFakeIgn(context, { altitude = 1234.4, failScan25 = false } = {}) {
  const painter = await context.newPage();
  await painter.setContent('<!doctype html><title>tiles</title>');
  const seen = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    seen.push(url.pathname + url.search);
    if (url.pathname.endsWith('/elevation.json')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ elevations: [altitude] }));
      return;
    }
    if (url.pathname.endsWith('/wmts')) {
      const p = Object.fromEntries([...url.searchParams].map(([k, v]) => [k.toLowerCase(), v]));
      const layer = /scan/i.test(p.layer || '') ? 'scan25' : 'photo';
      if (layer === 'scan25' && failScan25) {
        res.writeHead(403);
        res.end();
        return;
      }
      try {
        const b64 = await painter.evaluate(drawTile, { z: Number(p.tilematrix), x: Number(p.tilecol), y: Number(p.tilerow), layer });
        res.writeHead(200, { 'Content-Type': 'image/jpeg' });
        res.end(Buffer.from(b64, 'base64'));
      } catch (e) {
        res.writeHead(500);
        res.end();
      }
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    async close() {
      await new Promise((r) => server.close(r));
      await painter.close().catch(() => {});
    },
  };
}
