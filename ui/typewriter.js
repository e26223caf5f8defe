// Reveals a text, or an element tree built beforehand, character by character.
var NvsTypewriter = (function () {
  'use strict';

  const VITESSE_DEFAUT = 22;
  const PAUSES = { '.': 260, '?': 260, '!': 260, ',': 110, ';': 110, ':': 140, '\n': 200 };
  const CLASSE_ATTENTE = 'tw-attente';
  const CLASSE_CURSEUR = 'tw-curseur';

  // One animation per node; a discarded node frees its entry.
  const enCours = new WeakMap();

  function mouvementReduit() {
    try {
      return typeof window !== 'undefined' && typeof window.matchMedia === 'function' &&
        window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    } catch (e) {
      return false;
    }
  }

  function vider(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function ecrivainSimple(texte) {
    return function (node) {
      vider(node);
      const span = node.ownerDocument.createElement('span');
      node.appendChild(span);
      return {
        texte,
        montrer(n) {
          span.textContent = n >= texte.length ? texte : texte.slice(0, n);
        },
      };
    };
  }

  function ecrivainRiche(fragment) {
    return function (node) {
      vider(node);
      node.classList.add('tw-rich');
      node.appendChild(fragment);
      const textes = [];
      const elements = [];
      let pos = 0;
      const parcourir = (parent) => {
        for (let c = parent.firstChild; c; c = c.nextSibling) {
          if (c.nodeType === 3) {
            textes.push({ node: c, texte: c.data });
            pos += c.data.length;
            c.data = '';
          } else if (c.nodeType === 1) {
            const rec = { el: c, debut: pos, fin: pos };
            elements.push(rec);
            parcourir(c);
            rec.fin = pos;
          }
        }
      };
      parcourir(node);
      const texte = textes.map((t) => t.texte).join('');
      let curseur = null;
      return {
        texte,
        montrer(n) {
          let reste = n;
          for (const t of textes) {
            const pris = Math.max(0, Math.min(t.texte.length, reste));
            const voulu = pris === t.texte.length ? t.texte : t.texte.slice(0, pris);
            if (t.node.data !== voulu) t.node.data = voulu;
            reste -= pris;
          }
          let cible = null;
          for (const r of elements) {
            const attend = r.fin > r.debut ? n <= r.debut : n < r.debut;
            r.el.classList.toggle(CLASSE_ATTENTE, attend);
            if (r.debut < n && r.fin >= n) cible = r.el;
          }
          if (curseur !== cible) {
            if (curseur) curseur.classList.remove(CLASSE_CURSEUR);
            if (cible) cible.classList.add(CLASSE_CURSEUR);
            curseur = cible;
          }
        },
      };
    };
  }

  function animer(node, fabrique, options) {
    const opts = options || {};
    const vitesse = typeof opts.speed === 'number' ? opts.speed : VITESSE_DEFAUT;
    const avecCurseur = opts.caret !== false;
    const delai = typeof opts.delay === 'number' ? opts.delay : 0;

    cancel(node);
    node.classList.add('tw');
    node.classList.toggle('tw-caret', avecCurseur);
    node.classList.remove('tw-rich');

    const ecrivain = fabrique(node);
    const texte = ecrivain.texte;
    ecrivain.montrer(0);

    let resoudre;
    const promise = new Promise((r) => { resoudre = r; });
    let n = 0;
    let minuterie = null;
    let etat = 'en-cours';

    const oublier = () => {
      if (enCours.get(node) === ctrl) enCours.delete(node);
    };
    const finir = () => {
      if (etat !== 'en-cours') return;
      etat = 'fini';
      clearTimeout(minuterie);
      n = texte.length;
      ecrivain.montrer(n);
      node.classList.remove('tw-caret');
      oublier();
      resoudre();
    };
    const annuler = () => {
      if (etat !== 'en-cours') return;
      etat = 'annule';
      clearTimeout(minuterie);
      node.classList.remove('tw-caret');
      oublier();
      resoudre();
    };
    const pas = () => {
      if (etat !== 'en-cours') return;
      if (n >= texte.length) {
        finir();
        return;
      }
      n += 1;
      ecrivain.montrer(n);
      const c = texte[n - 1];
      if (typeof opts.onChar === 'function') opts.onChar(c, n);
      minuterie = setTimeout(pas, vitesse + (PAUSES[c] || 0));
    };

    const ctrl = {
      promise,
      skip: finir,
      cancel: annuler,
      done: () => n >= texte.length,
    };
    enCours.set(node, ctrl);
    if (mouvementReduit()) finir();
    else minuterie = setTimeout(pas, delai);
    return ctrl;
  }

  function type(node, texte, options) {
    return animer(node, ecrivainSimple(texte == null ? '' : String(texte)), options);
  }

  function typeRich(node, fragment, options) {
    return animer(node, ecrivainRiche(fragment), options);
  }

  function cancel(node) {
    if (!node) return;
    const c = enCours.get(node);
    if (c) c.cancel();
  }

  function instant(node, texte) {
    cancel(node);
    node.classList.remove('tw-caret');
    node.textContent = texte == null ? '' : String(texte);
  }

  const api = { type, typeRich, cancel, instant, VITESSE_DEFAUT, PAUSES, CLASSE_ATTENTE, CLASSE_CURSEUR };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  return api;
})();
