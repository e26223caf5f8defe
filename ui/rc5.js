// RC-5 logger panel: one complete panel per logger port, and the two dialogs the panels share.
var NvsRc5Panel = (function () {
  'use strict';

  const CLE_NOMS = 'nvs.rc5.noms';
  const ZONES = [[0, 'UTC'], [3600, 'UTC+1 (heure d\'hiver FR)'], [7200, 'UTC+2 (heure d\'été FR)']];
  const ALARMES = [[0, 'Désactivée'], [3, '3 (courte)'], [10, '10 (longue)']];
  const MOT_REGLAGES = 'CONFIRMER';
  const MOT_EFFACER = 'EFFACER';
  const FMT_FR = new Intl.NumberFormat('fr-FR');

  /* ----------------------------------------------------- formatting */

  const nombre = (n) => (n === null || n === undefined || !Number.isFinite(Number(n)) ? '—' : FMT_FR.format(Number(n)));
  const temp = (v) => (v === null || v === undefined || !Number.isFinite(Number(v)) ? '—' : Number(v).toFixed(1) + ' °C');
  const signeS = (n) => (n > 0 ? '+' : n < 0 ? '−' : '±') + Math.abs(n);
  function cadence(s) {
    if (s === null || s === undefined) return '—';
    const hh = Math.floor(s / 3600), mm = Math.floor((s % 3600) / 60), ss = s % 60;
    const parts = [];
    if (hh) parts.push(hh + ' h');
    if (mm) parts.push(mm + ' min');
    if (ss || parts.length === 0) parts.push(ss + ' s');
    return parts.join(' ');
  }
  function ecart(s) {
    const a = Math.abs(s);
    if (a >= 172800) return Math.round(a / 86400) + ' jours';
    if (a >= 7200) return Math.round(a / 3600) + ' heures';
    if (a >= 120) return Math.round(a / 60) + ' minutes';
    return a + ' secondes';
  }
  function delaiLibelle(n) {
    if (n === 0) return 'Aucun';
    if (n === 1) return '30 min';
    return Math.floor(n / 2) + ' h' + (n % 2 ? ' 30' : '');
  }
  function parseBrut(t) {
    if (!t) return null;
    const ms = Date.parse(String(t).replace(' ', 'T') + 'Z');
    return Number.isFinite(ms) ? ms : null;
  }
  function fmtBrut(ms) {
    if (ms === null) return '—';
    return new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
  }
  const texteErreur = (e) => String(e && e.message ? e.message : e);
  // A read warning comes as {kind, message}; other banners are plain texts.
  const texteAvertissement = (w) => (w && typeof w === 'object' ? String(w.message || '') : String(w));

  // A drift of at most an hour is taken over; a larger gap is explained and left out.
  function deriveAdoptable(d) {
    if (d === null || d === undefined || !Number.isFinite(d)) return { ok: false, message: 'Dérive inconnue : le logger n\'a pas donné son horloge.' };
    if (Math.abs(d) <= 3600) return { ok: true };
    return {
      ok: false,
      message: 'Écart de ' + ecart(d) + ' entre le logger et l\'heure attendue : horloge arrêtée ou remise à zéro, ou mauvais fuseau. La dérive n\'est pas reprise.',
    };
  }

  /* ---------------------------------------------------- names */

  function lireNoms() {
    try {
      const v = JSON.parse(localStorage.getItem(CLE_NOMS) || '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (e) {
      console.warn('Noms des loggers illisibles :', e);
      return {};
    }
  }
  function ecrireNoms(noms) {
    try { localStorage.setItem(CLE_NOMS, JSON.stringify(noms)); } catch (e) { console.warn('Noms des loggers non enregistrés :', e); }
  }
  function identite(serie, port) {
    const s = serie === null || serie === undefined ? '' : String(serie).trim();
    if (s) return 'sn:' + s;
    return 'port:' + (port || '?');
  }
  function nomEnregistre(id) {
    const n = lireNoms()[id];
    return typeof n === 'string' && n.trim() ? n.trim() : null;
  }
  function libelleParDefaut(modele, serie) {
    const m = modele || 'Logger RC-5';
    const s = serie === null || serie === undefined ? '' : String(serie).trim();
    return s ? m + ' — n° ' + s : m;
  }
  function libellePour(serie, port, modele) {
    return nomEnregistre(identite(serie, port)) || libelleParDefaut(modele, serie);
  }
  function enregistrerNom(id, nom) {
    const noms = lireNoms();
    const n = String(nom || '').trim();
    if (n) noms[id] = n; else delete noms[id];
    ecrireNoms(noms);
  }

  /* ------------------------------------------------- shared dialogs */

  let panneauReset = null;
  let panneauReglages = null;
  let reglagesLus = null;
  let dialoguesCables = false;

  const dlg = (id) => document.getElementById(id);
  const champ = (id) => document.getElementById(id);

  function cablerDialogues() {
    if (dialoguesCables) return;
    dialoguesCables = true;
    const reset = dlg('dlg-rc5-reset');
    const mot = champ('rc5-reset-word');
    const btn = champ('rc5-reset-confirm');
    mot.addEventListener('input', () => { btn.disabled = mot.value.trim() !== MOT_EFFACER; });
    mot.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      if (!btn.disabled) btn.click();
    });
    btn.addEventListener('click', () => { if (panneauReset) panneauReset._reinitialiser(); });
    reset.addEventListener('close', () => { panneauReset = null; });

    const reglages = dlg('dlg-rc5-settings');
    for (const n of reglages.querySelectorAll('input, select')) {
      n.addEventListener('input', evaluerReglages);
      n.addEventListener('change', evaluerReglages);
    }
    champ('rc5-set-write').addEventListener('click', () => {
      const r = evaluerReglages();
      if (!panneauReglages || !r || r.erreur || !r.requete) return;
      panneauReglages.ecrireReglages(r.requete, r.mot ? champ('rc5-set-word').value.trim() : null);
    });
    reglages.addEventListener('close', () => { panneauReglages = null; });
  }

  function fermerDialoguesDe(p) {
    if (panneauReset === p && dlg('dlg-rc5-reset').open) dlg('dlg-rc5-reset').close();
    if (panneauReglages === p && dlg('dlg-rc5-settings').open) dlg('dlg-rc5-settings').close();
  }

  function remplirReglages(identiteLue, zone) {
    const s = identiteLue.settings || {};
    reglagesLus = { settings: s, user_info: (identiteLue.device && identiteLue.device.user_info) || '', device_number: identiteLue.logger_serial || '', zone, identite: identiteLue };
    const iv = Number(s.sample_interval_seconds) || 0;
    champ('rc5-set-h').value = String(Math.floor(iv / 3600));
    champ('rc5-set-m').value = String(Math.floor((iv % 3600) / 60));
    champ('rc5-set-s').value = String(iv % 60);
    const delai = champ('rc5-set-delay');
    delai.replaceChildren();
    for (let i = 0; i <= 12; i++) delai.append(new Option(delaiLibelle(i), String(i)));
    delai.value = String(s.start_delay_half_hours || 0);
    champ('rc5-set-stop').checked = !!s.stop_button_enabled;
    champ('rc5-set-high').value = String(s.upper_limit_celsius);
    champ('rc5-set-low').value = String(s.lower_limit_celsius);
    champ('rc5-set-unit').value = s.fahrenheit ? 'F' : 'C';
    champ('rc5-set-address').value = String(s.station_no);
    champ('rc5-set-tone').checked = !!s.key_tone_enabled;
    const alarme = champ('rc5-set-alarm');
    alarme.replaceChildren();
    for (const [v, t] of ALARMES) alarme.append(new Option(t, String(v)));
    if (!ALARMES.some(([v]) => v === s.alarm)) alarme.append(new Option('Code ' + s.alarm + ' (actuel)', String(s.alarm)));
    alarme.value = String(s.alarm);
    champ('rc5-set-calibration').value = String(s.temperature_calibration);
    champ('rc5-set-description').value = reglagesLus.user_info;
    champ('rc5-set-serial').value = reglagesLus.device_number;
    champ('rc5-set-clock').checked = true;
    champ('rc5-set-word').value = '';
    champ('rc5-set-count').textContent = nombre(identiteLue.rec_count);
    reglagesLus.rec_count = identiteLue.rec_count;
    reglagesLus.etat = identiteLue.work_status_label;
    evaluerReglages();
  }

  const dixiemes = (v) => Math.round(Number(v) * 10);
  const nombreChamp = (id) => {
    const t = String(champ(id).value).trim().replace(',', '.').replace('\u2212', '-');
    return t === '' ? NaN : Number(t);
  };

  // Checks the dialog with the back end's bounds, lists the changes and builds the request.
  function evaluerReglages() {
    if (!reglagesLus) return null;
    const avant = reglagesLus.settings;
    const ecrire = champ('rc5-set-write');
    const erreurNode = champ('rc5-set-error');
    const resume = champ('rc5-set-summary');
    const motBloc = champ('rc5-set-word-block');
    const interval = nombreChamp('rc5-set-h') * 3600 + nombreChamp('rc5-set-m') * 60 + nombreChamp('rc5-set-s');
    const haute = nombreChamp('rc5-set-high');
    const basse = nombreChamp('rc5-set-low');
    const adresse = nombreChamp('rc5-set-address');
    const calib = nombreChamp('rc5-set-calibration');
    const description = champ('rc5-set-description').value;
    const serie = champ('rc5-set-serial').value.trim();
    const serieChangee = serie !== String(reglagesLus.device_number || '').trim();
    let erreur = null;
    if (!Number.isInteger(interval) || interval < 10 || interval > 86400) erreur = 'L\'intervalle doit être compris entre 10 secondes et 24 heures.';
    else if (![haute, basse].every((v) => Number.isFinite(v) && v >= -40 && v <= 90)) erreur = 'Les limites doivent être comprises entre −40 °C et 90 °C.';
    else if (dixiemes(haute) - dixiemes(basse) < 5) erreur = 'La limite haute doit dépasser la limite basse d\'au moins 0,5 °C.';
    else if (!Number.isInteger(adresse) || adresse < 1 || adresse > 254) erreur = 'L\'adresse doit être un nombre entier entre 1 et 254.';
    else if (!Number.isFinite(calib) || Math.abs(dixiemes(calib)) > 50) erreur = 'La correction de température doit rester entre −5,0 °C et +5,0 °C.';
    else if (!/^[\x20-\x7E]*$/.test(description)) erreur = 'La description n\'accepte que des lettres sans accent, des chiffres et la ponctuation courante.';
    else if (serieChangee && !/^[A-Za-z0-9]{1,10}$/.test(serie)) erreur = 'Le numéro de série : 1 à 10 lettres sans accent ou chiffres.';

    erreurNode.hidden = !erreur;
    erreurNode.textContent = erreur ? erreur + ' Rien ne sera écrit tant que ce n\'est pas corrigé.' : '';
    resume.replaceChildren();
    resume.classList.remove('danger');
    if (erreur) {
      motBloc.hidden = true;
      ecrire.disabled = true;
      return { erreur };
    }
    const apres = {
      sample_interval_seconds: interval,
      start_delay_half_hours: Number(champ('rc5-set-delay').value),
      stop_button_enabled: champ('rc5-set-stop').checked,
      upper_limit_celsius: dixiemes(haute) / 10,
      lower_limit_celsius: dixiemes(basse) / 10,
      fahrenheit: champ('rc5-set-unit').value === 'F',
      station_no: adresse,
      key_tone_enabled: champ('rc5-set-tone').checked,
      alarm: Number(champ('rc5-set-alarm').value),
      temperature_calibration: dixiemes(calib) / 10,
    };
    const oui = (b) => (b ? 'activé' : 'désactivé');
    const unite = (f) => (f ? '°F' : '°C');
    const lignes = [
      ['intervalle', 'sample_interval_seconds', cadence, (a, b) => a === b],
      ['délai de démarrage', 'start_delay_half_hours', delaiLibelle, (a, b) => a === b],
      ['bouton d\'arrêt', 'stop_button_enabled', oui, (a, b) => a === b],
      ['limite haute', 'upper_limit_celsius', temp, (a, b) => dixiemes(a) === dixiemes(b)],
      ['limite basse', 'lower_limit_celsius', temp, (a, b) => dixiemes(a) === dixiemes(b)],
      ['unité de l\'écran', 'fahrenheit', unite, (a, b) => a === b],
      ['adresse', 'station_no', String, (a, b) => a === b],
      ['tonalité des boutons', 'key_tone_enabled', oui, (a, b) => a === b],
      ['alarme sonore', 'alarm', String, (a, b) => a === b],
      ['correction de température', 'temperature_calibration', temp, (a, b) => dixiemes(a) === dixiemes(b)],
    ];
    const changes = [];
    for (const [nom, cle, f, egal] of lignes) {
      if (!egal(avant[cle], apres[cle])) changes.push(nom + ' : ' + f(avant[cle]) + ' → ' + f(apres[cle]));
    }
    const requete = {};
    if (changes.length) requete.settings = apres;
    if (description !== reglagesLus.user_info) requete.user_info = description;
    if (serieChangee) requete.device_number = serie;
    if (champ('rc5-set-clock').checked) requete.clock_timezone_offset_seconds = panneauReglages ? panneauReglages.fuseau() : reglagesLus.zone;
    const vide = Object.keys(requete).length === 0;
    const mot = !!(requete.settings || requete.device_number);
    const efface = !!requete.settings;
    const p = (t) => resume.append(h('p', { text: t }));
    if (vide) {
      p('Rien à écrire : aucun réglage n\'a changé.');
    } else {
      if (changes.length) p('Réglages modifiés — ' + changes.join(' ; ') + '.');
      if ('user_info' in requete) p('La description change (n\'efface rien).');
      if (serieChangee) {
        p('Numéro de série : ' + (reglagesLus.device_number || 'aucun') + ' → ' + serie +
          '. Le nom donné à ce logger suit le nouveau numéro ; les séries déjà enregistrées gardent l\'ancien.');
      }
      if ('clock_timezone_offset_seconds' in requete) p('Le logger sera remis à l\'heure.');
      if (efface) {
        p('La mémoire sera effacée : elle contient ' + nombre(reglagesLus.rec_count) + ' mesure(s). Un enregistrement en cours ou en attente sera d\'abord arrêté.');
        p('Sauvegardez d\'abord les mesures affichées si ce n\'est pas fait.');
        p('Ensuite, le logger attendra son démarrage : maintenez son bouton ▶ environ 5 secondes.');
        resume.classList.add('danger');
      } else {
        p('Rien n\'est effacé.');
      }
    }
    motBloc.hidden = !mot;
    const motOk = !mot || champ('rc5-set-word').value.trim() === MOT_REGLAGES;
    ecrire.textContent = efface ? 'Effacer et écrire sur le logger' : 'Écrire sur le logger';
    ecrire.disabled = vide || !motOk;
    return { requete: vide ? null : requete, mot };
  }

  /* ------------------------------------------------------- a panel */

  function create(ctx) {
    cablerDialogues();
    const tpl = document.getElementById('tpl-rc5-panel');
    const element = tpl.content.firstElementChild.cloneNode(true);
    const r = (nom) => element.querySelector('[data-r="' + nom + '"]');
    const st = {
      portName: ctx.portName,
      modelLabel: ctx.modelLabel || 'Logger RC-5',
      loggerSerial: ctx.loggerSerial || null,
      lecture: null,
      // The logger as a write read it back, shown over the reading's device fields.
      appareil: null,
      branche: true,
      lu: false,
      chart: null,
      pointSuggere: null,
      projets: [],
      sauvee: false,
      occupe: false,
    };
    const invoke = ctx.invoke;
    const toastMsg = (m, e) => { if (ctx.onToast) ctx.onToast(m, e); };

    const deviceId = () => identite(st.loggerSerial, st.portName);
    const libelle = () => nomEnregistre(deviceId()) || libelleParDefaut(st.modelLabel, st.loggerSerial);

    // Zones.
    const zone = r('zone');
    for (const [v, t] of ZONES) zone.append(new Option(t, String(v)));
    zone.value = '0';
    const fuseau = () => Number(zone.value) || 0;
    const derive = () => {
      const n = Number(String(r('drift').value).trim().replace(',', '.').replace('\u2212', '-'));
      return Number.isFinite(n) ? Math.round(n) : 0;
    };
    const decalage = () => -(fuseau() + derive());

    function erreur(msg) {
      const n = r('error');
      n.textContent = msg;
      n.hidden = false;
      if (n.scrollIntoView) n.scrollIntoView({ block: 'nearest' });
    }
    const effacerErreur = () => { r('error').hidden = true; r('error').textContent = ''; };
    function message(texte, classe) {
      const n = r('result');
      n.replaceChildren();
      if (texte) n.append(h('p', { class: classe || 'hint', text: texte }));
    }
    function bannieres(liste, classe) {
      const n = r('banners');
      n.replaceChildren();
      for (const t of liste || []) n.append(h('p', { class: classe || 'rc5-bandeau', text: texteAvertissement(t) }));
    }

    function renderTitre() {
      r('title').textContent = libelle();
      r('port').textContent = st.portName + (st.branche ? '' : ' · débranché');
    }

    function majIndice() {
      const off = decalage();
      let t = 'Décalage appliqué à l\'enregistrement : ' + signeS(off) + ' s (fuseau ' + signeS(fuseau()) + ' s, dérive ' + signeS(derive()) +
        ' s). L\'heure brute du logger est conservée : un recalage ultérieur reste possible.';
      const l = st.lecture;
      if (l) {
        const a = parseBrut(l.raw_period_start), b = parseBrut(l.raw_period_end);
        if (a !== null && b !== null) t += ' Période en UTC : ' + fmtBrut(a + off * 1000) + ' → ' + fmtBrut(b + off * 1000) + '.';
      }
      r('offset-hint').textContent = t;
    }

    function majBoutons() {
      const lu = !!st.lecture;
      for (const nom of ['read', 'clock-check', 'clock-set', 'start', 'stop', 'settings', 'reset']) r(nom).disabled = !st.branche || st.occupe;
      r('export-csv').disabled = !lu;
      r('export-txt').disabled = !lu;
      const point = r('point').value;
      r('save').disabled = !lu || !point || st.occupe;
      let indice = '';
      if (!r('project').value) indice = 'Choisissez un projet pour sauvegarder ; l\'export reste possible.';
      else if (!point) indice = 'Ce projet n\'a aucun point : ajoutez-en un pour sauvegarder ; l\'export reste possible.';
      else if (!lu) indice = st.sauvee ? 'Lecture déjà sauvegardée : relisez le logger pour sauvegarder à nouveau.' : 'Lisez d\'abord le logger.';
      r('save-hint').textContent = indice;
      r('unplugged').hidden = st.branche;
    }

    function detruireChart() {
      if (st.chart) { st.chart.destroy(); st.chart = null; }
    }

    function dessiner() {
      detruireChart();
      const l = st.lecture;
      const note = r('curve-note');
      const vide = r('curve-empty');
      const canvas = r('canvas');
      const boite = r('canvas-box');
      boite.hidden = true;
      r('grid').hidden = !vue();
      if (!l) {
        note.textContent = '';
        vide.hidden = !(st.appareil && Number(st.appareil.measurement_count) === 0);
        return;
      }
      const curve = Array.isArray(l.curve) ? l.curve : [];
      const n = Number(l.measurement_count) || 0;
      note.textContent = curve.length < n
        ? nombre(n) + ' mesures, regroupées en ' + nombre(curve.length) + ' points (minimum et maximum de chaque groupe conservés)'
        : nombre(n) + ' mesure(s), tracées une à une';
      if (curve.length === 0) { vide.hidden = false; note.textContent = ''; return; }
      vide.hidden = true;
      boite.hidden = false;
      if (typeof Chart === 'undefined') return;
      const pts = curve
        .map((b) => ({ x: parseBrut(b.raw_timestamp), y: b.average_celsius, min: b.min_celsius, max: b.max_celsius, count: b.count }))
        .filter((p) => p.x !== null)
        .sort((a, b) => a.x - b.x);
      st.chart = new Chart(canvas, {
        type: 'line',
        data: { datasets: [{ data: pts, borderColor: '#1f5f8b', borderWidth: 1.2, pointRadius: 0, tension: 0, fill: false }] },
        options: {
          animation: false,
          parsing: false,
          responsive: true,
          maintainAspectRatio: false,
          interaction: { mode: 'nearest', axis: 'x', intersect: false },
          plugins: {
            legend: { display: false },
            decimation: { enabled: true, algorithm: 'lttb' },
            tooltip: {
              callbacks: {
                label: (c) => {
                  const p = c.raw;
                  if (!p || p.count <= 1) return temp(p ? p.y : null);
                  return 'moy ' + temp(p.y) + ' · min ' + temp(p.min) + ' · max ' + temp(p.max) + ' (' + nombre(p.count) + ' mes.)';
                },
              },
            },
          },
          scales: {
            x: { type: 'time', title: { display: true, text: 'heure du logger (brute, non corrigée)' }, ticks: { maxRotation: 0, autoSkip: true, autoSkipPadding: 24, maxTicksLimit: 8 } },
            y: {
              title: { display: true, text: '°C' },
              grid: {
                color: (c) => (c.tick && c.tick.value === 0 ? 'rgba(0,0,0,0.6)' : 'rgba(0,0,0,0.08)'),
                lineWidth: (c) => (c.tick && c.tick.value === 0 ? 2 : 1),
              },
            },
          },
        },
      });
    }

    function renderInfos() {
      const dl = r('info');
      dl.replaceChildren();
      const l = vue();
      if (!l) return;
      const s = l.settings || {};
      const items = [
        ['Nom', libelle()],
        ['Modèle', l.model_label],
        ['Micrologiciel', l.firmware_label || 'non transmise'],
        ['Pile', l.battery_percent === null || l.battery_percent === undefined ? 'non transmise' : l.battery_percent + ' % (valeur annoncée par l\'appareil)'],
        ['N° de l\'appareil', l.logger_serial ? l.logger_serial + ' (tronqué à 10 caractères)' : 'non transmis'],
        ['Description', l.user_info || '—'],
        ['État', l.work_status_label],
        ['Cadence', cadence(l.sample_interval_seconds)],
        ['Mesures', nombre(l.measurement_count)],
        ['Port', l.port_name],
        ['Horloge du logger', l.device_clock ? String(l.device_clock).replace('T', ' ') : 'illisible'],
        ['Seuils d\'alarme', temp(l.lower_limit_celsius) + ' → ' + temp(l.upper_limit_celsius)],
        ['Délai de démarrage', delaiLibelle(s.start_delay_half_hours || 0)],
        ['Bouton d\'arrêt', s.stop_button_enabled ? 'activé' : 'désactivé'],
        ['Unité de l\'écran', s.fahrenheit ? '°F' : '°C'],
        ['Adresse', String(s.station_no)],
        ['Tonalité des boutons', s.key_tone_enabled ? 'activée' : 'désactivée'],
        ['Alarme sonore', s.alarm === 0 ? 'désactivée' : 'code ' + s.alarm],
        ['Correction interne', (l.temperature_calibration ? temp(l.temperature_calibration) : 'aucune') + ' (déjà incluse dans les valeurs)'],
      ];
      for (const [k, v] of items) dl.append(h('dt', { text: k }), h('dd', { text: v === null || v === undefined ? '—' : String(v) }));
    }

    function renderLecture() {
      const l = st.lecture;
      const v = vue();
      if (v) {
        r('header').textContent = nombre((l || v).measurement_count) + ' mesure(s) en mémoire · ' + v.work_status_label + ' · cadence ' +
          cadence(v.sample_interval_seconds) + (l ? ' · lu sur ' + l.port_name : ' · relu après l\'écriture sur ' + v.port_name);
        r('state').textContent = 'État : ' + v.work_status_label;
      } else {
        r('header').textContent = st.sauvee ? 'Lecture sauvegardée. Relisez le logger pour voir sa mémoire à nouveau.'
          : 'Ce logger n\'a pas encore été lu. Cliquez sur « Relire le logger » pour voir sa mémoire.';
        r('state').textContent = '';
      }
      dessiner();
      renderInfos();
      majIndice();
      majBoutons();
    }

    function abandonnerLecture() {
      st.lecture = null;
      st.appareil = null;
      renderLecture();
    }

    const vue = () => st.appareil || st.lecture;

    // The logger as Rc5Identity describes it, in the fields of a reading.
    function appareilDIdentite(id) {
      const d = id.device || {};
      return {
        port_name: id.port_name, model_label: id.model_label, logger_serial: id.logger_serial, user_info: d.user_info,
        work_status: d.work_status, work_status_label: id.work_status_label, sample_interval_seconds: id.sample_interval_seconds,
        measurement_count: id.rec_count, device_clock: d.device_clock, upper_limit_celsius: d.upper_limit_celsius,
        lower_limit_celsius: d.lower_limit_celsius, temperature_calibration: d.temperature_calibration, settings: id.settings,
        firmware_label: id.firmware_label, battery_percent: id.battery_percent,
      };
    }

    // After a write the panel shows what the logger reported once written, over `base` (what it knew
    // of it); a displayed reading keeps its rows, and its serial for a save.
    function prendreEcriture(rep, base) {
      if (rep.memory_cleared) st.lecture = null;
      const a = rep.report && rep.report.after;
      if (a && base) {
        st.appareil = Object.assign({}, base, {
          port_name: rep.port_name || st.portName,
          logger_serial: a.device_number,
          user_info: a.user_info,
          work_status: a.work_status,
          work_status_label: rep.work_status_label || base.work_status_label,
          sample_interval_seconds: a.sample_interval_seconds,
          measurement_count: st.lecture ? st.lecture.measurement_count : a.rec_count,
          device_clock: a.device_clock,
          upper_limit_celsius: a.upper_limit_celsius,
          lower_limit_celsius: a.lower_limit_celsius,
          temperature_calibration: a.temperature_calibration,
          settings: rep.settings || base.settings,
        });
        prendreSerie(a.device_number, null);
      }
      renderLecture();
    }

    function identiteChangee() {
      renderTitre();
      if (ctx.onIdentity) ctx.onIdentity(handle);
    }

    function prendreSerie(serie, modele) {
      if (modele) st.modelLabel = modele;
      const nouvelle = serie === null || serie === undefined ? null : String(serie).trim() || null;
      if (nouvelle && nouvelle !== st.loggerSerial) {
        const ancienne = deviceId();
        const nom = nomEnregistre(ancienne);
        st.loggerSerial = nouvelle;
        if (nom && ancienne.startsWith('port:') && !nomEnregistre(deviceId())) enregistrerNom(deviceId(), nom);
      }
      identiteChangee();
    }

    async function action(fn) {
      effacerErreur();
      st.occupe = true;
      majBoutons();
      try {
        await fn();
      } catch (e) {
        erreur(texteErreur(e));
      } finally {
        st.occupe = false;
        majBoutons();
      }
    }

    async function lire() {
      st.lu = true;
      await action(async () => {
        message('Lecture du logger… (une dizaine de secondes pour une mémoire pleine)');
        bannieres([]);
        try {
          const l = await invoke('read_rc5', { port_name: st.portName });
          st.portName = l.port_name || st.portName;
          st.lecture = l;
          st.appareil = null;
          st.sauvee = false;
          message('');
          prendreSerie(l.logger_serial, l.model_label);
          bannieres(l.read_warnings);
        } catch (e) {
          message('');
          st.lecture = null;
          st.appareil = null;
          throw e;
        } finally {
          renderLecture();
        }
      });
    }

    function prendreDerive(d) {
      const a = deriveAdoptable(d);
      if (a.ok) { r('drift').value = String(d); majIndice(); return null; }
      return a.message;
    }

    async function verifierHeure() {
      await action(async () => {
        const rep = await invoke('check_rc5_clock', { port_name: st.portName, timezone_offset_seconds: fuseau() });
        st.portName = rep.port_name || st.portName;
        const c = rep.check || {};
        const refus = c.drift_seconds === null || c.drift_seconds === undefined ? null : prendreDerive(c.drift_seconds);
        message(c.message + (refus ? ' ' + refus : ''), c.severity === 'aligned' ? 'hint' : 'rc5-bandeau');
      });
    }

    async function remettreHeure() {
      const l = st.lecture;
      if (l && Number(l.measurement_count) > 0) {
        const ok = await confirmerTexte('Les ' + nombre(l.measurement_count) + ' mesures déjà en mémoire garderont l\'ancienne heure : leur dérive se corrige au moment de la sauvegarde. Remettre le logger à l\'heure ?');
        if (!ok) return;
      }
      await action(async () => {
        const rep = await invoke('write_rc5', { port_name: st.portName, request: { clock_timezone_offset_seconds: fuseau() }, confirmation: null });
        prendreEcriture(rep, vue());
        const avant = rep.report && rep.report.clock ? rep.report.clock.drift_before_seconds : null;
        let t = rep.message || '';
        if (avant) t += ' L\'horloge avait ' + signeS(avant) + ' s d\'écart.';
        if (avant !== null && avant !== undefined && l && Number(l.measurement_count) > 0) {
          const refus = prendreDerive(avant);
          if (refus) t += ' ' + refus;
        }
        message(t);
      });
    }

    async function demarrer() {
      await action(async () => {
        const id = await invoke('identify_rc5', { port_name: st.portName });
        const ws = id.settings || {};
        const etat = id.work_status_label;
        const n = r('result');
        n.replaceChildren();
        const p = (t) => n.append(h('p', { class: 'hint', text: t }));
        const code = etatCode(id);
        if (code === 'Running') {
          const depart = id.device ? parseBrut(id.device.start_time) : null;
          p('Le logger enregistre (' + etat + ') depuis son départ' + (depart === null ? '' : ' le ' + fmtBrut(depart) + ' (heure du logger)') +
            ', une mesure toutes les ' + cadence(id.sample_interval_seconds) + '. Rien à faire.');
        }
        else if (code === 'DelayedStart') p('Départ différé : la première mesure viendra après le délai de ' + delaiLibelle(ws.start_delay_half_hours || 0) + '.');
        else if (code === 'Stopped') p('Le logger est arrêté. Un RC-5 arrêté ne redémarre pas : sauvegardez ses mesures, puis réinitialisez-le (ce qui efface sa mémoire).');
        else if (code === 'NotStarted') {
          p('Le logger attend son démarrage : maintenez son bouton ▶ environ 5 secondes, jusqu\'à voir l\'indicateur d\'enregistrement.');
          const b = h('button', { type: 'button', class: 'btn', text: 'Vérifier le démarrage' });
          b.addEventListener('click', () => demarrer());
          n.append(b);
        } else p('État inattendu (' + etat + ') : relisez le logger avant d\'agir.');
      });
    }

    async function arreter() {
      const ok = await confirmerTexte('Arrêter l\'enregistrement ? Un RC-5 arrêté n\'enregistre à nouveau qu\'après une réinitialisation, qui efface sa mémoire.');
      if (!ok) return;
      await action(async () => {
        const rep = await invoke('stop_rc5', { port_name: st.portName });
        message('Enregistrement arrêté : ' + rep.work_status + ', ' + nombre(rep.rec_count) + ' mesure(s) en mémoire.');
      });
    }

    async function ouvrirReglages() {
      await action(async () => {
        const id = await invoke('identify_rc5', { port_name: st.portName });
        panneauReglages = handle;
        remplirReglages(id, fuseau());
        const d = dlg('dlg-rc5-settings');
        if (!d.open) d.showModal();
      });
    }

    async function ecrireReglages(requete, confirmation) {
      const errNode = champ('rc5-set-error');
      champ('rc5-set-write').disabled = true;
      try {
        const rep = await invoke('write_rc5', { port_name: st.portName, request: requete, confirmation });
        if (dlg('dlg-rc5-settings').open) dlg('dlg-rc5-settings').close();
        prendreEcriture(rep, vue() || (reglagesLus && reglagesLus.identite ? appareilDIdentite(reglagesLus.identite) : null));
        message(rep.message || 'Réglages écrits.');
        const ecarts = rep.report && rep.report.mismatches;
        if (ecarts && ecarts.length) bannieres(ecarts);
      } catch (e) {
        errNode.textContent = texteErreur(e);
        errNode.hidden = false;
        evaluerReglages();
      }
    }

    function ouvrirReset() {
      panneauReset = handle;
      const l = st.lecture;
      const t = champ('rc5-reset-text');
      t.replaceChildren();
      t.append(h('p', { text: l ? 'Le panneau affiche ' + nombre(l.measurement_count) + ' mesure(s) lues sur ce logger.' : 'Ce logger n\'a pas été lu : sa mémoire n\'est pas affichée.' }));
      t.append(h('p', { text: 'Les mesures affichées ne sont peut-être pas sauvegardées : elles seront perdues.' }));
      if (l && /cours|différé/i.test(String(l.work_status_label))) t.append(h('p', { class: 'rc5-bandeau', text: 'Un enregistrement est en cours : il sera arrêté.' }));
      champ('rc5-reset-word').value = '';
      champ('rc5-reset-confirm').disabled = true;
      champ('rc5-reset-clock').checked = true;
      champ('rc5-reset-error').hidden = true;
      dlg('dlg-rc5-reset').showModal();
      champ('rc5-reset-word').focus();
    }

    async function reinitialiser() {
      const mot = champ('rc5-reset-word').value.trim();
      if (mot !== MOT_EFFACER) return;
      champ('rc5-reset-confirm').disabled = true;
      try {
        const rep = await invoke('reset_rc5', {
          port_name: st.portName,
          confirmation: mot,
          timezone_offset_seconds: champ('rc5-reset-clock').checked ? fuseau() : null,
        });
        dlg('dlg-rc5-reset').close();
        abandonnerLecture();
        message(rep.message);
        bannieres(rep.changed_parameters);
      } catch (e) {
        showError(champ('rc5-reset-error'), texteErreur(e));
        champ('rc5-reset-confirm').disabled = false;
      }
    }

    async function sauver() {
      const l = st.lecture;
      const pointId = r('point').value;
      if (!l) { erreur('Relisez le logger avant de sauvegarder : cette lecture a déjà été enregistrée.'); return; }
      if (!pointId) return;
      const projet = r('project').value;
      await action(async () => {
        const lancer = (force) => invoke('import_rc5', {
          payload: {
            point_id: pointId,
            content: '',
            file_name: null,
            role: r('role').value,
            clock_offset_seconds: decalage(),
            raw_timestamp_was_utc: fuseau() === 0,
            logger_serial: l.logger_serial || null,
            label: null,
            reading_id: l.reading_id,
            port_name: l.port_name,
            force_duplicate: force,
          },
        });
        const rapport = await ctx.confirmDuplicate(lancer);
        if (!rapport) { message('Enregistrement annulé : ce contenu est déjà en base sur ce point.', 'rc5-bandeau'); return; }
        st.sauvee = true;
        st.lecture = null;
        st.appareil = null;
        renderLecture();
        const nb = rapport.imported_count !== undefined ? nombre(rapport.imported_count) : '';
        message((nb ? nb + ' mesures sauvegardées' : 'Mesures sauvegardées') + (rapport.point_name ? ' sur « ' + rapport.point_name + ' »' : '') + '.');
        if (ctx.onSaved) ctx.onSaved(projet);
      });
    }

    async function exporter(format) {
      const l = st.lecture;
      if (!l) return;
      await action(async () => {
        const rep = await invoke('build_rc5_export', { reading_id: l.reading_id, format });
        const chemin = await invoke('save_export_file', { content: rep.content, suggested_name: rep.suggested_name });
        if (chemin) toastMsg('Export enregistré : ' + chemin);
      });
    }

    async function chargerPoints() {
      const projet = r('project').value;
      const sel = r('point');
      sel.replaceChildren();
      if (projet) {
        try {
          const points = await invoke('list_points', { project_id: projet });
          for (const p of points || []) {
            const details = [p.category, p.size].filter(Boolean).join(', ');
            sel.append(new Option(p.name + (details ? ' (' + details + ')' : ''), p.id));
          }
          if (st.pointSuggere && (points || []).some((p) => p.id === st.pointSuggere)) sel.value = st.pointSuggere;
        } catch (e) {
          erreur(texteErreur(e));
        }
      }
      majBoutons();
    }

    function remplirProjets(projets, suggere) {
      st.projets = projets || [];
      const sel = r('project');
      const avant = sel.value;
      sel.replaceChildren(new Option('— choisir un projet —', ''));
      for (const p of st.projets) sel.append(new Option(p.name, p.id));
      const voulu = st.projets.some((p) => p.id === avant) ? avant : suggere && st.projets.some((p) => p.id === suggere) ? suggere : '';
      sel.value = voulu;
      return chargerPoints();
    }

    function renommer() {
      const bloc = r('rename-block');
      const input = r('rename-input');
      bloc.hidden = false;
      input.value = libelle();
      input.focus();
      input.select();
    }
    function validerNom() {
      const input = r('rename-input');
      const nom = input.value.trim().slice(0, 60);
      enregistrerNom(deviceId(), nom === libelleParDefaut(st.modelLabel, st.loggerSerial) ? '' : nom);
      r('rename-block').hidden = true;
      renderInfos();
      identiteChangee();
    }

    // Wiring.
    r('read').addEventListener('click', lire);
    r('clock-check').addEventListener('click', verifierHeure);
    r('clock-set').addEventListener('click', unParRafale(remettreHeure));
    r('start').addEventListener('click', () => demarrer());
    r('stop').addEventListener('click', unParRafale(arreter));
    r('settings').addEventListener('click', ouvrirReglages);
    r('reset').addEventListener('click', ouvrirReset);
    r('save').addEventListener('click', sauver);
    // One export at a time: a double click opens one save box.
    const exporterUneFois = unParRafale((e, format) => exporter(format));
    r('export-csv').addEventListener('click', (e) => exporterUneFois(e, 'csv'));
    r('export-txt').addEventListener('click', (e) => exporterUneFois(e, 'txt'));
    r('project').addEventListener('change', chargerPoints);
    r('point').addEventListener('change', majBoutons);
    zone.addEventListener('change', majIndice);
    r('drift').addEventListener('input', majIndice);
    r('rename').addEventListener('click', renommer);
    r('rename-ok').addEventListener('click', validerNom);
    r('rename-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); validerNom(); }
      if (e.key === 'Escape') { e.preventDefault(); r('rename-block').hidden = true; }
    });
    r('close').addEventListener('click', () => { if (ctx.onClose) ctx.onClose(handle); });
    if (!ctx.onClose) r('close').hidden = true;

    const handle = {
      element,
      get pointSuggere() { return st.pointSuggere; },
      set pointSuggere(v) { st.pointSuggere = v || null; },
      get portName() { return st.portName; },
      get deviceId() { return deviceId(); },
      get loggerSerial() { return st.loggerSerial; },
      get branche() { return st.branche; },
      get lecture() { return st.lecture; },
      libelle,
      remplirProjets,
      fuseau,
      ecrireReglages,
      lectureNonSauvegardee: () => !!st.lecture,
      activer() {
        if (st.chart) st.chart.resize();
        else if (st.lecture) dessiner();
        if (!st.lu && st.branche) lire();
      },
      debrancher() {
        st.branche = false;
        if (panneauReglages === handle && dlg('dlg-rc5-settings').open) dlg('dlg-rc5-settings').close();
        if (panneauReset === handle && dlg('dlg-rc5-reset').open) dlg('dlg-rc5-reset').close();
        renderTitre();
        majBoutons();
      },
      rebrancher() {
        st.branche = true;
        renderTitre();
        majBoutons();
      },
      effacer: abandonnerLecture,
      destroy() {
        detruireChart();
        fermerDialoguesDe(handle);
        element.remove();
      },
      _reinitialiser: reinitialiser,
    };
    renderTitre();
    renderLecture();
    return handle;
  }

  function etatCode(id) {
    const d = id && id.device && id.device.work_status;
    if (typeof d === 'string') return d;
    const l = String((id && id.work_status_label) || '').toLowerCase();
    if (l.includes('différé')) return 'DelayedStart';
    if (l.includes('cours')) return 'Running';
    if (l.includes('arrêt')) return 'Stopped';
    if (l.includes('attente') || l.includes('pas démarré') || l.includes('non démarré')) return 'NotStarted';
    return 'Unknown';
  }

  // The page's own confirm answers a promise.
  async function confirmerTexte(t) {
    return !!(await window.confirm(t));
  }

  return { create, identite, nomEnregistre, libelleParDefaut, libellePour, deriveAdoptable, texteAvertissement };
})();
