// Search in the settings window and memory of its open groups.
// Only changes what is displayed: reads and writes no setting, calls no command.
(function () {
  'use strict';

  const CLE_GROUPES = 'nvs_settings_groups';
  const NOM_SURLIGNAGE = 'settings-search';

  function normaliser(s) {
    return String(s == null ? '' : s)
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, ' ')
      .trim();
  }

  function termes(requete) {
    return normaliser(requete).split(' ').filter((t) => t.length > 0);
  }

  function correspond(texte, ts) {
    const t = ' ' + texte;
    return ts.every((terme) => t.includes(' ' + terme));
  }

  function lireGroupes() {
    try {
      const v = JSON.parse(localStorage.getItem(CLE_GROUPES));
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (e) {
      return {};
    }
  }

  function ecrireGroupe(id, ouvert) {
    try {
      const v = lireGroupes();
      v[id] = ouvert;
      localStorage.setItem(CLE_GROUPES, JSON.stringify(v));
    } catch (e) {
      /* state simply not remembered */
    }
  }

  function texteUnite(unite) {
    const parts = [unite.textContent || '', unite.getAttribute('data-keywords') || ''];
    for (const e of unite.querySelectorAll('[placeholder]')) parts.push(e.getAttribute('placeholder'));
    for (const e of unite.querySelectorAll('[data-keywords]')) parts.push(e.getAttribute('data-keywords'));
    return normaliser(parts.join(' '));
  }

  function demarrer() {
    const dlg = document.getElementById('dlg-settings');
    const champ = document.getElementById('settings-search');
    if (!dlg || !champ) return;
    const effacer = document.getElementById('settings-search-clear');
    const vide = document.getElementById('settings-search-empty');
    const groupes = Array.from(dlg.querySelectorAll('details.settings-group'));
    let rechercheActive = false;

    const unites = (g) => {
      const corps = g.querySelector('.settings-group-body');
      return corps ? Array.from(corps.children) : [];
    };

    const ouvrirParModule = (g, ouvert) => {
      if (g.open === ouvert) return;
      g.dataset.auto = '1';
      g.open = ouvert;
    };

    const etatMemorise = (g, i, memo) => {
      const id = g.dataset.group;
      return Object.prototype.hasOwnProperty.call(memo, id) ? memo[id] === true : i === 0;
    };

    const memo0 = lireGroupes();
    groupes.forEach((g, i) => ouvrirParModule(g, etatMemorise(g, i, memo0)));

    for (const g of groupes) {
      g.addEventListener('toggle', () => {
        if (g.dataset.auto === '1') {
          delete g.dataset.auto;
          return;
        }
        if (!rechercheActive) ecrireGroupe(g.dataset.group, g.open);
      });
    }

    const surlignageDispo = () =>
      typeof CSS !== 'undefined' && CSS.highlights && typeof Highlight === 'function';

    const surligner = (racines, ts) => {
      if (!surlignageDispo()) return;
      CSS.highlights.delete(NOM_SURLIGNAGE);
      if (ts.length === 0) return;
      const plages = [];
      for (const racine of racines) {
        const w = document.createTreeWalker(racine, NodeFilter.SHOW_TEXT);
        for (let n = w.nextNode(); n; n = w.nextNode()) {
          const src = n.data;
          if (!src.trim()) continue;
          let norm = '';
          const index = [];
          for (let i = 0; i < src.length; i++) {
            let c = src[i].normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
            c = /^[a-z0-9]+$/.test(c) ? c : ' ';
            for (let k = 0; k < c.length; k++) {
              norm += c[k];
              index.push(i);
            }
          }
          for (const t of ts) {
            let pos = norm.indexOf(t);
            while (pos >= 0) {
              if (pos > 0 && /[a-z0-9]/.test(norm[pos - 1])) {
                pos = norm.indexOf(t, pos + 1);
                continue;
              }
              const r = document.createRange();
              r.setStart(n, index[pos]);
              r.setEnd(n, index[pos + t.length - 1] + 1);
              plages.push(r);
              pos = norm.indexOf(t, pos + t.length);
            }
          }
        }
      }
      if (plages.length) CSS.highlights.set(NOM_SURLIGNAGE, new Highlight(...plages));
    };

    const appliquer = () => {
      if (effacer) effacer.hidden = champ.value === '';
      const ts = termes(champ.value);
      if (ts.length === 0) {
        if (rechercheActive) {
          rechercheActive = false;
          dlg.classList.remove('is-searching');
          const memo = lireGroupes();
          groupes.forEach((g, i) => {
            g.hidden = false;
            for (const u of unites(g)) u.classList.remove('search-hidden');
            ouvrirParModule(g, etatMemorise(g, i, memo));
          });
        }
        if (vide) vide.hidden = true;
        surligner([], []);
        return;
      }
      rechercheActive = true;
      dlg.classList.add('is-searching');
      const racines = [];
      let total = 0;
      for (const g of groupes) {
        const titre = g.querySelector('summary');
        const texteGroupe = normaliser((titre ? titre.textContent : '') + ' ' + (g.getAttribute('data-keywords') || ''));
        const groupeEntier = correspond(texteGroupe, ts);
        let montrees = 0;
        const vues = [];
        for (const u of unites(g)) {
          const ok = groupeEntier || correspond(texteUnite(u), ts);
          u.classList.toggle('search-hidden', !ok);
          if (ok) {
            montrees++;
            vues.push(u);
          }
        }
        g.hidden = montrees === 0;
        if (montrees > 0) {
          ouvrirParModule(g, true);
          if (titre) racines.push(titre);
          racines.push(...vues);
        }
        total += montrees;
      }
      if (vide) vide.hidden = total > 0;
      surligner(racines, ts);
    };

    const vider = () => {
      champ.value = '';
      appliquer();
    };

    champ.addEventListener('input', appliquer);
    champ.addEventListener('search', appliquer);
    champ.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && champ.value !== '') {
        e.preventDefault();
        e.stopPropagation();
        vider();
      }
    });
    if (effacer) {
      effacer.addEventListener('click', () => {
        vider();
        champ.focus();
      });
    }
    dlg.addEventListener('close', vider);
  }

  document.addEventListener('DOMContentLoaded', demarrer);
})();
