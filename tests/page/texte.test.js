'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { creerDocument, serialiser } = require('./mini-dom.js');
const tw = require(path.join(__dirname, '../../ui/typewriter.js'));
const md = require(path.join(__dirname, '../../ui/markdown.js'));
const scripts = require(path.join(__dirname, '../../ui/home_scripts.js'));
const { chargerMain } = require('./charger-page.js');

// A fake clock in place of setTimeout/clearTimeout for the test's length: tick(ms) runs, in
// order, every timer that falls due up to ms later, those scheduled meanwhile included.
function horlogeFactice(t) {
  const vrais = { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout };
  let maintenant = 0;
  let suivant = 1;
  const minuteries = new Map();
  globalThis.setTimeout = (fn, delai, ...args) => {
    const id = suivant++;
    minuteries.set(id, { echeance: maintenant + Math.max(0, Number(delai) || 0), fn, args });
    return id;
  };
  globalThis.clearTimeout = (id) => { minuteries.delete(id); };
  t.after(() => Object.assign(globalThis, vrais));
  return {
    tick(ms) {
      const cible = maintenant + ms;
      for (;;) {
        let due = null;
        for (const [id, m] of minuteries) {
          if (m.echeance <= cible && (!due || m.echeance < due[1].echeance)) due = [id, m];
        }
        if (!due) break;
        minuteries.delete(due[0]);
        maintenant = due[1].echeance;
        due[1].fn(...due[1].args);
      }
      maintenant = cible;
    },
  };
}

test('typewriter writes with pauses, skip and cancel resolve', (t) => {
  const horloge = horlogeFactice(t);
  const doc = creerDocument();
  const node = doc.createElement('p');
  const vus = [];
  const c = tw.type(node, 'Oui. Non', { speed: 10, onChar: (ch, n) => vus.push(ch + n) });
  assert.ok(node.classList.contains('tw') && node.classList.contains('tw-caret'));
  horloge.tick(0);
  assert.equal(node.textContent, 'O');
  horloge.tick(30);
  assert.equal(node.textContent, 'Oui.');
  horloge.tick(10);
  assert.equal(node.textContent, 'Oui.', 'a full stop adds its pause');
  horloge.tick(260);
  assert.equal(node.textContent, 'Oui. ');
  assert.equal(c.done(), false);
  c.skip();
  assert.equal(node.textContent, 'Oui. Non');
  assert.equal(c.done(), true);
  assert.ok(!node.classList.contains('tw-caret'));
  assert.deepEqual(vus.slice(0, 2), ['O1', 'u2']);

  const a = tw.type(node, 'premier');
  horloge.tick(0);
  let premierFini = false;
  a.promise.then(() => { premierFini = true; });
  const b = tw.type(node, 'second', { caret: false });
  horloge.tick(0);
  assert.equal(node.textContent, 's', 'a new animation replaces the running one');
  assert.ok(!node.classList.contains('tw-caret'));
  b.cancel();
  assert.equal(node.textContent, 's', 'cancel keeps the partial text');
  return Promise.all([a.promise, b.promise]).then(() => assert.ok(premierFini));
});

test('rich typing reveals a tree in place', (t) => {
  const horloge = horlogeFactice(t);
  const doc = creerDocument();
  const node = doc.createElement('div');
  tw.typeRich(node, md.toDom('- **a** b\n- c', doc), { speed: 1 });
  const [ul] = node.childNodes;
  const [li1, li2] = ul.childNodes;
  const strong = li1.childNodes[0];
  assert.ok(node.classList.contains('tw-rich'));
  assert.ok(li2.classList.contains('tw-attente'));
  horloge.tick(0);
  assert.equal(node.textContent, 'a');
  assert.ok(strong.classList.contains('tw-curseur'));
  assert.ok(!li1.classList.contains('tw-attente'));
  assert.ok(li2.classList.contains('tw-attente'), 'second bullet waits for its first character');
  horloge.tick(1);
  assert.ok(li1.classList.contains('tw-curseur') && !strong.classList.contains('tw-curseur'));
  horloge.tick(10);
  assert.equal(serialiser(node), '<div class="tw tw-rich"><ul><li><strong>a</strong> b</li><li class="tw-curseur">c</li></ul></div>');
});

test('empty text resolves after the delay', async (t) => {
  const horloge = horlogeFactice(t);
  const node = creerDocument().createElement('p');
  const c = tw.type(node, '', { delay: 50 });
  let fini = false;
  c.promise.then(() => { fini = true; });
  horloge.tick(49);
  await Promise.resolve();
  assert.equal(fini, false);
  horloge.tick(1);
  await c.promise;
  assert.equal(node.textContent, '');
});

test('welcome scripts: fill and pick', () => {
  assert.equal(scripts.fill('{name}, {project_name} : {inconnu} {point_count}', { name: 'Léa', project_name: 'Combe', point_count: '1 point' }),
    'Léa, Combe : {inconnu} 1 point');
  assert.equal(scripts.SCRIPTS.length, 10);
  let precedent = null;
  for (let i = 0; i < 200; i++) {
    const s = scripts.pick(precedent);
    assert.notEqual(s.text, precedent);
    assert.equal(s.defaultAction, 'explore');
    precedent = s.text;
  }
  const seul = [{ text: 'unique', defaultAction: 'import' }];
  assert.deepEqual(scripts.pick('unique', seul), { text: 'unique', defaultAction: 'import' });
});

test('welcome sentence parts', () => {
  const page = chargerMain();
  const ilYa = (s) => new Date(Date.now() - s * 1000).toISOString();
  assert.equal(page.fmtPointCount(0), 'aucun point');
  assert.equal(page.fmtPointCount(undefined), 'aucun point');
  assert.equal(page.fmtPointCount(1), '1 point');
  assert.equal(page.fmtPointCount(14), '14 points');
  assert.equal(page.fmtRelative(null), 'à la création du projet');
  assert.equal(page.fmtRelative(ilYa(90)), 'à l\'instant');
  assert.equal(page.fmtRelative(ilYa(25 * 60)), 'il y a 25 minutes');
  assert.equal(page.fmtRelative(ilYa(3600 + 30)), 'il y a une heure');
  assert.equal(page.fmtRelative(ilYa(3 * 3600 + 30)), 'il y a 3 heures');
  assert.equal(page.fmtRelative(ilYa(30 * 3600)), 'hier');
  assert.equal(page.fmtRelative(ilYa(5 * 86400)), 'il y a 5 jours');
  assert.match(page.fmtRelative(ilYa(10 * 86400)), /^le \d{1,2} [a-zéû]+ \d{4}$/);
});

test('every welcome sentence reads right at 0, 1 and more points', () => {
  const page = chargerMain();
  for (const script of scripts.SCRIPTS) {
    for (const n of [0, 1, 7]) {
      const s = scripts.sentence(script, n, { name: 'Lou', project_name: 'combe', point_count: page.fmtPointCount(n), last_opened: 'à l\'instant' });
      assert.doesNotMatch(s, /\{|\bles (aucun|1) point|\bsur aucun point|compte aucun point|\ble 7 points/, s);
      assert.doesNotMatch(s.replace(/\bcombe\b/g, 'Combe'), /(^|[.!?] )\p{Ll}/u, s);
      assert.ok(s.includes('combe'), 'the project name stays as typed: ' + s);
    }
  }
  const lesPoints = scripts.SCRIPTS.find((s) => s.text.includes('les {point_count}'));
  assert.equal(scripts.sentence(lesPoints, 0, { name: 'Lou', project_name: 'Ambel', point_count: 'aucun point' }), 'Lou, Ambel attend son premier point.');
  assert.equal(scripts.sentence(lesPoints, 1, { name: 'Lou', project_name: 'Ambel', point_count: '1 point' }), 'Lou, le point de Ambel attend ses séries.');
});
