// Page utilities: element builder, icons, toast, error lines, file decoding.
'use strict';

/* ------------------------------------------------------------- utilities */

function el(id) {
  return document.getElementById(id);
}

function h(tag, attrs, ...children) {
  const e = document.createElement(tag);
  if (attrs) {
    for (const k of Object.keys(attrs)) {
      const v = attrs[k];
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
      else if (v === true) e.setAttribute(k, '');
      else e.setAttribute(k, String(v));
    }
  }
  for (const c of children.flat(1)) {
    if (c === null || c === undefined || c === false) continue;
    e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return e;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

const TRACES_ICONES = {
  dossier: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
  repere: ['M12 21s-7-6.2-7-11a7 7 0 0 1 14 0c0 4.8-7 11-7 11z', 'M9.5 10a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0-5 0'],
  cible: ['M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0', 'M7 12a5 5 0 1 0 10 0a5 5 0 1 0-10 0', 'M11 12a1 1 0 1 0 2 0a1 1 0 1 0-2 0'],
  antenne: ['M4 20v-2', 'M8 20v-5', 'M12 20v-8', 'M16 20V9', 'M20 20V6'],
  fleche: ['M5 12h14', 'M13 6l6 6-6 6'],
  fichier: ['M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z', 'M14 3v5h5'],
  image: ['M4 5h16v14H4z', 'M7 10a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0-3 0', 'M20 15l-5-5L5 19'],
  calendrier: ['M4 6h16v14H4z', 'M4 10h16', 'M8 3v4', 'M16 3v4'],
  attention: ['M12 3L2 20h20z', 'M12 9v5', 'M12 17v.01'],
  ok: ['M5 12.5l4.5 4.5L19 7'],
  croix: ['M6 6l12 12', 'M18 6L6 18'],
};

function icone(nom, classe = '') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', ('icone ' + classe).trim());
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.8');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of TRACES_ICONES[nom] || []) {
    const p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', d);
    svg.appendChild(p);
  }
  return svg;
}

function texteAvecIcone(node, nom, texte) {
  clear(node);
  node.appendChild(icone(nom, 'icone-texte'));
  node.appendChild(document.createTextNode(' ' + texte));
}

function clear(node) {
  while (node && node.firstChild) node.removeChild(node.firstChild);
}

let toastTimer = null;

// The topmost modal dialog that is open, or null.
function dialogueModalOuvert() {
  const ouverts = Array.from(document.querySelectorAll('dialog[open]')).filter((d) => {
    try { return d.matches(':modal'); } catch (_) { return true; }
  });
  return ouverts.length ? ouverts[ouverts.length - 1] : null;
}

function rectanglesSeCroisent(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Moves a floating node (toast, progress window) to the top of the window when, in its corner, it
// would cover a button of the open modal dialog.
function eviterBoutonsDuDialogue(noeud) {
  noeud.classList.remove('flottant-haut');
  const dlg = dialogueModalOuvert();
  if (!dlg || noeud.hidden) return;
  const couvre = () => {
    const r = noeud.getBoundingClientRect();
    return Array.from(dlg.querySelectorAll('button, [role="button"], input[type="submit"]')).some((b) => {
      const rb = b.getBoundingClientRect();
      return rb.width > 0 && rb.height > 0 && rectanglesSeCroisent(r, rb);
    });
  };
  if (couvre()) noeud.classList.add('flottant-haut');
}

// Puts a floating node in the top layer, above any modal dialog opened before it. With `dansLeDialogue`
// it also moves into that dialog, where it stays clickable (all else is inert under a modal dialog),
// and back to the body when the dialog closes.
function auPremierPlan(noeud, dansLeDialogue = false) {
  const dlg = dansLeDialogue ? dialogueModalOuvert() : null;
  const hote = dlg || (dansLeDialogue ? document.body : noeud.parentElement);
  if (hote && noeud.parentElement !== hote) {
    hote.appendChild(noeud);
    if (dlg) {
      dlg.addEventListener('close', () => {
        if (noeud.parentElement !== dlg) return;
        document.body.appendChild(noeud);
        if (!noeud.hidden) auPremierPlan(noeud, true);
      }, { once: true });
    }
  }
  if (typeof noeud.showPopover === 'function' && noeud.hasAttribute('popover')) {
    try {
      if (noeud.matches(':popover-open')) noeud.hidePopover();
      noeud.showPopover();
    } catch (_) { /* not connected: shown in place */ }
  }
  eviterBoutonsDuDialogue(noeud);
}

// A modal dialog opened later would cover the toast and the progress windows: they are raised again.
if (typeof HTMLDialogElement !== 'undefined' && !HTMLDialogElement.prototype.showModal.__nvsCouches) {
  const ouvrirModal = HTMLDialogElement.prototype.showModal;
  const showModal = function () {
    ouvrirModal.call(this);
    for (const n of document.querySelectorAll('[popover]')) {
      let ouvert = false;
      try { ouvert = n.matches(':popover-open'); } catch (_) { ouvert = false; }
      if (ouvert && !this.contains(n)) auPremierPlan(n, n.id === 'toast');
    }
  };
  showModal.__nvsCouches = true;
  HTMLDialogElement.prototype.showModal = showModal;
}

function cacherToast(t) {
  t.hidden = true;
  if (typeof t.hidePopover === 'function') {
    try { if (t.matches(':popover-open')) t.hidePopover(); } catch (_) { /* already hidden */ }
  }
}

function toast(message, isError = false, action = null) {
  const t = el('toast');
  if (!t) return;
  t.textContent = message;
  t.classList.toggle('is-error', !!isError);
  t.title = action ? 'Cliquer pour voir le détail' : 'Cliquer pour fermer';
  t.onclick = () => {
    cacherToast(t);
    clearTimeout(toastTimer);
    toastTimer = null;
    if (action) action();
  };
  t.hidden = false;
  auPremierPlan(t, true);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    cacherToast(t);
    toastTimer = null;
  }, isError || action ? 9000 : 3500);
}

// Shows the message in an error line, whole, line breaks kept; in an open dialog the line is
// scrolled into view.
function showError(node, message) {
  if (!node) return;
  node.textContent = message;
  node.hidden = false;
  // Centred: a dialog's sticky header and footer never hide it.
  if (node.closest && node.closest('dialog[open]') && typeof node.scrollIntoView === 'function') {
    node.scrollIntoView({ block: 'center' });
  }
}

function hideError(node) {
  if (!node) return;
  node.textContent = '';
  node.hidden = true;
}

// The error line of the unit (a settings unit or a fieldset) that holds `controle`, placed right after
// the control's row; made on first use unless `creer` is false. Null outside any unit.
function ligneErreurDe(controle, creer = true) {
  const unite = controle && controle.closest ? controle.closest('.unit, fieldset') : null;
  if (!unite) return null;
  let ligne = Array.from(unite.children).find((n) => n.dataset && n.dataset.erreurUnite === '1') || null;
  if (!ligne) {
    if (!creer) return null;
    ligne = h('p', { class: 'form-error', role: 'alert', 'data-erreur-unite': '1', hidden: true });
  }
  let rangee = controle;
  while (rangee.parentElement && rangee.parentElement !== unite) rangee = rangee.parentElement;
  if (rangee.parentElement === unite) rangee.after(ligne);
  else unite.appendChild(ligne);
  return ligne;
}

// Shows an error next to the control that failed: in its unit's error line, else in `repli` (the
// window's own line), which is then scrolled into view and focused.
function erreurPres(controle, message, repli) {
  const ligne = ligneErreurDe(controle);
  if (ligne) {
    if (repli) hideError(repli);
    showError(ligne, message);
    return;
  }
  showError(repli, message);
  if (repli) {
    repli.tabIndex = -1;
    repli.scrollIntoView({ block: 'center' });
    repli.focus({ preventScroll: true });
  }
}

// Hides the unit's error line of `controle` and the window's line before a new attempt.
function cacherErreurPres(controle, repli) {
  hideError(ligneErreurDe(controle, false));
  hideError(repli);
}

// The French refusal of a whole number outside [min, max] typed in `champ`, or null when it fits.
function horsBornes(champ, libelle, min, max) {
  const v = nombreSaisi(champ ? champ.value : '');
  if (v !== null && Number.isInteger(v) && v >= min && v <= max) return null;
  return libelle + ' : nombre entier de ' + fmtEntierFr(min) + ' à ' + fmtEntierFr(max) + ' attendu.';
}

function fmtEntierFr(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
}

// Shows an error about a field: the field is brought into view and focused, the error line too.
function erreurSurChamp(node, message, champ) {
  showError(node, message);
  if (champ) {
    champ.classList.add('is-missing');
    champ.scrollIntoView({ block: 'center' });
    champ.focus({ preventScroll: true });
  } else if (node) {
    node.scrollIntoView({ block: 'nearest' });
  }
}

for (const type of ['input', 'change']) {
  document.addEventListener(type, (e) => { if (e.target && e.target.classList) e.target.classList.remove('is-missing'); }, true);
}

/* ------------------------------------------------------- one run per click */

// A handler that runs `action` once per click burst: the repeated clicks of a double or triple click
// are dropped, and so is every call made while the previous run has not ended. The handler's
// arguments go to `action`; a dropped event is prevented (a dropped submission never reaches the
// browser).
function unParRafale(action) {
  let enCours = false;
  return function (e, ...reste) {
    const evenement = e && typeof e.preventDefault === 'function' ? e : null;
    if (enCours || (evenement && evenement.detail > 1)) {
      if (evenement) evenement.preventDefault();
      return undefined;
    }
    enCours = true;
    let r;
    try {
      r = action.call(this, e, ...reste);
    } catch (err) {
      enCours = false;
      throw err;
    }
    const fin = () => { enCours = false; };
    Promise.resolve(r).then(fin, fin);
    return r;
  };
}

// A form whose submission runs `action` once per click burst (Enter included); the repeated clicks
// of a double click on its submit button never submit it again.
function soumissionUnique(form, action) {
  form.addEventListener('click', (e) => {
    if (e.detail > 1 && e.target.closest && e.target.closest('button:not([type="button"]), input[type="submit"]')) e.preventDefault();
  });
  form.addEventListener('submit', unParRafale(action));
}

/* ----------------------------------------------------------- typed numbers */

// A number typed by the user, a decimal comma read as a point: null when empty, NaN when not a number.
function nombreSaisi(texte) {
  const t = String(texte === null || texte === undefined ? '' : texte).trim().replace(/\u2212/g, '-').replace(',', '.');
  if (t === '') return null;
  return /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t) ? Number(t) : NaN;
}

// True when the text is a whole number, at least `min` when given; empty counts as 0.
function entierSaisi(texte, min) {
  const v = nombreSaisi(texte);
  const n = v === null ? 0 : v;
  return Number.isInteger(n) && (min === null || min === undefined || n >= min);
}

/* ---------------------------------------------------------- file decoding */

// The text of a file's bytes, and `utf8`: the same bytes as a view when they are already well-formed
// UTF-8 (the text's own encoding), else null.
function decoderTexteEtOctets(octets) {
  const b = octets instanceof Uint8Array ? octets : new Uint8Array(octets);
  const strict = (debut) => {
    try {
      return { texte: new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(b.subarray(debut)), utf8: b.subarray(debut) };
    } catch (e) {
      return null;
    }
  };
  const seul = (texte) => ({ texte, utf8: null });
  if (b.length >= 2 && b[0] === 0xff && b[1] === 0xfe) return seul(new TextDecoder('utf-16le').decode(b.subarray(2)));
  if (b.length >= 2 && b[0] === 0xfe && b[1] === 0xff) return seul(new TextDecoder('utf-16be').decode(b.subarray(2)));
  if (b.length >= 3 && b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) {
    return strict(3) || seul(new TextDecoder('utf-8', { ignoreBOM: true }).decode(b.subarray(3)));
  }
  const sonde = Math.min(b.length, 2000);
  let zeros = 0;
  for (let i = 1; i < sonde; i += 2) if (b[i] === 0) zeros++;
  if (sonde > 40 && zeros / (sonde / 2) > 0.5) return seul(new TextDecoder('utf-16le').decode(b));
  return strict(0) || seul(new TextDecoder('windows-1252').decode(b));
}

function decoderTexte(octets) {
  return decoderTexteEtOctets(octets).texte;
}

async function readFileAsText(file) {
  const buf = await file.arrayBuffer();
  return decoderTexte(new Uint8Array(buf));
}
