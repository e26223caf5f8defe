// Two devices correct readings of the same month between their syncs. The page's sync keeps the
// correction made here that the other device did not touch, and its message names the one the
// other device's replaced.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright, startHost } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, addElitechSeries, call, openCloudBlock } from './screens_common.mjs';

await playwright();
let world;
let page;

before(async () => {
  world = await startWorldWithFake((url) => ({ NVS_SERVER_ORIGIN: url }));
  page = await freshPage(world);
  await createProject(page, 'Vercors');
});
after(async () => { await world?.stop(); });

// The three newest readings of the point's series on a device: [{ id, temperature_celsius }, …].
async function newest(device, pointId) {
  const [series] = await call(device, 'list_series', { point_id: pointId });
  const rows = await call(device, 'series_measurements_page', { series_id: series.id, offset: 0, limit: 3 });
  return { series: series.id, rows };
}

async function correct(device, pointId, index, celsius) {
  const { series, rows } = await newest(device, pointId);
  await call(device, 'set_measurement_temperature', { series_id: series, id: rows[index].id, celsius });
}

test('the sync keeps the correction made here and names the one another device replaced', async () => {
  const point = await createPoint(page, { name: 'Combe', latitude: 45.1, longitude: 5.5, altitude_m: 1100, category: 'Cat2' });
  await addElitechSeries(page, point.id, { serial: 'EL55', start: '2024-01-10T00:00:00Z', days: 1 });
  await call(page, 'cloud_register', { account: 'camille', password: 'motdepasse', invite: 'invitation-test' });
  await call(page, 'cloud_sync');

  const host = await startHost(process.env.NVS_HOST, {
    args: ['--accept-dialogs'], env: { NVS_SERVER_ORIGIN: world.fake.url, NVS_IGN_BASE_URL: world.ign.url },
  });
  const other = await freshPage({ browser: world.browser, host });
  try {
    await call(other, 'cloud_login', { account: 'camille', password: 'motdepasse' });
    await call(other, 'cloud_sync');

    // Here the newest two readings are corrected; there, the newest one, synced first.
    await correct(page, point.id, 0, 8.5);
    await correct(page, point.id, 1, 7.5);
    await correct(other, point.id, 0, 9.5);
    await call(other, 'cloud_sync');

    await openCloudBlock(page);
    await page.click('#btn-cloud-sync');
    await page.locator('#toast', {
      hasText: 'Synchronisation terminée : 1 envoyé(s), 1 reçu(s) ; 1 correction remplacée par celle d\'un autre appareil.',
    }).waitFor({ timeout: 60000 });
    const values = (device) => newest(device, point.id).then(({ rows }) => rows.map((r) => r.temperature_celsius).slice(0, 2));
    assert.deepEqual(await values(page), [9.5, 7.5]);

    await call(other, 'cloud_sync');
    assert.deepEqual(await values(other), [9.5, 7.5]);
  } finally {
    await other.close().catch(() => {});
    await host.stop();
  }
});
