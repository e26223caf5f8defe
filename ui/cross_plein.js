// Full-screen monthly crossing of ticked stations: twelve-month chart and comparison table.
var NvsCrossPlein = (function () {
  'use strict';

  const PALETTE = ['#0072b2', '#d55e00', '#009e73', '#cc79a7', '#56b4e9', '#b8860b', '#6a3d9a', '#333333'];
  const DEFAUT = { du: '2020-01-01', au: '2026-09-30', chaud: 25, gel: 0 };
  const MOIS_COURTS = ['janv.', 'févr.', 'mars', 'avr.', 'mai', 'juin', 'juil.', 'août', 'sept.', 'oct.', 'nov.', 'déc.'];
  const MOIS = ['janvier', 'février', 'mars', 'avril', 'mai', 'juin', 'juillet', 'août', 'septembre', 'octobre', 'novembre', 'décembre'];
  const LIGNES = [
    ['moy_c', 'Moyenne du mois'],
    ['moy_min_c', 'Moy. mini'],
    ['moy_max_c', 'Moy. maxi'],
    ['ext_min_c', 'Extrême mini', 'ext_min_date'],
    ['ext_max_c', 'Extrême maxi', 'ext_max_date'],
    ['jours_chauds_par_mois', 'Jours ≥ chaud'],
    ['jours_gel_par_mois', 'Jours ≤ gel'],
  ];
  const COLLATION = new Intl.Collator('fr', { sensitivity: 'base', numeric: true });

  let deps = {};
  let coches = [];
  let lignesVues = new Set(LIGNES.map((l) => l[0]));
  let profil = 'defaut';
  let minuterie = null;
  let sequence = 0;
  let graphique = null;
  let z = null;

  function init(d) { deps = d || {}; }

  function nombre(v) {
    if (v === null || v === undefined || !Number.isFinite(Number(v))) return '—';
    let s = Number(v).toFixed(1);
    if (/^-0(\.0*)?$/.test(s)) s = s.slice(1);
    return s.replace('.', ',').replace('-', '−');
  }

  function dateFr(iso) {
    if (!iso) return '';
    const [a, m, j] = iso.split('-');
    return j + '/' + m + '/' + a;
  }

  function racine() { return document.getElementById('cross-plein'); }
  function points() { return typeof deps.points === 'function' ? deps.points() : []; }
  function couleur(id) {
    const i = coches.indexOf(id);
    return i < 0 ? null : PALETTE[i % PALETTE.length];
  }

  /* --------------------------------------------------------- skeleton */

  function construire() {
    const r = racine();
    if (!r) return null;
    if (z && z.r === r && r.firstChild) return z;
    while (r.firstChild) r.removeChild(r.firstChild);
    const filtre = h('input', { type: 'search', id: 'cp-filtre', placeholder: 'Filtrer par nom…', 'aria-label': 'Filtrer les stations' });
    const liste = h('ul', { class: 'cp-liste', id: 'cp-liste' });
    const compte = h('p', { class: 'hint', id: 'cp-compte' });
    const decocher = h('button', { type: 'button', class: 'btn btn-small', text: 'Tout décocher' });
    const reprendre = h('button', { type: 'button', class: 'btn btn-small', text: 'Reprendre la sélection de la carte' });
    const fermer = h('button', { type: 'button', class: 'icon-btn cp-fermer', 'aria-label': 'Fermer le croisement mensuel', title: 'Fermer (Échap)', text: '×' });
    const choixProfil = h('select', { id: 'cp-profil', 'aria-label': 'Profil' },
      h('option', { value: 'defaut', text: 'Par défaut (évolution du climat)' }),
      h('option', { value: 'perso', text: 'Personnalisé' }));
    const du = h('input', { type: 'date', id: 'cp-du', value: DEFAUT.du });
    const au = h('input', { type: 'date', id: 'cp-au', value: DEFAUT.au });
    const chaud = h('input', { type: 'text', inputmode: 'decimal', autocomplete: 'off', id: 'cp-chaud', value: String(DEFAUT.chaud), class: 'num' });
    const gel = h('input', { type: 'text', inputmode: 'decimal', autocomplete: 'off', id: 'cp-gel', value: String(DEFAUT.gel), class: 'num' });
    const choixLignes = h('div', { class: 'cp-lignes' }, LIGNES.map(([cle, texte]) => {
      const b = h('input', { type: 'checkbox', 'data-ligne': cle });
      b.checked = lignesVues.has(cle);
      b.addEventListener('change', () => {
        if (b.checked) lignesVues.add(cle); else lignesVues.delete(cle);
        if (z.dernier) dessinerTableau(z.dernier);
      });
      return h('label', { class: 'check' }, b, ' ' + texte);
    }));
    const message = h('p', { class: 'hint cp-message', id: 'cp-message' });
    const erreur = h('p', { class: 'form-error', id: 'cp-erreur' });
    erreur.hidden = true;
    const toile = h('canvas', { id: 'cp-chart', 'aria-label': 'Normales mensuelles des stations cochées' });
    const cadre = h('div', { class: 'cp-graphique' }, toile);
    const table = h('div', { class: 'cp-table', id: 'cp-table' });
    r.append(
      h('div', { class: 'cp-tete' }, h('h2', { text: 'Croisement mensuel' }), fermer),
      h('div', { class: 'cp-corps' },
        h('aside', { class: 'cp-gauche' }, filtre, h('div', { class: 'cp-actions' }, decocher, reprendre), compte, liste),
        h('section', { class: 'cp-droite' },
          h('div', { class: 'cp-reglages' },
            h('label', { class: 'field' }, h('span', { text: 'Profil' }), choixProfil),
            h('label', { class: 'field' }, h('span', { text: 'Du' }), du),
            h('label', { class: 'field' }, h('span', { text: 'Au' }), au),
            h('label', { class: 'field' }, h('span', { text: 'Seuil chaud (°C)' }), chaud),
            h('label', { class: 'field' }, h('span', { text: 'Seuil gel (°C)' }), gel)),
          choixLignes, message, erreur, cadre, table)));
    z = { r, filtre, liste, compte, choixProfil, du, au, chaud, gel, message, erreur, toile, table, dernier: null };
    fermer.addEventListener('click', close);
    filtre.addEventListener('input', dessinerListe);
    decocher.addEventListener('click', () => { coches = []; dessinerListe(); planifier(); });
    reprendre.addEventListener('click', () => { coches = selectionCarte(); dessinerListe(); planifier(); });
    choixProfil.addEventListener('change', () => {
      profil = choixProfil.value;
      if (profil === 'defaut') {
        du.value = DEFAUT.du; au.value = DEFAUT.au; chaud.value = String(DEFAUT.chaud); gel.value = String(DEFAUT.gel);
      }
      charger();
    });
    for (const champ of [du, au, chaud, gel]) {
      champ.addEventListener('input', () => {
        profil = 'perso';
        choixProfil.value = 'perso';
        planifier();
      });
    }
    return z;
  }

  function selectionCarte() {
    const ids = new Set(points().map((p) => p.id));
    return (typeof deps.selection === 'function' ? deps.selection() : []).filter((id) => ids.has(id));
  }

  function dessinerListe() {
    const filtre = z.filtre.value.trim().toLocaleLowerCase('fr');
    while (z.liste.firstChild) z.liste.removeChild(z.liste.firstChild);
    const tries = points().slice().sort((a, b) => COLLATION.compare(a.name, b.name));
    for (const p of tries) {
      if (filtre && !p.name.toLocaleLowerCase('fr').includes(filtre)) continue;
      const b = h('input', { type: 'checkbox', 'data-point-id': p.id });
      b.checked = coches.includes(p.id);
      b.addEventListener('change', () => {
        if (b.checked) { if (!coches.includes(p.id)) coches.push(p.id); }
        else coches = coches.filter((x) => x !== p.id);
        dessinerListe();
        planifier();
      });
      const c = couleur(p.id);
      z.liste.appendChild(h('li', null, h('label', { class: 'check' }, b,
        h('span', { class: 'cross-pastille', style: c ? 'background:' + c : 'visibility:hidden' }),
        h('span', { class: 'cp-nom', text: p.name }),
        h('span', { class: 'hint', text: p.altitude_m == null ? '' : Math.round(p.altitude_m) + ' m' }))));
    }
    const n = coches.length;
    z.compte.textContent = n === 0 ? 'Aucune station cochée' : n === 1 ? '1 station cochée' : n + ' stations cochées';
  }

  /* ---------------------------------------------------------- loading */

  function planifier() {
    clearTimeout(minuterie);
    minuterie = setTimeout(charger, 250);
  }

  // A threshold typed by the user (a comma reads as a point); empty gives the default, NaN when not a number.
  function seuil(champ, defaut) {
    const n = nombreSaisi(champ.value);
    return n === null ? defaut : n;
  }

  async function charger() {
    clearTimeout(minuterie);
    minuterie = null;
    if (!z) return;
    const seq = ++sequence;
    z.erreur.hidden = true;
    z.message.textContent = '';
    if (coches.length === 0) {
      vider();
      z.message.textContent = 'Cochez au moins une station pour voir ses normales mensuelles.';
      return;
    }
    if (!z.du.value || !z.au.value) {
      vider();
      z.message.textContent = 'Saisissez les deux dates.';
      return;
    }
    const seuils = { chaud_c: seuil(z.chaud, 25), gel_c: seuil(z.gel, 0) };
    for (const [cle, champ, nom] of [['chaud_c', z.chaud, 'Seuil chaud'], ['gel_c', z.gel, 'Seuil gel']]) {
      if (Number.isFinite(seuils[cle])) continue;
      vider();
      z.erreur.textContent = nom + ' : « ' + champ.value.trim() + ' » n\'est pas un nombre.';
      z.erreur.hidden = false;
      return;
    }
    try {
      const r = await deps.invoke('cross_monthly', {
        point_ids: coches.slice(), du: z.du.value, au: z.au.value, seuils,
      });
      if (seq !== sequence) return;
      z.dernier = r;
      dessinerGraphique(r);
      dessinerTableau(r);
    } catch (e) {
      if (seq !== sequence) return;
      z.erreur.textContent = String(e);
      z.erreur.hidden = false;
    }
  }

  function vider() {
    if (graphique) { graphique.destroy(); graphique = null; }
    z.dernier = null;
    while (z.table.firstChild) z.table.removeChild(z.table.firstChild);
  }

  function dessinerGraphique(r) {
    if (graphique) { graphique.destroy(); graphique = null; }
    if (typeof Chart === 'undefined') return;
    const jeux = [];
    r.stations.forEach((s, i) => {
      const c = PALETTE[i % PALETTE.length];
      const n = s.normales || [];
      const jeu = (cle, suffixe, style) => Object.assign({
        label: s.name + ' — ' + suffixe,
        data: n.map((m) => (m[cle] == null ? null : m[cle])),
        annees: n.map((m) => m.annees),
        borderColor: c, backgroundColor: c, pointRadius: 2, spanGaps: false, tension: 0.25,
      }, style);
      jeux.push(jeu('moy_max_c', 'moy. des maxi', { borderWidth: 2.2 }));
      jeux.push(jeu('moy_c', 'moyenne', { borderWidth: 1.2, borderDash: [1.5, 3], pointRadius: 0 }));
      jeux.push(jeu('moy_min_c', 'moy. des mini', { borderWidth: 1.6, borderDash: [6, 4] }));
    });
    graphique = new Chart(z.toile, {
      type: 'line',
      data: { labels: MOIS_COURTS, datasets: jeux },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false,
        interaction: { mode: 'index', intersect: false },
        plugins: {
          legend: { labels: { boxWidth: 14, boxHeight: 2 } },
          tooltip: {
            callbacks: {
              title: (items) => items.length ? MOIS[items[0].dataIndex] : '',
              label: (it) => {
                const an = it.dataset.annees[it.dataIndex] || 0;
                return it.dataset.label + ' : ' + nombre(it.parsed.y) + ' °C (' + an + (an > 1 ? ' années' : ' année') + ')';
              },
            },
          },
        },
        scales: { y: { title: { display: true, text: '°C' } } },
      },
    });
  }

  function cellule(v, info, estDate) {
    const td = h('td', { class: 'num', text: nombre(v) });
    if (info) td.title = info;
    if (estDate && v != null) td.classList.add('cp-extreme');
    return td;
  }

  function dessinerTableau(r) {
    while (z.table.firstChild) z.table.removeChild(z.table.firstChild);
    const lignes = LIGNES.filter(([cle]) => lignesVues.has(cle));
    if (lignes.length === 0) return;
    const tete = h('tr', null, h('th', { text: 'Station' }), h('th', { text: 'Paramètre' }),
      MOIS_COURTS.map((m) => h('th', { class: 'num', text: m })), h('th', { class: 'num', text: 'Période' }));
    const corps = h('tbody');
    r.stations.forEach((s, i) => {
      const c = PALETTE[i % PALETTE.length];
      lignes.forEach(([cle, texte, cleDate], j) => {
        const tr = h('tr', { class: j === 0 ? 'cp-premiere' : null });
        if (j === 0) {
          tr.appendChild(h('th', { rowspan: String(lignes.length), class: 'cp-station',
            title: s.periode.mois_observes + ' mois observés, ' + s.periode.mois_complets + ' complets' },
          h('span', { class: 'cross-pastille', style: 'background:' + c }), s.name));
        }
        tr.appendChild(h('td', { text: texte }));
        const jours = cle.startsWith('jours_');
        for (const m of s.normales) {
          let info;
          if (cleDate) info = m[cleDate] ? 'Le ' + dateFr(m[cleDate]) : '';
          else if (jours) info = 'Moyenne sur ' + m.mois_complets + ' mois complet' + (m.mois_complets > 1 ? 's' : '');
          else info = m.annees + (m.annees > 1 ? ' années' : ' année');
          tr.appendChild(cellule(m[cle], info, !!cleDate));
        }
        const p = s.periode;
        let infoP;
        if (cleDate) infoP = p[cleDate] ? 'Le ' + dateFr(p[cleDate]) : '';
        else if (jours) infoP = 'Moyenne sur ' + p.mois_complets + ' mois complet' + (p.mois_complets > 1 ? 's' : '');
        tr.appendChild(cellule(p[cle], infoP, !!cleDate));
        corps.appendChild(tr);
      });
    });
    z.table.appendChild(h('table', { class: 'table table-compact' }, h('thead', null, tete), corps));
  }

  /* ------------------------------------------------------------- api */

  function open() {
    const r = racine();
    if (!r) return;
    construire();
    const ids = new Set(points().map((p) => p.id));
    coches = coches.filter((id) => ids.has(id));
    if (coches.length === 0) coches = selectionCarte();
    r.hidden = false;
    dessinerListe();
    charger();
  }

  function close() {
    const r = racine();
    if (r) r.hidden = true;
    sequence++;
  }

  function isOpen() { const r = racine(); return !!r && !r.hidden; }

  function reset() {
    close();
    if (graphique) { graphique.destroy(); graphique = null; }
  }

  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !isOpen()) return;
    if (Array.from(document.querySelectorAll('dialog')).some((d) => d.open)) return;
    e.preventDefault();
    close();
  });

  function resize() { if (graphique) graphique.resize(); }

  return { init, open, close, isOpen, reset, resize, get profil() { return profil; } };
})();
