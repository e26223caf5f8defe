// ROMMA through the page against the real back end and the fake ROMMA service: the key saved, a
// manual refresh from the point's bar, the live series on the point, an archive through the import window,
// the last call as the back end recorded it after a refused refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright, startHost } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, call, chooseFile, openImport, choosePoint } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;
let pointId;

before(async () => {
  world = await startWorldWithFake((url) => ({ NVS_ROMMA_BASE_URL: url, NVS_ROMMA_APIKEY: '' }));
  fake = world.fake;
  page = await freshPage(world);
  await createProject(page, 'Chartreuse');
  const point = await createPoint(page, {
    name: 'Col de test', latitude: 45.3, longitude: 5.8, altitude_m: 1180, category: 'Col', romma_station_id: ' 133 ',
  });
  pointId = point.id;
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').first().waitFor();
});
after(async () => { await world?.stop(); });

// A ROMMA live element for station 133, read 10 minutes ago, dated in Paris time as ROMMA writes it.
function stationRomma(fields) {
  const at = new Date(Date.now() - 600000);
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-GB', {
    timeZone: 'Europe/Paris', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  }).formatToParts(at).map((p) => [p.type, p.value]));
  return {
    id_station: '133', station: 'Col de test', is_valide: 1, date: `${parts.day}/${parts.month}/${parts.year}`,
    heure: `${parts.hour}:${parts.minute}`, temperature: 4.5, humidite: '87', ...fields,
  };
}

test('without a key the point shows no ROMMA bar; with one, a refresh fills its live series', async () => {
  await page.evaluate(() => loadSettings().catch(() => {}));
  await page.locator('#points-body .point-row', { hasText: 'Col de test' }).locator('button', { hasText: 'Détail' }).click();
  await page.locator('#dlg-detail[open]').waitFor();
  assert.equal(await page.locator('#detail-body .barre-romma').count(), 0);
  assert.equal(await page.locator('#setting-romma-auto').isDisabled(), true);

  await page.evaluate(() => saveRommaKey('cle-romma-test'));
  await page.evaluate((id) => renderDetail(id), pointId);
  const bar = page.locator('#detail-body .barre-romma');
  await bar.waitFor();
  assert.match(await bar.textContent(), /Pas encore de mesure en direct/);
  assert.match(await bar.textContent(), /Page de la station sur/);

  // ROMMA leaves the degrees null and gives the compass text only.
  await fake.queue('romma', { status: 200, body: JSON.stringify([stationRomma({ vent_direction_degres: null, vent_direction: 'SO' })]) });
  await bar.locator('button', { hasText: 'Récupérer maintenant' }).click();
  await page.locator('#toast', { hasText: 'ROMMA : 1 mesure(s) ajoutée(s), 0 déjà présente(s) — 1 station(s) rattachée(s).' }).waitFor();
  const live = (await call(page, 'list_series', { point_id: pointId }))[0];
  const stored = await call(page, 'series_measurements_page', { series_id: live.id, offset: 0, limit: 10 });
  assert.deepEqual(stored.map((m) => [m.temperature_celsius, m.wind_direction_degrees]), [[4.5, 225]]);
  await page.locator('#detail-body .serie', { hasText: 'ROMMA en direct' }).waitFor();
  await page.locator('#detail-body .attribution', { hasText: 'Source : ROMMA' }).waitFor();
  assert.match(await page.locator('#detail-body .barre-romma').textContent(), /Dernière mise à jour : /);
  const calls = await fake.requests('romma');
  assert.equal(calls.length, 1);
  assert.match(calls[0].query, /apikey=cle-romma-test&type=live&global=1/);

  // Inside the 10-minute window the previous answer serves, and says so.
  await page.locator('#detail-body .barre-romma button', { hasText: 'Récupérer maintenant' }).click();
  await page.locator('#toast', { hasText: 'Réponse précédente réutilisée (un appel au plus toutes les 10 min).' }).waitFor();
  assert.equal((await fake.requests('romma')).length, 1);
  await page.locator('#dlg-detail [data-close]').click();
});

test('an archive is analysed and imported through the import window', async () => {
  const lines = ['Date,heure,timestamp,Temp,Hum,RadSolaire,RadSolaireMax', ',,s,°C,%,W/m2,W/m2'];
  for (let i = 0; i < 48; i++) lines.push(`01/01/2024,00:00,${1704067200 + i * 600},${(i % 7) - 3}.5,80,,${i}`);
  lines.push('01/01/2024,08:00,1704096000,NULL,80,,1');
  await openImport(page, 'romma');
  assert.equal(await page.locator('#romma-station').inputValue(), '');
  await choosePoint(page, 'Col de test');
  assert.equal(await page.locator('#romma-station').inputValue(), '133');
  await chooseFile(page, 'archives_133.csv', lines.join('\n') + '\n');
  await page.locator('#btn-romma-analyze').click();
  const box = page.locator('#romma-analysis');
  await box.waitFor();
  const text = await box.textContent();
  assert.match(text, /Mesures exploitables48/);
  assert.match(text, /Lignes écartées1 \(sans température/);
  assert.match(text, /RadSolaireMax/);
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: '48 mesures importées sur « Col de test ».' }).waitFor();
  const series = await call(page, 'list_series', { point_id: pointId });
  const archive = series.find((s) => s.raw_file_reference === 'archives_133.csv');
  assert.ok(archive, 'archive series stored');
  assert.equal(archive.station_id, '133');
  assert.equal(archive.measurement_count, 48);
});

test('after a refresh that ROMMA answers 500, the settings show the call the back end recorded', async () => {
  // A second, fresh device on the same fake: no call made yet.
  const host = await startHost(process.env.NVS_HOST, {
    args: ['--accept-dialogs'], env: { NVS_ROMMA_BASE_URL: fake.url, NVS_ROMMA_APIKEY: '', NVS_IGN_BASE_URL: world.ign.url },
  });
  const other = await freshPage({ browser: world.browser, host });
  try {
    await other.evaluate(() => saveRommaKey('cle-romma-panne'));
    await other.locator('#btn-settings').click();
    await other.locator('#dlg-settings[open]').waitFor();
    const group = other.locator('details[data-group="services"]');
    if (!(await group.evaluate((d) => d.open))) await group.locator('summary').click();
    const last = other.locator('#setting-romma-last');
    assert.equal(await last.textContent(), 'Aucun appel à ROMMA pour l\'instant. Un appel au plus toutes les 10 min.');

    await fake.queue('romma', { status: 500, body: 'panne du serveur' });
    await other.locator('#btn-romma-refresh').click();
    await other.locator('#toast.is-error', { hasText: 'ROMMA a répondu HTTP 500' }).waitFor();
    await other.locator('#setting-romma-last', { hasText: /^Dernier appel à ROMMA : .+\. Un appel au plus toutes les 10 min\.$/ }).waitFor();
    const recorded = (await call(other, 'romma_settings', {})).last_call_utc;
    assert.ok(recorded, 'the back end recorded the refused call');
    assert.equal(await last.textContent(),
      'Dernier appel à ROMMA : ' + await other.evaluate((t) => fmtLocal(t), recorded) + '. Un appel au plus toutes les 10 min.');

    // The next refresh is refused as too early, and the line still tells the same call.
    await other.locator('#btn-romma-refresh:not([disabled])').click();
    await other.locator('#toast.is-error', { hasText: 'Dernier appel à ROMMA il y a moins de 10 minutes' }).waitFor();
    assert.equal((await call(other, 'romma_settings', {})).last_call_utc, recorded);
    assert.match(await last.textContent(), /^Dernier appel à ROMMA : /);
  } finally {
    await other.close().catch(() => {});
    await host.stop();
  }
});
