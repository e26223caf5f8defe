// Infoclimat through the page against the real back end and the fake Infoclimat service: the
// settings frame with its groups, a point bound to a station, a past period through the history
// dialog, the series and its attribution in the point's detail, the station tab's failures and roles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright, invokeCall } from './helpers.mjs';
import { startWorldWithFake, freshPage, createProject, createPoint, call, chooseFile, openImport, choosePoint, watchCalls } from './screens_common.mjs';

await playwright();
let fake;
let world;
let page;
let pointId;

before(async () => {
  world = await startWorldWithFake((url) => ({ NVS_INFOCLIMAT_BASE_URL: url, NVS_INFOCLIMAT_TOKEN: 'cle-ic-test' }));
  fake = world.fake;
  page = await freshPage(world);
  await createProject(page, 'Vercors');
  const point = await createPoint(page, {
    name: 'Combe de test', latitude: 45.07, longitude: 5.55, altitude_m: 1050, category: 'Col', infoclimat_station_id: 'STATIC0479',
  });
  pointId = point.id;
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').first().waitFor();
});
after(async () => { await world?.stop(); });

test('the settings frame loads with the first name, the AI group and the Infoclimat group', async () => {
  await call(page, 'set_user_name', { name: 'Camille' });
  await page.locator('#btn-settings').click();
  await page.locator('#dlg-settings[open]').waitFor();
  await page.waitForFunction(() => document.getElementById('setting-refresh').value === '60');
  assert.equal(await page.locator('#setting-user-name').inputValue(), 'Camille');
  assert.match(await page.locator('#setting-groq-model').textContent(), /Modèle : /);
  assert.match(await page.locator('#setting-attribution').textContent(), /Données Infoclimat \(www\.infoclimat\.fr\)/);
  assert.match(await page.locator('#setting-key').textContent(), /…/);
  assert.match(await page.locator('#infoclimat-ip-warning').textContent(), /La clé est liée à votre adresse IP publique/);
  await page.locator('#dlg-settings [data-close]').first().click();
});

test('a past period fetched through the history dialog gives the series and its attribution', async () => {
  await page.locator('#points-body .point-row', { hasText: 'Combe de test' }).locator('button', { hasText: 'Détail' }).click();
  await page.locator('#dlg-detail[open]').waitFor();
  const bar = page.locator('#detail-body .barre-infoclimat');
  await bar.waitFor();
  assert.match(await bar.textContent(), /STATIC0479/);
  await bar.locator('button', { hasText: 'Récupération d\'anciennes données' }).click();
  await page.locator('#dlg-infoclimat-history[open]').waitFor();
  await page.locator('#ic-history-start').fill('2024-01-01');
  await page.locator('#ic-history-start').dispatchEvent('change');
  await page.locator('#ic-history-end').fill('2024-01-10');
  await page.locator('#ic-history-end').dispatchEvent('change');
  assert.equal(await page.locator('#ic-history-windows').textContent(), '2 tranche(s) de 7 jours (10 jours au total)');
  assert.match(await page.locator('#ic-history-duration').textContent(), /^~3 s/);
  await page.locator('#btn-ic-history-start').click();
  await page.locator('#ic-history-label', { hasText: 'Récupération terminée' }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#ic-history-detail').textContent(),
    '240 nouvelle(s) mesure(s) (0 déjà connues, 0 mises à jour) — 2 tranche(s) du 2024-01-01 au 2024-01-10.');
  const calls = await fake.requests('infoclimat');
  assert.equal(calls.length, 2);
  assert.match(calls[1].query, /stations\[\]=STATIC0479&start=2024-01-08&end=2024-01-10&token=cle-ic-test/);
  await page.locator('#dlg-infoclimat-history [data-close]').first().click();

  await page.locator('#detail-body .serie', { hasText: 'API Infoclimat' }).waitFor();
  await page.locator('#detail-body .attribution-infoclimat', { hasText: 'licence : CC BY-NC 4.0' }).waitFor();
  const series = await call(page, 'list_series', { point_id: pointId });
  assert.equal(series.length, 1);
  assert.equal(series[0].station_id, 'STATIC0479');
  assert.equal(series[0].measurement_count, 240);
  await page.locator('#dlg-detail [data-close]').click();
});

test('an Infoclimat CSV export is analysed and appended through the import window', async () => {
  const lines = ['# STATIC0479: Villard-de-Lans', 'station_id;dh_utc;temperature;humidite', ';;degC;%'];
  for (let hour = 0; hour < 24; hour++) lines.push(`STATIC0479;2024-01-11 ${String(hour).padStart(2, '0')}:00:00;${hour},5;80`);
  await openImport(page, 'infoclimat');
  await choosePoint(page, 'Combe de test');
  assert.equal(await page.locator('#ic-station').inputValue(), 'STATIC0479');
  await chooseFile(page, 'export.csv', lines.join('\n') + '\n');
  await page.locator('#btn-ic-analyze').click();
  const box = page.locator('#ic-analysis');
  await box.waitFor();
  const text = await box.textContent();
  assert.match(text, /STATIC0479 — Villard-de-Lans/);
  assert.match(text, /Mesures lisibles24/);
  await page.locator('#ic-append').check();
  await page.locator('#btn-import-submit').click();
  await page.waitForFunction(async (id) => {
    const s = await invoke('list_series', { point_id: id });
    return s.length === 1 && s[0].measurement_count === 264;
  }, pointId, { timeout: 20000 });
});

test('the Infoclimat group: key field texts and a refresh interval kept within its bounds', async () => {
  await page.locator('#btn-settings').click();
  await page.locator('#dlg-settings[open]').waitFor();
  const group = page.locator('details[data-group="services"]');
  if (!(await group.evaluate((d) => d.open))) await group.locator('summary').click();
  const settings = await call(page, 'infoclimat_settings', {});
  assert.equal(await page.locator('#setting-infoclimat-key-input').getAttribute('placeholder'), 'Coller la clé...');
  assert.equal(await page.locator('#setting-romma-key-input').getAttribute('placeholder'), 'Coller la clé...');
  assert.equal(await page.locator('#setting-infoclimat-key-link').textContent(), settings.key_signup_url);
  assert.equal(await page.locator('#setting-infoclimat-key-link').evaluate((b) => b.parentElement.textContent),
    'Une clé gratuite se crée sur ' + settings.key_signup_url + '. Laisser ce champ vide ne change rien à la clé déjà enregistrée.');

  const refresh = page.locator('#setting-refresh');
  assert.deepEqual(await refresh.evaluate((f) => [f.type, f.min, f.max, f.step]), ['number', '1', '10080', '1']);
  await refresh.fill('10081');
  await refresh.dispatchEvent('change');
  await page.getByText('Intervalle hors bornes : 10081 minute(s). Attendu entre 1 et 10080 minutes (7 jours).').first().waitFor();
  assert.equal((await call(page, 'infoclimat_settings', {})).refresh_min_minutes, 60);
  await refresh.fill('10080');
  await refresh.dispatchEvent('change');
  await page.waitForFunction(async () => (await invoke('infoclimat_settings')).refresh_min_minutes === 10080);
  await refresh.fill('60');
  await refresh.dispatchEvent('change');
  await page.waitForFunction(async () => (await invoke('infoclimat_settings')).refresh_min_minutes === 60);
  await page.locator('#dlg-settings [data-close]').first().click();
});

test('the file tabs name the exports they take', async () => {
  await openImport(page, 'infoclimat');
  assert.equal(await page.locator('#import-file-label').textContent(), 'Infoclimat (JSON / CSV)');
  await page.locator('#import-format').selectOption('romma');
  assert.equal(await page.locator('#import-file-label').textContent(), 'ROMMA (archives CSV)');
  await page.locator('#dlg-import [data-close]').first().click();
});

test('the station tab fetches with the role chosen, and a refused early call fetches nothing', async () => {
  const crete = await createPoint(page, {
    name: 'Crête de test', latitude: 45.1, longitude: 5.6, altitude_m: 1400, category: 'Col', infoclimat_station_id: 'STATIC0480',
  });
  await page.evaluate(() => loadPoints());
  const stationTab = async () => {
    await openImport(page);
    await page.locator('#import-tabs .import-groupe[data-groupe="station"]').click();
    await page.locator('#import-stations').waitFor({ state: 'visible' });
  };
  const tick = async (ids) => {
    for (const box of await page.locator('#ic-stations-liste input[type="checkbox"]').all()) {
      await box.setChecked(ids.includes(await box.getAttribute('value')));
    }
  };

  await stationTab();
  await page.locator('#import-role').selectOption('Backup');
  await tick([crete.id]);
  assert.equal(await page.locator('#ic-stations-cout').textContent(), 'Coût : 1 requête(s) Infoclimat.');
  await page.locator('#btn-import-submit').click();
  await page.locator('#toast', { hasText: 'Récupération terminée pour 1 station(s).' }).waitFor({ timeout: 30000 });
  const series = await call(page, 'list_series', { point_id: crete.id });
  assert.deepEqual(series.map((s) => [s.source_type, s.role, s.station_id]), [['InfoclimatApi', 'Backup', 'STATIC0480']]);
  const asked = (await fake.requests('infoclimat')).filter((r) => /STATIC0480/.test(r.query));
  assert.ok(asked.length >= 1);

  // The combe was fetched moments ago: the early call is asked about. "Annuler" sends nothing and
  // leaves its series as it was; "Confirmer" fetches at once, forced, still with the role chosen.
  const questions = [];
  let answer = false;
  await page.route('**/__nvs/invoke', async (route) => {
    const sent = invokeCall(route.request());
    if (sent && sent.name === 'plugin:dialog|message') {
      questions.push(sent.args.message);
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
      return;
    }
    await route.fallback();
  });
  try {
    const before = (await fake.requests('infoclimat')).length;
    await stationTab();
    await page.locator('#import-role').selectOption('Backup');
    await tick([pointId]);
    await page.locator('#btn-import-submit').click();
    await page.locator('#dlg-import').waitFor({ state: 'hidden', timeout: 30000 });
    await page.locator('#toast', { hasText: 'Aucune station récupérée : 1 station(s) laissée(s) de côté à votre demande.' }).waitFor();
    assert.equal(questions.length, 1);
    assert.match(questions[0], /^Dernier appel à l'API il y a 0 minute\(s\)\. L'intervalle minimal configuré est de 60 minute\(s\)[\s\S]*\n\nLancer quand même l'appel maintenant \?$/);
    assert.equal((await fake.requests('infoclimat')).length, before);
    const combe = await call(page, 'list_series', { point_id: pointId });
    assert.deepEqual(combe.map((s) => [s.role, s.measurement_count]), [['Primary', 264]]);

    answer = true;
    const calls = watchCalls(page, /^fetch_infoclimat$/, (c) => [c.args.payload.force, c.args.payload.role]);
    await stationTab();
    await page.locator('#import-role').selectOption('Backup');
    await tick([crete.id]);
    await page.locator('#btn-import-submit').click();
    await page.locator('#dlg-import').waitFor({ state: 'hidden', timeout: 30000 });
    await page.locator('#toast', { hasText: 'Récupération terminée pour 1 station(s).' }).waitFor();
    assert.equal(questions.length, 2);
    assert.deepEqual(calls, [[false, 'Backup'], [true, 'Backup']]);
    assert.deepEqual((await call(page, 'list_series', { point_id: crete.id })).map((s) => s.role), ['Backup']);
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
});

// Every toast the page shows from now on, with its style.
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const show = window.toast;
    window.toast = (message, isError, action) => {
      window.__toasts.push({ text: message, error: !!isError });
      return show(message, isError, action);
    };
  });
  return () => page.evaluate(() => window.__toasts);
}

test('a key the server refuses in the station tab is shown there as a failure, never as a success', async () => {
  const aiguille = await createPoint(page, {
    name: 'Aiguille de test', latitude: 45.2, longitude: 5.7, altitude_m: 1600, category: 'Col', infoclimat_station_id: 'STATIC0491',
  });
  const baraque = await createPoint(page, {
    name: 'Baraque de test', latitude: 45.21, longitude: 5.71, altitude_m: 1500, category: 'Col', infoclimat_station_id: 'STATIC0492',
  });
  await page.evaluate(() => loadPoints());
  const toasts = await recordToasts(page);
  const stationTab = async (ids) => {
    await openImport(page);
    await page.locator('#import-tabs .import-groupe[data-groupe="station"]').click();
    await page.locator('#import-stations').waitFor({ state: 'visible' });
    for (const box of await page.locator('#ic-stations-liste input[type="checkbox"]').all()) {
      await box.setChecked(ids.includes(await box.getAttribute('value')));
    }
  };

  // The first station asked (by name) meets a key bound to another address; the second one is served.
  await fake.queue('infoclimat', { status: 401, body: 'Votre IP 203.0.113.9 ne correspond pas à la clé' });
  await stationTab([aiguille.id, baraque.id]);
  await page.locator('#btn-import-submit').click();
  const error = page.locator('#import-error');
  await error.waitFor({ state: 'visible', timeout: 30000 });
  assert.equal(await error.textContent(),
    'Récupération impossible pour 1 station(s) sur 2 : « Aiguille de test ». Les 1 autre(s) sont à jour.');
  assert.equal(await page.locator('#dlg-import').evaluate((d) => d.open), true, 'the dialog stays open on its report');
  const banner = page.locator('#ic-stations-echecs .bandeau-alerte');
  assert.equal(await banner.count(), 1);
  assert.match(await banner.locator('strong').textContent(), /^« Aiguille de test » \(STATIC0491\) : récupération impossible$/);
  assert.match(await banner.textContent(), /Réponse brute du serveur : « Votre IP 203\.0\.113\.9 ne correspond pas à la clé »/);
  assert.equal(await page.locator('#ic-fetch-error').count(), 0, 'nothing went into the closed detail');
  const shown = await toasts();
  assert.equal(shown.some((t) => /Récupération terminée/.test(t.text)), false, JSON.stringify(shown));
  assert.deepEqual(shown.at(-1), { text: await error.textContent(), error: true });
  assert.deepEqual((await call(page, 'list_series', { point_id: aiguille.id })).length, 0);
  assert.deepEqual((await call(page, 'list_series', { point_id: baraque.id })).map((s) => s.station_id), ['STATIC0492']);

  // Asked again at once: "Annuler" at the early call of the station just fetched; the other one now passes.
  const questions = [];
  await page.route('**/__nvs/invoke', async (route) => {
    const sent = invokeCall(route.request());
    if (sent && sent.name === 'plugin:dialog|message') {
      questions.push(sent.args.message);
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'false' });
      return;
    }
    await route.fallback();
  });
  try {
    await page.locator('#btn-import-submit').click();
    await page.locator('#dlg-import').waitFor({ state: 'hidden', timeout: 30000 });
    assert.equal(questions.length, 1);
    assert.match(questions[0], /intervalle minimal/);
    await page.locator('#toast', { hasText: 'Récupération terminée pour 1 station(s). 1 station(s) laissée(s) de côté à votre demande.' }).waitFor();
    assert.deepEqual((await call(page, 'list_series', { point_id: aiguille.id })).map((s) => s.station_id), ['STATIC0491']);
  } finally {
    await page.unroute('**/__nvs/invoke');
  }
});

test('a past period from the station tab is stored with the role chosen there', async () => {
  const source = await createPoint(page, {
    name: 'Source de test', latitude: 45.3, longitude: 5.75, altitude_m: 900, category: 'Cat2', size: 'Gr', infoclimat_station_id: 'STATIC0493',
  });
  await page.evaluate(() => loadPoints());
  const calls = watchCalls(page, /^fetch_infoclimat$/, (c) => c.args.payload.role);
  await openImport(page);
  await page.locator('#import-tabs .import-groupe[data-groupe="station"]').click();
  await page.locator('#import-role').selectOption('Backup');
  await page.locator('input[name="station-quoi"][value="periode"]').check();
  for (const box of await page.locator('#ic-stations-liste input[type="checkbox"]').all()) {
    await box.setChecked((await box.getAttribute('value')) === source.id);
  }
  await page.locator('#btn-import-submit').click();
  await page.locator('#dlg-infoclimat-history[open]').waitFor();
  await page.locator('#ic-history-start').fill('2024-02-01');
  await page.locator('#ic-history-start').dispatchEvent('change');
  await page.locator('#ic-history-end').fill('2024-02-03');
  await page.locator('#ic-history-end').dispatchEvent('change');
  await page.locator('#btn-ic-history-start').click();
  await page.locator('#ic-history-label', { hasText: 'Récupération terminée' }).waitFor({ timeout: 30000 });
  await page.locator('#dlg-infoclimat-history [data-close]').first().click();
  assert.deepEqual(calls, ['Backup']);
  assert.deepEqual((await call(page, 'list_series', { point_id: source.id })).map((s) => [s.role, s.station_id]), [['Backup', 'STATIC0493']]);
});
