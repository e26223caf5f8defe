// "Croisement de données" block: statistics and superposed curves of the points selected on the map.
var NvsCross = (function () {
  'use strict';

  const PALETTE = ['#0072b2', '#d55e00', '#009e73', '#cc79a7', '#56b4e9', '#b8860b', '#6a3d9a', '#333333'];
  const LARGEURS = { Hour: 3600, Day: 86400, Week: 604800, Month: 31 * 86400 };
  const CHOIX = [
    ['last7_days', '7 derniers jours de données'],
    ['last30_days', '30 derniers jours de données'],
    ['current_year', 'Année de la dernière mesure'],
    ['all', 'Tout l\'historique disponible'],
    ['custom', 'Plage personnalisée…'],
  ];
  const FMT_JOUR = new Intl.DateTimeFormat('fr-FR', { day: '2-digit', month: '2-digit', year: 'numeric', timeZone: 'UTC' });
  const FMT_JOUR_HEURE = new Intl.DateTimeFormat('fr-FR', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', timeZone: 'UTC' });

  let deps = {};
  let selection = [];
  let fenetre = { kind: 'last30_days' };
  let minuterie = null;
  let sequence = 0;
  let graphique = null;
  let zone = null;
  let dernier = null;

  function init(d) { deps = d || {}; }

  function paletteFor(ids) {
    const m = new Map();
    (ids || []).forEach((id, i) => m.set(id, PALETTE[i % PALETTE.length]));
    return m;
  }

  function nombre(v, d = 1) {
    if (v === null || v === undefined || !Number.isFinite(Number(v))) return '—';
    let s = Number(v).toFixed(d);
    if (/^-0(\.0*)?$/.test(s)) s = s.slice(1);
    return s.replace('.', ',').replace('-', '−');
  }

  function jour(iso) { return iso ? FMT_JOUR.format(new Date(iso.length === 10 ? iso + 'T00:00:00Z' : iso)) : '—'; }
  function jourHeure(iso) { return iso ? FMT_JOUR_HEURE.format(new Date(iso)) : '—'; }

  /* --------------------------------------------------------- skeleton */

  function corps() { return document.getElementById('cross-body'); }

  function construire() {
    const c = corps();
    if (!c) return null;
    if (zone && zone.racine.isConnected) return zone;
    while (c.firstChild) c.removeChild(c.firstChild);
    const choix = h('select', { id: 'cross-window', 'aria-label': 'Période analysée' },
      CHOIX.map(([v, t]) => h('option', { value: v, text: t })));
    choix.value = fenetre.kind;
    const du = h('input', { type: 'date', id: 'cross-from', 'aria-label': 'Du (UTC)' });
    const au = h('input', { type: 'date', id: 'cross-to', 'aria-label': 'Au (UTC)' });
    const perso = h('span', { class: 'cross-perso' }, du, ' → ', au, ' UTC');
    perso.hidden = fenetre.kind !== 'custom';
    const plein = h('button', { type: 'button', class: 'btn btn-small', id: 'btn-cross-plein', text: 'Plein écran', title: 'Croisement mensuel plein écran' });
    plein.addEventListener('click', () => { if (typeof NvsCrossPlein !== 'undefined') NvsCrossPlein.open(); });
    const changer = () => {
      perso.hidden = choix.value !== 'custom';
      fenetre = choix.value === 'custom' ? { kind: 'custom', from: du.value, to: au.value } : { kind: choix.value };
      if (typeof deps.onWindowChange === 'function') deps.onWindowChange(getWindow());
      charger();
    };
    choix.addEventListener('change', changer);
    du.addEventListener('change', changer);
    au.addEventListener('change', changer);
    const titre = h('span', { class: 'cross-titre' });
    const ligne = h('span', { class: 'cross-fenetre hint' });
    const alerte = h('p', { class: 'form-error cross-alerte' });
    alerte.hidden = true;
    const contenu = h('div', { class: 'cross-contenu' });
    const tete = document.querySelector('#block-cross .panel-head');
    let barre = tete ? tete.querySelector('.cross-barre') : null;
    if (barre) barre.remove();
    barre = h('div', { class: 'cross-barre' }, choix, perso, plein);
    if (tete) tete.appendChild(barre);
    const racine = h('div', { class: 'cross' }, tete ? null : barre, h('p', { class: 'cross-entete' }, titre, ' ', ligne), alerte, contenu);
    c.appendChild(racine);
    zone = { racine, choix, du, au, perso, titre, ligne, alerte, contenu };
    return zone;
  }

  function vider() {
    if (graphique) { graphique.destroy(); graphique = null; }
    if (zone) while (zone.contenu.firstChild) zone.contenu.removeChild(zone.contenu.firstChild);
  }

  function placeholder(texte) {
    const z = construire();
    if (!z) return;
    vider();
    z.contenu.appendChild(h('p', { class: 'placeholder', text: texte }));
  }

  /* ---------------------------------------------------------- loading */

  function setSelection(ids) {
    selection = (ids || []).slice();
    clearTimeout(minuterie);
    minuterie = setTimeout(charger, 250);
    if (selection.length === 0) { clearTimeout(minuterie); charger(); }
  }

  async function charger() {
    clearTimeout(minuterie);
    minuterie = null;
    const z = construire();
    if (!z) return;
    const seq = ++sequence;
    z.alerte.hidden = true;
    const n = selection.length;
    z.titre.textContent = n === 0 ? '' : n === 1 ? '1 point' : n + ' points';
    if (n === 0) {
      z.ligne.textContent = '';
      dernier = null;
      placeholder('Sélectionnez au moins deux points sur la carte (clic sur les marqueurs ou dans la liste) pour croiser leurs mesures.');
      return;
    }
    if (fenetre.kind === 'custom' && (!fenetre.from || !fenetre.to)) {
      z.ligne.textContent = '';
      placeholder('Saisissez les deux dates de la plage (UTC).');
      return;
    }
    z.racine.classList.add('is-loading');
    try {
      const r = await deps.invoke('cross_analysis', { point_ids: selection.slice(), window: getWindow() });
      if (seq !== sequence) return;
      dernier = r;
      afficher(r);
    } catch (e) {
      if (seq !== sequence) return;
      z.alerte.textContent = String(e);
      z.alerte.hidden = false;
    } finally {
      if (seq === sequence) z.racine.classList.remove('is-loading');
    }
  }

  /* ----------------------------------------------------------- render */

  function afficher(r) {
    const z = construire();
    const w = r.window;
    if (w) {
      const fmt = w.granularity === 'Hour' ? jourHeure : jour;
      z.ligne.textContent = fmt(w.from_utc) + ' → ' + fmt(w.to_utc) + ' UTC · ' + w.granularity_label;
      z.ligne.title = w.label + ' · calculé en ' + r.elapsed_ms + ' ms';
    } else {
      z.ligne.textContent = '';
      z.ligne.title = '';
    }
    if (r.readability_warning) {
      z.alerte.textContent = r.readability_warning;
      z.alerte.hidden = false;
    }
    vider();
    if (!w) {
      placeholder(selection.length === 1
        ? 'Ce point ne porte encore aucune mesure. Importez un fichier de logger pour le voir ici.'
        : 'Aucun des points sélectionnés ne porte de mesure : il n\'y a rien à croiser.');
      return;
    }
    const couleurs = paletteFor(r.points.map((p) => p.point_id));
    z.contenu.appendChild(tableau(r, couleurs));
    const cadre = h('div', { class: 'cross-graphique' });
    const toile = h('canvas', { id: 'cross-chart', 'aria-label': 'Courbes superposées des points sélectionnés' });
    cadre.appendChild(toile);
    z.contenu.appendChild(cadre);
    z.contenu.appendChild(notes(r));
    dessinerCourbes(toile, r, couleurs);
  }

  function tableau(r, couleurs) {
    const annuel = r.window.covers_a_full_year;
    const tete = h('tr', null,
      h('th', { text: 'Point' }),
      h('th', { class: 'num', text: 'Min ext.' }),
      h('th', { class: 'num', text: annuel ? 'Moy. annuelle des min' : 'Moy. min' }),
      h('th', { class: 'num', text: 'Ampl. moy' }),
      h('th', { class: 'num', text: 'Ampl. max' }));
    const corpsT = h('tbody');
    r.points.forEach((p, i) => {
      const couleur = couleurs.get(p.point_id) || PALETTE[i % PALETTE.length];
      let sous = p.category + (p.size ? ' ' + p.size : '') + ' · ';
      sous += p.measurement_count > 0 ? p.measurement_count.toLocaleString('fr-FR') + ' mes.' : 'rien sur cette période';
      if (p.record_min_c != null && p.extreme_min_c != null && p.record_min_c < p.extreme_min_c - 0.05) sous += ' · rec. ' + nombre(p.record_min_c);
      else if (p.record_min_c != null && p.extreme_min_c == null) sous += ' · rec. ' + nombre(p.record_min_c);
      const bulle = [
        p.category_label,
        'Altitude : ' + (p.altitude_m == null ? '—' : Math.round(p.altitude_m) + ' m'),
        'Sur la période : ' + p.measurement_count.toLocaleString('fr-FR') + ' mesures, ' + p.day_count + ' jour(s)' +
          (p.first_utc ? ', du ' + jourHeure(p.first_utc) + ' au ' + jourHeure(p.last_utc) + ' UTC' : ''),
        'Minimum le ' + jour(p.extreme_min_date) + ' · plus forte amplitude le ' + jour(p.max_amplitude_date),
        'Historique : ' + p.total_measurement_count.toLocaleString('fr-FR') + ' mesures' +
          (p.history_first_utc ? ' du ' + jour(p.history_first_utc) + ' au ' + jour(p.history_last_utc) : '') +
          ' · record de froid ' + nombre(p.record_min_c) + ' °C',
      ].join('\n');
      corpsT.appendChild(h('tr', { title: bulle, 'data-point-id': p.point_id },
        h('td', null,
          h('span', { class: 'cross-pastille', style: 'background:' + couleur }),
          h('span', { class: 'cross-nom', text: p.name }),
          h('div', { class: 'hint', text: sous })),
        h('td', { class: 'num', text: nombre(p.extreme_min_c) }),
        h('td', { class: 'num', text: nombre(p.mean_daily_min_c) }),
        h('td', { class: 'num', text: nombre(p.mean_amplitude_c) }),
        h('td', { class: 'num', text: nombre(p.max_amplitude_c) })));
    });
    return h('table', { class: 'table table-compact cross-table' }, h('thead', null, tete), corpsT);
  }

  function notes(r) {
    const lignes = ['Températures en °C. « rec. » : record de froid de tout l\'historique du point, quand il est plus bas que le minimum de la période.'];
    if (r.points.length === 1) lignes.push('Sélectionnez un second point sur la carte pour comparer.');
    if (r.points_without_data > 0) {
      lignes.push(r.points_without_data === 1 ? '1 point sélectionné ne porte aucune mesure.'
        : r.points_without_data + ' points sélectionnés ne portent aucune mesure.');
    }
    return h('div', { class: 'cross-notes hint' }, lignes.map((t) => h('p', { text: t })));
  }

  function serie(curve, largeur, largeurPx, portee) {
    const pts = [];
    const enPixel = portee / Math.max(1, largeurPx);
    const dense = curve.length > 4 * Math.max(1, largeurPx);
    for (let i = 0; i < curve.length; i++) {
      const b = curve[i];
      const t = Date.parse(b.bucket_start_utc);
      pts.push({ x: t, y: b.mean_c, b });
      const suivant = curve[i + 1];
      if (!suivant) continue;
      const ecart = (Date.parse(suivant.bucket_start_utc) - t) / 1000;
      if (ecart > 1.5 * largeur && !(dense && ecart < 3 * enPixel)) pts.push({ x: t + largeur * 1000, y: null });
    }
    return pts;
  }

  function dessinerCourbes(toile, r, couleurs) {
    if (typeof Chart === 'undefined') return;
    const w = r.window;
    const debut = Date.parse(w.from_utc), fin = Date.parse(w.to_utc);
    const largeur = LARGEURS[w.granularity] || 86400;
    const largeurPx = toile.parentElement ? toile.parentElement.clientWidth || 600 : 600;
    const portee = (fin - debut) / 1000;
    const jeux = [];
    r.points.forEach((p, i) => {
      if (!p.curve || p.curve.length === 0) return;
      const c = couleurs.get(p.point_id) || PALETTE[i % PALETTE.length];
      jeux.push({
        label: p.name, data: serie(p.curve, largeur, largeurPx, portee), borderColor: c, backgroundColor: c,
        borderWidth: 1.6, pointRadius: 0, pointHoverRadius: 3, spanGaps: false, tension: 0, parsing: false,
      });
    });
    const uniteAxe = w.granularity === 'Hour' ? 'day' : w.granularity === 'Day' ? 'week' : 'month';
    graphique = new Chart(toile, {
      type: 'line',
      data: { datasets: jeux },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: 'nearest', axis: 'x', intersect: false },
        plugins: {
          legend: { display: false },
          tooltip: {
            callbacks: {
              title: (items) => items.length ? jourHeure(new Date(items[0].parsed.x).toISOString()) + ' UTC' : '',
              label: (it) => {
                const b = it.raw && it.raw.b;
                if (!b) return it.dataset.label;
                return it.dataset.label + ' : ' + nombre(b.mean_c) + ' °C (min ' + nombre(b.min_c) + ', max ' + nombre(b.max_c) + ', ' + b.sample_count + ' mes.)';
              },
            },
          },
        },
        scales: {
          x: {
            type: 'time', min: debut, max: fin,
            time: { unit: uniteAxe, isoWeekday: true, tooltipFormat: 'dd/MM/yyyy HH:mm' },
            ticks: { maxRotation: 0, autoSkip: true },
            title: { display: false },
          },
          y: {
            title: { display: true, text: '°C' },
            grid: { color: (ctx) => (ctx.tick && ctx.tick.value === 0 ? 'rgba(0,0,0,0.55)' : 'rgba(0,0,0,0.08)'), lineWidth: (ctx) => (ctx.tick && ctx.tick.value === 0 ? 1.5 : 1) },
          },
        },
      },
    });
  }

  /* ------------------------------------------------------------- api */

  function getWindow() {
    return fenetre.kind === 'custom' ? { kind: 'custom', from: fenetre.from, to: fenetre.to } : { kind: fenetre.kind };
  }

  function windowWords() {
    if (fenetre.kind === 'custom') return 'Du ' + (fenetre.from || '…') + ' au ' + (fenetre.to || '…');
    return (CHOIX.find(([v]) => v === fenetre.kind) || ['', ''])[1];
  }

  function reset() {
    clearTimeout(minuterie);
    minuterie = null;
    sequence++;
    selection = [];
    dernier = null;
    if (graphique) { graphique.destroy(); graphique = null; }
    zone = null;
    const z = construire();
    if (z) {
      z.titre.textContent = '';
      placeholder('Sélectionnez au moins deux points sur la carte (clic sur les marqueurs ou dans la liste) pour croiser leurs mesures.');
    }
  }

  function resize() { if (graphique) graphique.resize(); }

  return { PALETTE, init, paletteFor, setSelection, reset, destroy: reset, resize, getWindow, windowWords, reload: charger, get last() { return dernier; } };
})();
