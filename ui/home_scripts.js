// Sentences of the project welcome screen.
var NvsHomeScripts = (function () {
  'use strict';

  const DEFAULT_ACTION = 'explore';
  const AUTO_DELAY_MS = 7000;

  // `zero` and `one` are the wording for no point and for one point, where `text` would not read right.
  const SCRIPTS = [
    { text: '{name}. {project_name} — {point_count}. Dernière session {last_opened}.' },
    { text: '{project_name} rouvert. {point_count} au relevé. Session précédente {last_opened}.' },
    { text: "{name}, {project_name} compte {point_count}. Rien n'a bougé depuis {last_opened}.",
      zero: "{name}, {project_name} ne compte encore aucun point. Rien n'a bougé depuis {last_opened}." },
    { text: 'Réseau {project_name} : {point_count}. Dernier accès {last_opened}.' },
    { text: '{name}. Retour sur {project_name}, {last_opened}. État : {point_count}.' },
    { text: '{project_name}. {point_count} en base, aucune analyse en attente.' },
    { text: '{name}, les {point_count} de {project_name} attendent leurs séries.',
      zero: '{name}, {project_name} attend son premier point.',
      one: '{name}, le point de {project_name} attend ses séries.' },
    { text: 'Chargement de {project_name} terminé. {point_count}, dernière ouverture {last_opened}.' },
    { text: '{project_name} — {point_count}. Les statistiques se recalculent à chaque import.' },
    { text: '{name}. {last_opened}, vous quittiez {project_name} sur {point_count}.',
      zero: '{name}. {last_opened}, vous quittiez {project_name}, encore sans point.' },
  ];

  function pick(aEviter, scripts) {
    const liste = scripts || SCRIPTS;
    let candidats = liste.length > 1 ? liste.filter((s) => s.text !== aEviter) : liste.slice();
    if (candidats.length === 0) candidats = liste.slice();
    const choisi = candidats[Math.floor(Math.random() * candidats.length)];
    return { text: choisi.text, defaultAction: choisi.defaultAction || DEFAULT_ACTION };
  }

  function fill(texte, valeurs) {
    const v = valeurs || {};
    return String(texte).replace(/\{(\w+)\}/g, (tout, mot) =>
      Object.prototype.hasOwnProperty.call(v, mot) ? String(v[mot]) : tout);
  }

  // The script's sentence for `count` points, filled; each sentence starts with a capital.
  function sentence(script, count, valeurs) {
    const n = Number(count) || 0;
    const s = SCRIPTS.find((x) => x.text === script.text) || script;
    const texte = n === 0 && s.zero ? s.zero : n === 1 && s.one ? s.one : s.text;
    const v = Object.assign({}, valeurs);
    // A count or a moment that opens a sentence takes a capital (names are left as typed).
    const debut = texte.match(/(?:^|[.!?]\s+)\{(\w+)\}/g) || [];
    for (const m of debut) {
      const mot = m.slice(m.indexOf('{') + 1, -1);
      if (mot !== 'name' && mot !== 'project_name' && typeof v[mot] === 'string') v[mot] = v[mot].charAt(0).toUpperCase() + v[mot].slice(1);
    }
    return fill(texte, v);
  }

  const api = { SCRIPTS, DEFAULT_ACTION, AUTO_DELAY_MS, pick, fill, sentence };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  return api;
})();
