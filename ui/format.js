// Formatters for dates, temperatures, numbers, durations and the welcome sentence.
'use strict';

const FMT_LOCAL = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'medium', timeStyle: 'short' });
const FMT_UTC = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'short', timeStyle: 'short', timeZone: 'UTC' });
const FMT_NOMBRES = new Map();
const FMT_DATE_LONGUE = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long', year: 'numeric' });

function formateurNombre(digits) {
  let f = FMT_NOMBRES.get(digits);
  if (!f) {
    f = new Intl.NumberFormat('fr-FR', { minimumFractionDigits: digits, maximumFractionDigits: digits });
    FMT_NOMBRES.set(digits, f);
  }
  return f;
}

function fmtLocal(iso) {
  if (iso === null || iso === undefined || iso === '') return '—';
  return FMT_LOCAL.format(new Date(iso));
}

function fmtUtc(iso) {
  if (iso === null || iso === undefined || iso === '') return '—';
  return FMT_UTC.format(new Date(iso)) + ' UTC';
}

function fmtTemp(value, digits = 1) {
  if (value === null || value === undefined) return '—';
  let s = Number(value).toFixed(digits);
  // toFixed drops the sign of a negative value that rounds to zero.
  if (Number(value) < 0 && !s.startsWith('-')) s = '-' + s;
  return s + ' °C';
}

function fmtNumber(value, digits = 0) {
  if (value === null || value === undefined) return '—';
  return formateurNombre(digits).format(value);
}

function fmtDuration(seconds) {
  if (seconds === null || seconds === undefined) return '—';
  if (seconds % 3600 === 0) return seconds / 3600 + ' h';
  if (seconds % 60 === 0) return seconds / 60 + ' min';
  return seconds + ' s';
}

function fmtDec(value, digits = 1) {
  if (value === null || value === undefined || !Number.isFinite(Number(value))) return '—';
  return fmtNumber(Number(value), digits);
}

// A size in bytes as "35,5 Mo" or "12 Ko".
function tailleLisible(octets) {
  const n = Number(octets) || 0;
  if (n >= 1048576) return fmtNumber(n / 1048576, 1) + ' Mo';
  if (n === 0) return '0 Ko';
  return fmtNumber(Math.max(1, Math.round(n / 1024))) + ' Ko';
}

function signe(n) { return (n > 0 ? '+' : '') + n; }

function fmtPointCount(n) {
  if (!n) return 'aucun point';
  return n === 1 ? '1 point' : n + ' points';
}

function fmtRelative(iso) {
  if (!iso) return 'à la création du projet';
  const minutes = Math.floor((Date.now() - new Date(iso).getTime()) / 60000);
  if (minutes < 2) return 'à l\'instant';
  if (minutes < 60) return 'il y a ' + minutes + ' minutes';
  const heures = Math.floor(minutes / 60);
  if (heures < 24) return heures === 1 ? 'il y a une heure' : 'il y a ' + heures + ' heures';
  const jours = Math.floor(heures / 24);
  if (jours === 1) return 'hier';
  if (jours < 8) return 'il y a ' + jours + ' jours';
  return 'le ' + FMT_DATE_LONGUE.format(new Date(iso));
}
