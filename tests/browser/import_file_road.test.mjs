// A file through the import window as a user takes it, against the real back end: the phases in view
// in their order, the file held out of the content field, closing the tab during the analysis
// ("Annuler" keeps the file and its preview), a second file after a first, and no outcome or hint of
// an earlier file left under a new one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { playwright, invokeCall } from './helpers.mjs';
import {
  startWorld, freshPage, createProject, createPoint, elitechExport, call, chooseFile, openImport, choosePoint, shot, holdCall,
} from './screens_common.mjs';

await playwright();
let world;
let page;
let pointId;

before(async () => {
  world = await startWorld();
  page = await freshPage(world);
  await createProject(page, 'Combe de Lente');
  pointId = (await createPoint(page, { name: 'Fond de combe', latitude: 44.93, longitude: 5.35, altitude_m: 1130, category: 'Cat2', size: null })).id;
  await page.evaluate(() => loadPoints());
  await page.locator('#points-body .point-row').first().waitFor();
});
after(async () => { await world?.stop(); });

// Every sentence the phase line shows, in order, without its running time.
async function recordPhases(p) {
  await p.evaluate(() => {
    window.phasesVues = [];
    const ligne = el('import-phase');
    new MutationObserver(() => {
      const t = ligne.hidden ? '' : ligne.textContent.replace(/ \d+ s$/, '');
      if (t && window.phasesVues.at(-1) !== t) window.phasesVues.push(t);
    }).observe(ligne, { childList: true, characterData: true, subtree: true, attributes: true });
  });
}

// Closes the tab as the user does, answering the browser's question with `accept`; resolves with the
// question's type once it was answered (and the tab closed, when accepted).
async function closeTab(p, accept) {
  const closed = new Promise((resolve) => p.once('close', resolve));
  const asked = new Promise((resolve) => p.once('dialog', async (d) => {
    if (accept) await d.accept(); else await d.dismiss();
    resolve(d.type());
  }));
  await p.close({ runBeforeUnload: true });
  const type = await asked;
  if (accept) await closed;
  return type;
}

test('closing the tab during the analysis asks first; "Annuler" keeps the file and its preview, a second file may then be closed on', async () => {
  const p = await freshPageInProject();
  const text = elitechExport({ serial: 'EL40', days: 30 });
  const hold = await holdCall(p, 'analyze_elitech');
  await recordPhases(p);
  await openImport(p, 'auto');
  await choosePoint(p, 'Fond de combe');
  await chooseFile(p, 'EL40.txt', text);
  const sent = invokeCall(await hold.asked).args;
  assert.equal(sent.content, text, 'the whole text goes to the analysis, beside the arguments');
  await p.locator('#import-phase', { hasText: 'Analyse de « EL40.txt »…' }).waitFor();
  // The field holds the head of the file only (its line breaks as a text field keeps them), with its size.
  const head = await p.locator('#import-content').inputValue();
  assert.ok(text.replace(/\r\n/g, '\n').startsWith(head) && head.split('\n').length === 41, head.length);
  assert.match(await p.locator('#import-taille').textContent(), /^Début du fichier ci-dessus, sur \d+ Ko : le fichier entier est analysé et importé\./);

  assert.equal(await closeTab(p, false), 'beforeunload');
  assert.equal(p.isClosed(), false);
  hold.release();
  await p.locator('#import-preview', { hasText: 'Mesures lisibles' }).waitFor();
  assert.equal(await p.locator('#import-content').inputValue(), head);
  assert.equal(await p.locator('#import-detection').textContent(), '« EL40.txt » : export ElitechLog (texte).');
  assert.equal(await p.locator('#import-phase').isHidden(), true);

  await p.locator('#btn-import-submit').click();
  await p.locator('#toast', { hasText: '720 mesures importées sur « Fond de combe ».' }).waitFor();
  assert.deepEqual(await p.evaluate(() => window.phasesVues), [
    `Lecture de « EL40.txt » (${Math.round(Buffer.byteLength(text) / 1024)} Ko)…`,
    'Analyse de « EL40.txt »…',
    'Import de « EL40.txt » sur « Fond de combe »…',
  ]);
  const series = await call(p, 'list_series', { point_id: pointId });

  // A second file: closed on during its analysis, and accepted this time.
  await openImport(p, 'auto');
  await choosePoint(p, 'Fond de combe');
  const second = await holdCall(p, 'analyze_elitech');
  await chooseFile(p, 'EL41.txt', elitechExport({ serial: 'EL41', days: 5, seed: 7 }));
  await second.asked;
  assert.match(await p.locator('#import-content').inputValue(), /Serial Number;EL41/);
  assert.equal(await closeTab(p, true), 'beforeunload');
  assert.equal(p.isClosed(), true);
  second.release();
  const after = await call(page, 'list_series', { point_id: pointId });
  assert.equal(after.length, series.length, 'nothing of the second file was imported');
});

test('a new file, a refused duplicate or a chosen point clears what the previous step left', async () => {
  const p = await freshPageInProject();
  p.on('dialog', (d) => d.accept().catch(() => {}));
  await openImport(p, 'auto');
  // A file whose report has something to read: the window stays open on it.
  const withBadLine = elitechExport({ serial: 'EL50', days: 12, seed: 3 }) + '9999;pas une date;1,0;50\r\n';
  await choosePoint(p, 'Fond de combe');
  await chooseFile(p, 'EL50.txt', withBadLine);
  await p.locator('#import-preview', { hasText: 'Mesures lisibles' }).waitFor();
  await p.locator('#btn-import-submit').click();
  await p.locator('#import-report', { hasText: '288 mesures importées sur « Fond de combe ».' }).waitFor();

  // The same file again, refused at the duplicate question: the earlier report goes.
  await p.locator('#btn-import-submit').click();
  await p.locator('#dlg-duplicate[open]').waitFor();
  await p.locator('#btn-duplicate-cancel').click();
  await p.locator('#import-error', { hasText: 'Import annulé : ce contenu est déjà enregistré sur ce point.' }).waitFor();
  assert.equal(await p.locator('#import-report').isHidden(), true);
  assert.equal((await call(p, 'list_series', { point_id: pointId })).filter((s) => s.logger_serial === 'EL50').length, 1);

  // Another file with a report, then an empty one: only the empty file's message shows.
  await chooseFile(p, 'EL51.txt', elitechExport({ serial: 'EL51', days: 12, seed: 4 }) + '9999;pas une date;1,0;50\r\n');
  await p.locator('#import-preview', { hasText: 'Mesures lisibles' }).waitFor();
  assert.equal(await p.locator('#import-error').isHidden(), true, 'the refusal went with the new file');
  await p.locator('#btn-import-submit').click();
  await p.locator('#import-report', { hasText: '288 mesures importées' }).waitFor();
  await chooseFile(p, 'vide.txt', '  \r\n');
  await p.locator('#import-error', { hasText: '« vide.txt » est vide' }).waitFor();
  assert.equal(await p.locator('#import-report').isHidden(), true);
  assert.equal(await p.locator('#import-preview').isHidden(), true);

  // A file without a point: the hint goes once a point is chosen, and the import then runs.
  await p.locator('#import-point').selectOption('');
  await chooseFile(p, 'EL52.txt', elitechExport({ serial: 'EL52', days: 2, seed: 6 }));
  await p.locator('#import-preview', { hasText: 'Mesures lisibles' }).waitFor();
  await p.locator('#btn-import-submit').click();
  await p.locator('#import-error', { hasText: 'Sélectionnez un point de rattachement.' }).waitFor();
  await choosePoint(p, 'Fond de combe');
  assert.equal(await p.locator('#import-error').isHidden(), true);
  assert.equal(await p.locator('#import-point').evaluate((n) => n.classList.contains('is-missing')), false);
  await p.locator('#btn-import-submit').click();
  await p.locator('#toast', { hasText: '48 mesures importées sur « Fond de combe ».' }).waitFor();

  // Back to pasting: the loaded file is forgotten and the field is free.
  await openImport(p, 'auto');
  await chooseFile(p, 'EL53.txt', elitechExport({ serial: 'EL53', days: 2, seed: 8 }));
  await p.locator('#import-preview', { hasText: 'Mesures lisibles' }).waitFor();
  assert.equal(await p.locator('#import-content').isEditable(), false);
  await p.locator('#btn-import-oublier').click();
  assert.equal(await p.locator('#import-content').isEditable(), true);
  assert.equal(await p.locator('#import-content').inputValue(), '');
  await shot(p, 'import-paste-again');
  await p.close();
});

// A tab of its own on the project (the first run is behind).
async function freshPageInProject() {
  const p = await world.browser.context.newPage();
  await p.setViewportSize({ width: 1280, height: 840 });
  await p.goto(world.host.url);
  await p.locator('#projects-body tr', { hasText: 'Combe de Lente' }).click();
  const explore = p.locator('#home-actions .home-btn[data-action="explore"]');
  await explore.waitFor({ state: 'visible', timeout: 20000 });
  await explore.click();
  await p.locator('#points-body .point-row').first().waitFor();
  return p;
}
