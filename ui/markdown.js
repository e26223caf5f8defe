// Small Markdown subset for the agent's answers, rendered to DOM nodes only.
// Paragraphs, bulleted and numbered lists with one level of sub-bullets, titles,
// bold, italic, bold italic and inline code. Anything else shows as typed.
var NvsMarkdown = (function () {
  'use strict';

  function estEspace(c) {
    return c !== undefined && /\s/.test(c);
  }

  // Letters, digits, underscore and Latin letters with accents (U+00C0..U+024F).
  function estCarMot(c) {
    if (c === undefined) return false;
    if (/[A-Za-z0-9_]/.test(c)) return true;
    const code = c.charCodeAt(0);
    return code >= 0xc0 && code <= 0x24f;
  }

  function contenuValide(contenu) {
    if (contenu.length === 0) return false;
    if (estEspace(contenu[0])) return false;
    return contenu.length === 1 || !estEspace(contenu[contenu.length - 1]);
  }

  // Nearest closing delimiter whose content starts (and ends) with a non-space.
  function fermeture(s, debut, delim) {
    let j = s.indexOf(delim, debut + 1);
    while (j >= 0) {
      if (contenuValide(s.slice(debut, j))) return j;
      j = s.indexOf(delim, j + 1);
    }
    return -1;
  }

  function tokens(ligne) {
    const s = ligne == null ? '' : String(ligne);
    const out = [];
    let plain = '';
    const flush = () => {
      if (plain) {
        out.push({ type: 'text', text: plain });
        plain = '';
      }
    };
    let i = 0;
    while (i < s.length) {
      const c = s[i];
      if (c === '`') {
        let j = i + 1;
        while (j < s.length && s[j] !== '`' && s[j] !== '\n') j++;
        if (j < s.length && s[j] === '`' && j > i + 1) {
          flush();
          out.push({ type: 'code', text: s.slice(i + 1, j) });
          i = j + 1;
          continue;
        }
      }
      if (c === '*' || c === '_') {
        const d3 = c + c + c;
        if (s.startsWith(d3, i)) {
          const j = fermeture(s, i + 3, d3);
          if (j >= 0) {
            flush();
            out.push({ type: 'strong', children: [{ type: 'em', children: tokens(s.slice(i + 3, j)) }] });
            i = j + 3;
            continue;
          }
        }
        const d2 = c + c;
        if (s.startsWith(d2, i)) {
          const j = fermeture(s, i + 2, d2);
          if (j >= 0) {
            flush();
            out.push({ type: 'strong', children: tokens(s.slice(i + 2, j)) });
            i = j + 2;
            continue;
          }
        }
        if (i === 0 || !estCarMot(s[i - 1])) {
          let j = i + 1;
          while (j < s.length && s[j] !== '*' && s[j] !== '_' && s[j] !== '\n') j++;
          if (j < s.length && s[j] === c && contenuValide(s.slice(i + 1, j))) {
            flush();
            out.push({ type: 'em', children: tokens(s.slice(i + 1, j)) });
            i = j + 1;
            continue;
          }
        }
      }
      plain += c;
      i++;
    }
    flush();
    return out;
  }

  const RE_PUCE = /^[-*+\u2022]\s+(.*)$/;
  const RE_NUMERO = /^\d+[.)]\s+(.*)$/;
  const RE_TITRE = /^#{1,6}\s+(.*)$/;
  const RE_SEPARATEUR = /^(?:-{3,}|\*{3,}|_{3,})$/;

  function indentation(ligne) {
    let n = 0;
    while (n < ligne.length && /\s/.test(ligne[n])) n++;
    return n;
  }

  // A star or bullet sign glued to a word, whose first token is plain text.
  function etoileCollee(t) {
    if (t.length < 2) return false;
    if (t[0] !== '*' && t[0] !== '\u2022') return false;
    if (estEspace(t[1]) || t[1] === '*') return false;
    const toks = tokens(t);
    return toks.length > 0 && toks[0].type === 'text';
  }

  function toBlocks(texte) {
    const src = texte == null ? '' : String(texte);
    const lignes = src.replace(/\r\n?/g, '\n').split('\n');
    const blocks = [];
    let para = null;
    let liste = null;
    let justeFermee = null;

    for (const brute of lignes) {
      const t = brute.trim();
      const indent = indentation(brute);

      if (t === '' || RE_SEPARATEUR.test(t)) {
        para = null;
        if (liste) {
          justeFermee = liste;
          liste = null;
        }
        continue;
      }

      const mPuce = RE_PUCE.exec(t);
      const collee = etoileCollee(t);
      const sousPuce = (indent >= 2 && mPuce) || collee;
      if (sousPuce) {
        const cible = liste || justeFermee;
        if (cible && cible.items.length > 0) {
          const contenu = mPuce && indent >= 2 ? mPuce[1].trim() : t.slice(1).trim();
          cible.items[cible.items.length - 1].sub.push(tokens(contenu));
          liste = cible;
          justeFermee = null;
          para = null;
          continue;
        }
      }

      const mNum = mPuce ? null : RE_NUMERO.exec(t);
      if (indent >= 2 && liste && liste.items.length > 0 && !mPuce && !mNum) {
        const item = liste.items[liste.items.length - 1];
        const dest = item.sub.length > 0 ? item.sub[item.sub.length - 1] : item.tokens;
        dest.push({ type: 'text', text: ' ' });
        for (const tok of tokens(t)) dest.push(tok);
        continue;
      }

      const mTitre = RE_TITRE.exec(t);
      if (mTitre) {
        para = null;
        liste = null;
        justeFermee = null;
        const titre = mTitre[1].replace(/\s+$/, '').replace(/#+$/, '').replace(/\s+$/, '');
        blocks.push({ type: 'h', tokens: tokens(titre) });
        continue;
      }

      if (mPuce || collee || mNum) {
        const genre = mNum ? 'ol' : 'ul';
        const contenu = mNum ? mNum[1] : mPuce ? mPuce[1] : t.slice(1);
        para = null;
        if (!liste && justeFermee && justeFermee.type === genre) {
          liste = justeFermee;
        } else if (!liste || liste.type !== genre) {
          liste = { type: genre, items: [] };
          blocks.push(liste);
        }
        liste.items.push({ tokens: tokens(contenu.trim()), sub: [] });
        justeFermee = null;
        continue;
      }

      liste = null;
      justeFermee = null;
      if (!para) {
        para = { type: 'p', lines: [] };
        blocks.push(para);
      }
      para.lines.push(tokens(t));
    }
    return blocks;
  }

  function ajouterTokens(parent, toks, doc) {
    for (const tok of toks) {
      if (tok.type === 'text') {
        parent.appendChild(doc.createTextNode(tok.text));
      } else if (tok.type === 'code') {
        const code = doc.createElement('code');
        code.appendChild(doc.createTextNode(tok.text));
        parent.appendChild(code);
      } else {
        const e = doc.createElement(tok.type === 'strong' ? 'strong' : 'em');
        ajouterTokens(e, tok.children, doc);
        parent.appendChild(e);
      }
    }
  }

  function toDom(texte, doc) {
    const d = doc || document;
    const frag = d.createDocumentFragment();
    for (const b of toBlocks(texte)) {
      if (b.type === 'ul' || b.type === 'ol') {
        const liste = d.createElement(b.type);
        for (const item of b.items) {
          const li = d.createElement('li');
          ajouterTokens(li, item.tokens, d);
          if (item.sub.length > 0) {
            const ul = d.createElement('ul');
            for (const sub of item.sub) {
              const sli = d.createElement('li');
              ajouterTokens(sli, sub, d);
              ul.appendChild(sli);
            }
            li.appendChild(ul);
          }
          liste.appendChild(li);
        }
        frag.appendChild(liste);
      } else if (b.type === 'h') {
        const p = d.createElement('p');
        p.className = 'md-title';
        ajouterTokens(p, b.tokens, d);
        frag.appendChild(p);
      } else {
        const p = d.createElement('p');
        b.lines.forEach((ligne, i) => {
          if (i > 0) p.appendChild(d.createElement('br'));
          ajouterTokens(p, ligne, d);
        });
        frag.appendChild(p);
      }
    }
    return frag;
  }

  function brut(toks) {
    let s = '';
    for (const tok of toks) s += tok.type === 'text' || tok.type === 'code' ? tok.text : brut(tok.children);
    return s;
  }

  function toPlainText(texte) {
    const parts = [];
    for (const b of toBlocks(texte)) {
      if (b.type === 'ul' || b.type === 'ol') {
        const lignes = [];
        for (const item of b.items) {
          lignes.push('\u2022 ' + brut(item.tokens));
          for (const sub of item.sub) lignes.push('  \u2013 ' + brut(sub));
        }
        parts.push(lignes.join('\n'));
      } else if (b.type === 'h') {
        parts.push(brut(b.tokens));
      } else {
        parts.push(b.lines.map(brut).join('\n'));
      }
    }
    return parts.join('\n\n');
  }

  const api = { tokens, toBlocks, toDom, toPlainText };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  return api;
})();
