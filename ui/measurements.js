// Measurement table of a series: gaps, paging, corrections and deletions.
'use strict';

const PAGE_MESURES = 100;

function versChampLocal(d) {
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
}

async function remplirDonneesSerie(serie, zone, page) {
  const pages = Math.max(1, Math.ceil((serie.measurement_count || 0) / PAGE_MESURES));
  const p = Math.max(0, Math.min(page, pages - 1));
  clear(zone);
  zone.appendChild(h('p', { class: 'hint', text: 'Chargement…' }));
  let lignes, trous = null;
  try {
    lignes = await invoke('series_measurements_page', { series_id: serie.id, offset: p * PAGE_MESURES, limit: PAGE_MESURES });
    if (p === 0) trous = await invoke('series_gaps', { series_id: serie.id });
  } catch (e) {
    clear(zone);
    zone.appendChild(h('p', { class: 'form-error', text: String(e) }));
    return;
  }
  clear(zone);
  const recharger = async (pg) => {
    await loadPoints();
    const series = await invoke('list_series', { point_id: serie.point_id }).catch(() => []);
    const maj = series.find((x) => x.id === serie.id);
    if (maj) serie.measurement_count = maj.measurement_count;
    const cible = document.querySelector('.serie[data-series-id="' + CSS.escape(serie.id) + '"] .serie-donnees') || zone;
    remplirDonneesSerie(serie, cible, pg);
  };
  if (trous) {
    if (trous.length === 0) zone.appendChild(h('p', { class: 'hint', text: 'Aucun trou notable dans la série.' }));
    else {
      const heures = (g) => Math.round((g[1] - g[0]) / 3600);
      const plusLong = Math.max(...trous.map(heures));
      zone.appendChild(h('details', { class: 'serie-trous' },
        h('summary', { text: trous.length + ' trou(s) dans la série — le plus long : ' + plusLong + ' h' }),
        h('ul', null, trous.map((g) => h('li', { text: fmtLocal(new Date(g[0] * 1000)) + ' → ' + fmtLocal(new Date(g[1] * 1000)) + ' (' + heures(g) + ' h sans mesure)' })))));
    }
  }
  const du = h('input', { type: 'datetime-local', 'aria-label': 'Début de la plage' });
  const au = h('input', { type: 'datetime-local', 'aria-label': 'Fin de la plage' });
  const plage = h('div', { class: 'serie-plage' }, h('span', { text: 'Supprimer une plage (heure locale) :' }), du, au,
    h('button', {
      type: 'button', class: 'btn btn-small', text: 'Supprimer la plage',
      onclick: unParRafale(async () => {
        if (!du.value || !au.value) { toast('Indiquez le début et la fin de la plage.', true); return; }
        try {
          const n = await invoke('delete_measurements_range', {
            series_id: serie.id,
            from_utc: Math.floor(new Date(du.value).getTime() / 1000),
            to_utc: Math.floor(new Date(au.value).getTime() / 1000),
          });
          if (n > 0) {
            toast(fmtNumber(n) + ' mesure(s) supprimée(s). Ctrl+Z pour annuler.');
            await recharger(p);
          } else toast('Aucune mesure dans cette plage.');
        } catch (e) {
          toast(String(e), true);
        }
      }),
    }));
  zone.appendChild(plage);
  const coches = new Set();
  const boutonSuppr = h('button', { type: 'button', class: 'btn btn-small btn-danger-ghost', text: 'Supprimer la sélection (0)', disabled: true });
  const majBouton = () => {
    boutonSuppr.textContent = 'Supprimer la sélection (' + coches.size + ')';
    boutonSuppr.disabled = coches.size === 0;
  };
  boutonSuppr.addEventListener('click', unParRafale(async () => {
    try {
      const n = await invoke('delete_measurements', { series_id: serie.id, ids: Array.from(coches) });
      toast(fmtNumber(n) + ' mesure(s) supprimée(s). Ctrl+Z pour annuler.');
      await recharger(p);
    } catch (e) {
      toast(String(e), true);
    }
  }));
  const corps = h('tbody');
  for (const m of lignes) {
    const boite = h('input', { type: 'checkbox', 'aria-label': 'Choisir cette mesure' });
    boite.addEventListener('change', () => { if (boite.checked) coches.add(m.id); else coches.delete(m.id); majBouton(); });
    const champ = h('input', { type: 'text', inputmode: 'decimal', class: 'num champ-temp', value: String(m.temperature_celsius), 'data-measurement-id': String(m.id), 'aria-label': 'Température (°C)' });
    let ancienne = m.temperature_celsius;
    champ.addEventListener('change', async () => {
      const v = nombreSaisi(champ.value);
      if (v === null || !Number.isFinite(v)) {
        if (v !== null) toast('« ' + champ.value.trim() + ' » n\'est pas un nombre : la valeur n\'a pas été modifiée.', true);
        champ.value = String(ancienne);
        return;
      }
      if (v === ancienne) { champ.value = String(ancienne); return; }
      try {
        await invoke('set_measurement_temperature', { series_id: serie.id, id: m.id, celsius: v });
        ancienne = v;
        champ.value = String(v);
        toast('Valeur corrigée. Ctrl+Z pour annuler.');
        rafraichirStatsSerie(serie.id);
        mesuresModifiees();
      } catch (e) {
        champ.value = String(ancienne);
        toast(String(e), true);
      }
    });
    corps.appendChild(h('tr', null,
      h('td', null, boite),
      h('td', { text: fmtLocal(m.timestamp_utc) }),
      h('td', null, champ),
      h('td', { class: 'num', text: fmtDec(m.humidity_percent, 0) }),
      h('td', { class: 'num', text: fmtDec(m.pressure_hpa, 1) }),
      h('td', { class: 'num', text: fmtDec(m.wind_avg_kmh, 0) }),
      h('td', { class: 'num', text: fmtDec(m.rain_mm, 1) })));
  }
  zone.appendChild(h('table', { class: 'table table-compact table-mesures' },
    h('thead', null, h('tr', null, h('th', { text: '' }), h('th', { text: 'Date (heure locale)' }), h('th', { text: 'Temp. °C' }),
      h('th', { class: 'num', text: 'Hum. %' }), h('th', { class: 'num', text: 'Pression' }), h('th', { class: 'num', text: 'Vent km/h' }), h('th', { class: 'num', text: 'Pluie mm' }))),
    corps));
  const prec = h('button', { type: 'button', class: 'btn btn-small', text: '← Plus récentes', disabled: p === 0, onclick: () => remplirDonneesSerie(serie, zone, p - 1) });
  const suiv = h('button', { type: 'button', class: 'btn btn-small', text: 'Plus anciennes →', disabled: p >= pages - 1, onclick: () => remplirDonneesSerie(serie, zone, p + 1) });
  zone.appendChild(h('div', { class: 'serie-pager' }, boutonSuppr, prec,
    h('span', { class: 'hint', text: 'Page ' + (p + 1) + ' / ' + pages + ' · plus récentes d\'abord' }), suiv));
}
