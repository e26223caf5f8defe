'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { creerDocument, serialiser } = require('./mini-dom.js');
const md = require(path.join(__dirname, '../../ui/markdown.js'));

const rendu = (texte) => serialiser(md.toDom(texte, creerDocument()));

test('inline markup', async (t) => {
  const cas = [
    ['two bold words stay two', 'Le **col** et la **combe**.', '<p>Le <strong>col</strong> et la <strong>combe</strong>.</p>'],
    ['bold italic leaves no stray star', 'un ***gel*** net', '<p>un <strong><em>gel</em></strong> net</p>'],
    ['underscore bold italic', '___x___', '<p><strong><em>x</em></strong></p>'],
    ['italic inside bold', '**très *froid* ce matin**', '<p><strong>très <em>froid</em> ce matin</strong></p>'],
    ['italic holding bold is not italic', 'voici *un **mot** ici*', '<p>voici *un <strong>mot</strong> ici*</p>'],
    ['star inside code opens nothing', '`a*b*c` puis *x*', '<p><code>a*b*c</code> puis <em>x</em></p>'],
    ['name with underscores stays whole', 'raw_timestamp_was_utc vaut vrai', '<p>raw_timestamp_was_utc vaut vrai</p>'],
    ['accented letter before underscore blocks italic', 'é_x_', '<p>é_x_</p>'],
    ['underscore italic at a word start', '_Cat1_ domine', '<p><em>Cat1</em> domine</p>'],
    ['lone star stays visible', 'a * b', '<p>a * b</p>'],
    ['unclosed bold stays visible', '**ouvert sans fin', '<p>**ouvert sans fin</p>'],
    ['bold with inner space edge is not bold', '** a**', '<p>** a**</p>'],
    ['empty code is text', 'x `` y', '<p>x `` y</p>'],
  ];
  for (const [nom, entree, attendu] of cas) {
    await t.test(nom, () => assert.equal(rendu(entree), attendu));
  }
});

test('token shapes', () => {
  assert.deepEqual(md.tokens('a **b** `c`'), [
    { type: 'text', text: 'a ' },
    { type: 'strong', children: [{ type: 'text', text: 'b' }] },
    { type: 'text', text: ' ' },
    { type: 'code', text: 'c' },
  ]);
  assert.deepEqual(md.tokens(''), []);
  assert.deepEqual(md.tokens(undefined), []);
});

test('blocks', async (t) => {
  const cas = [
    ['bullets split by a blank line stay one list', '- a\n\n- b', '<ul><li>a</li><li>b</li></ul>'],
    ['numbered list split by a blank line goes on', '1. a\n\n2. b\n\n3. c', '<ol><li>a</li><li>b</li><li>c</li></ol>'],
    ['bullets right after numbers start a new list', '1. a\n- b', '<ol><li>a</li></ol><ul><li>b</li></ul>'],
    ['list, blank, title, bullets: new list under the title', '- a\n\n# Suite\n- b', '<ul><li>a</li></ul><p class="md-title">Suite</p><ul><li>b</li></ul>'],
    ['glued star under a bullet is a sub-bullet, across a blank line', '- Cat1\n\n*plus froid que prévu', '<ul><li>Cat1<ul><li>plus froid que prévu</li></ul></li></ul>'],
    ['word in stars then colon is an italic paragraph', '*Note* : rien', '<p><em>Note</em> : rien</p>'],
    ['glued star with no list before starts a bullet list', '*seul', '<ul><li>seul</li></ul>'],
    ['indented bullet is a sub-bullet', '- a\n  - détail\n- b', '<ul><li>a<ul><li>détail</li></ul></li><li>b</li></ul>'],
    ['sub-bullet under a numbered item is bulleted', '1. a\n   - détail', '<ol><li>a<ul><li>détail</li></ul></li></ol>'],
    ['indented plain line continues the bullet', '- a\n  et la suite', '<ul><li>a et la suite</li></ul>'],
    ['continuation goes to the last sub-bullet', '- a\n  - s\n  encore', '<ul><li>a<ul><li>s encore</li></ul></li></ul>'],
    ['bullet indented by one tab is a new item', '- a\n\t- b', '<ul><li>a</li><li>b</li></ul>'],
    ['title is a paragraph, trailing hashes dropped', '## Bilan ##', '<p class="md-title">Bilan</p>'],
    ['hash without space is text', '#pas-un-titre', '<p>#pas-un-titre</p>'],
    ['paragraph keeps its line breaks', 'ligne un\nligne deux', '<p>ligne un<br>ligne deux</p>'],
    ['CR LF and lone CR are line ends', 'a\r\nb\rc', '<p>a<br>b<br>c</p>'],
    ['separator line only separates', 'a\n---\nb', '<p>a</p><p>b</p>'],
    ['plain line after a list closes it', '- a\ntexte\n- b', '<ul><li>a</li></ul><p>texte</p><ul><li>b</li></ul>'],
    ['numbered with parenthesis', '1) a\n2) b', '<ol><li>a</li><li>b</li></ol>'],
  ];
  for (const [nom, entree, attendu] of cas) {
    await t.test(nom, () => assert.equal(rendu(entree), attendu));
  }
});

test('markup typed by the model is shown as text', () => {
  const doc = creerDocument();
  const frag = md.toDom('<script>alert("x")</script> et <b>gras</b>', doc);
  assert.equal(frag.childNodes.length, 1);
  const p = frag.childNodes[0];
  assert.equal(p.tagName, 'P');
  assert.equal(p.childNodes.length, 1);
  assert.equal(p.childNodes[0].nodeType, 3);
  assert.equal(p.childNodes[0].data, '<script>alert("x")</script> et <b>gras</b>');
});

test('absent text renders nothing', () => {
  assert.deepEqual(md.toBlocks(null), []);
  assert.equal(rendu(undefined), '');
  assert.equal(md.toPlainText(null), '');
});

test('toPlainText', () => {
  const texte = '# Bilan **court**\n\nDeux points *froids* :\nle `Cat1` gagne.\n\n1. Combe\n   - -12 °C\n2. Col\n\n- a';
  assert.equal(md.toPlainText(texte),
    'Bilan court\n\nDeux points froids :\nle Cat1 gagne.\n\n• Combe\n  \u2013 -12 °C\n• Col\n\n• a');
});
