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

function toast(message, isError = false, action = null) {
  const t = el('toast');
  if (!t) return;
  t.textContent = message;
  t.classList.toggle('is-error', !!isError);
  t.title = action ? 'Cliquer pour voir le détail' : 'Cliquer pour fermer';
  t.onclick = () => {
    t.hidden = true;
    clearTimeout(toastTimer);
    toastTimer = null;
    if (action) action();
  };
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    t.hidden = true;
    toastTimer = null;
  }, isError || action ? 9000 : 3500);
}

function showError(node, message) {
  if (!node) return;
  node.textContent = message;
  node.hidden = false;
}

function hideError(node) {
  if (!node) return;
  node.textContent = '';
  node.hidden = true;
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

function decoderTexte(octets) {
  const b = octets instanceof Uint8Array ? octets : new Uint8Array(octets);
  if (b.length >= 2 && b[0] === 0xff && b[1] === 0xfe) return new TextDecoder('utf-16le').decode(b.subarray(2));
  if (b.length >= 2 && b[0] === 0xfe && b[1] === 0xff) return new TextDecoder('utf-16be').decode(b.subarray(2));
  if (b.length >= 3 && b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) {
    return new TextDecoder('utf-8', { ignoreBOM: true }).decode(b.subarray(3));
  }
  const sonde = Math.min(b.length, 2000);
  let zeros = 0;
  for (let i = 1; i < sonde; i += 2) if (b[i] === 0) zeros++;
  if (sonde > 40 && zeros / (sonde / 2) > 0.5) return new TextDecoder('utf-16le').decode(b);
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(b);
  } catch (e) {
    return new TextDecoder('windows-1252').decode(b);
  }
}

async function readFileAsText(file) {
  const buf = await file.arrayBuffer();
  return decoderTexte(new Uint8Array(buf));
}
