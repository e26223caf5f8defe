// Sentences of the project welcome screen.
var NvsHomeScripts = (function () {
  'use strict';

  const DEFAULT_ACTION = 'explore';
  const AUTO_DELAY_MS = 7000;

  const SCRIPTS = [
    { text: '{name}. {project_name} — {point_count}. Dernière session {last_opened}.' },
    { text: '{project_name} rouvert. {point_count} au relevé. Session précédente {last_opened}.' },
    { text: "{name}, {project_name} compte {point_count}. Rien n'a bougé depuis {last_opened}." },
    { text: 'Réseau {project_name} : {point_count}. Dernier accès {last_opened}.' },
    { text: '{name}. Retour sur {project_name}, {last_opened}. État : {point_count}.' },
    { text: '{project_name}. {point_count} en base, aucune analyse en attente.' },
    { text: '{name}, les {point_count} de {project_name} attendent leurs séries.' },
    { text: 'Chargement de {project_name} terminé. {point_count}, dernière ouverture {last_opened}.' },
    { text: '{project_name} — {point_count}. Les statistiques se recalculent à chaque import.' },
    { text: '{name}. {last_opened}, vous quittiez {project_name} sur {point_count}.' },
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

  const api = { SCRIPTS, DEFAULT_ACTION, AUTO_DELAY_MS, pick, fill };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  return api;
})();
