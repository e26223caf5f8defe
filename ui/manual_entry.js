// Manual entry of daily readings in the import window.
'use strict';

function joursSaisie() {
  const a = el('entry-first').value, b = el('entry-last').value;
  if (!a) return { erreur: 'Choisissez au moins un jour à saisir.' };
  const fin = b || a;
  if (fin < a) return { erreur: 'Le dernier jour est antérieur au premier : inversez les deux dates.' };
  const jours = [];
  const d = new Date(a + 'T00:00:00Z');
  const f = new Date(fin + 'T00:00:00Z');
  while (d <= f) {
    jours.push(d.toISOString().slice(0, 10));
    if (jours.length > 366) return { erreur: 'Plage trop longue (366 jours au maximum en une saisie).' };
    d.setUTCDate(d.getUTCDate() + 1);
  }
  return { jours };
}

const FMT_JOUR_ECRIT = new Intl.DateTimeFormat('fr-FR', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric', timeZone: 'UTC' });

function dessinerJoursSaisie() {
  const zone = el('entry-days');
  clear(zone);
  const r = joursSaisie();
  const aide = el('entry-hint');
  if (r.erreur) {
    aide.textContent = r.erreur;
    aide.classList.add('form-error');
    return;
  }
  aide.classList.remove('form-error');
  const zoneTxt = Number(el('entry-zone').value) === 0 ? 'UTC' : 'UTC+' + Number(el('entry-zone').value) / 3600;
  aide.textContent = r.jours.length + ' valeur(s) à saisir, une par jour : ' + el('entry-kind').selectedOptions[0].textContent.toLowerCase() +
    ' de ' + el('entry-start').value + ' à ' + el('entry-end').value + ' (' + zoneTxt + '). Chaque valeur est datée du milieu de la plage.';
  for (const j of r.jours) {
    const champ = h('input', { type: 'text', inputmode: 'decimal', autocomplete: 'off', class: 'num', 'data-date': j, 'aria-label': 'Température du ' + j });
    if (importState.saisies.has(j)) champ.value = importState.saisies.get(j);
    champ.addEventListener('input', () => {
      champ.classList.remove('is-missing');
      if (champ.value === '') importState.saisies.delete(j);
      else importState.saisies.set(j, champ.value);
      saisieManuelleEnCours = importState.saisies.size > 0;
    });
    zone.appendChild(h('label', { class: 'entry-day' }, h('span', { text: FMT_JOUR_ECRIT.format(new Date(j + 'T00:00:00Z')) }), champ));
  }
}
