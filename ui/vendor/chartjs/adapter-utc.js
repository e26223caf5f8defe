// Date adapter for the chart library's time axis: every date is read, stepped and written in UTC.
(function () {
  'use strict';
  if (typeof Chart === 'undefined' || !Chart._adapters || !Chart._adapters._date) return;

  const MS = { millisecond: 1, second: 1000, minute: 60000, hour: 3600000, day: 86400000, week: 604800000 };
  const MOIS_COURTS = ['janv.', 'févr.', 'mars', 'avr.', 'mai', 'juin', 'juil.', 'août', 'sept.', 'oct.', 'nov.', 'déc.'];

  const FORMATS = {
    datetime: 'dd/MM/yyyy HH:mm:ss',
    millisecond: 'HH:mm:ss.SSS',
    second: 'HH:mm:ss',
    minute: 'HH:mm',
    hour: 'dd/MM HH:mm',
    day: 'dd/MM',
    week: 'dd/MM',
    month: 'MMM yyyy',
    quarter: 'MMM yyyy',
    year: 'yyyy',
  };

  const deux = (n) => String(n).padStart(2, '0');

  function formater(t, fmt) {
    const d = new Date(t);
    const jetons = {
      yyyy: String(d.getUTCFullYear()),
      MMM: MOIS_COURTS[d.getUTCMonth()],
      MM: deux(d.getUTCMonth() + 1),
      dd: deux(d.getUTCDate()),
      HH: deux(d.getUTCHours()),
      mm: deux(d.getUTCMinutes()),
      ss: deux(d.getUTCSeconds()),
      SSS: String(d.getUTCMilliseconds()).padStart(3, '0'),
    };
    return String(fmt).replace(/yyyy|MMM|MM|dd|HH|mm|SSS|ss/g, (j) => jetons[j]);
  }

  // Zone-less date-time texts are taken as UTC.
  function lire(valeur) {
    if (valeur == null) return null;
    if (valeur instanceof Date) return valeur.getTime();
    if (typeof valeur === 'number') return Number.isFinite(valeur) ? valeur : null;
    if (typeof valeur === 'string') {
      let s = valeur.trim();
      if (/^\d{4}-\d{2}-\d{2}$/.test(s)) s += 'T00:00:00Z';
      else if (/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(s)) s = s.replace(' ', 'T') + 'Z';
      const t = Date.parse(s);
      return Number.isFinite(t) ? t : null;
    }
    return null;
  }

  function ajouterMois(t, n) {
    const d = new Date(t);
    const jour = d.getUTCDate();
    d.setUTCDate(1);
    d.setUTCMonth(d.getUTCMonth() + n);
    const dernier = new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 0)).getUTCDate();
    d.setUTCDate(Math.min(jour, dernier));
    return d.getTime();
  }

  function debut(t, unite, jourSemaine) {
    const d = new Date(t);
    switch (unite) {
      case 'second': d.setUTCMilliseconds(0); break;
      case 'minute': d.setUTCSeconds(0, 0); break;
      case 'hour': d.setUTCMinutes(0, 0, 0); break;
      case 'day': d.setUTCHours(0, 0, 0, 0); break;
      case 'isoWeek':
      case 'week': {
        // isoWeek: the chart gives the first weekday as 1 (Monday) to 7 (Sunday); Monday by default.
        const premier = unite === 'isoWeek'
          ? (Number.isInteger(jourSemaine) && jourSemaine >= 1 ? jourSemaine % 7 : 1)
          : (Number.isInteger(jourSemaine) ? jourSemaine % 7 : 0);
        d.setUTCHours(0, 0, 0, 0);
        const ecart = (d.getUTCDay() - premier + 7) % 7;
        d.setUTCDate(d.getUTCDate() - ecart);
        break;
      }
      case 'month': d.setUTCHours(0, 0, 0, 0); d.setUTCDate(1); break;
      case 'quarter':
        d.setUTCHours(0, 0, 0, 0);
        d.setUTCDate(1);
        d.setUTCMonth(d.getUTCMonth() - (d.getUTCMonth() % 3));
        break;
      case 'year': d.setUTCHours(0, 0, 0, 0); d.setUTCMonth(0, 1); break;
      default: break;
    }
    return d.getTime();
  }

  function ajouter(t, n, unite) {
    if (unite === 'month') return ajouterMois(t, n);
    if (unite === 'quarter') return ajouterMois(t, 3 * n);
    if (unite === 'year') return ajouterMois(t, 12 * n);
    return t + n * (MS[unite] || 0);
  }

  function ecart(a, b, unite) {
    if (unite === 'month' || unite === 'quarter' || unite === 'year') {
      const da = new Date(a), db = new Date(b);
      let mois = (da.getUTCFullYear() - db.getUTCFullYear()) * 12 + (da.getUTCMonth() - db.getUTCMonth());
      if (mois > 0 && ajouterMois(b, mois) > a) mois -= 1;
      else if (mois < 0 && ajouterMois(b, mois) < a) mois += 1;
      if (unite === 'quarter') return Math.trunc(mois / 3);
      if (unite === 'year') return Math.trunc(mois / 12);
      return mois;
    }
    return Math.trunc((a - b) / (MS[unite] || 1));
  }

  Chart._adapters._date.override({
    _id: 'nvs-utc',
    formats: () => FORMATS,
    parse: (valeur) => lire(valeur),
    format: (t, fmt) => formater(t, fmt),
    add: (t, n, unite) => ajouter(t, n, unite),
    diff: (a, b, unite) => ecart(a, b, unite),
    startOf: (t, unite, jourSemaine) => debut(t, unite, jourSemaine),
    endOf: (t, unite) => {
      if (unite === 'isoWeek') unite = 'week';
      return ajouter(debut(t, unite, unite === 'week' ? 1 : undefined), 1, unite) - 1;
    },
  });
})();
