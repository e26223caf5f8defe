// Point form: categories and sizes, IGN altitude, create and edit.
'use strict';

async function loadCategories() {
  const cats = await invoke('category_options');
  state.categories = Array.isArray(cats) ? cats : [];
  const sel = el('point-category');
  if (sel) {
    clear(sel);
    for (const c of state.categories) sel.appendChild(h('option', { value: c.value, text: c.value + ' — ' + c.label }));
  }
  majTailles();
}

let pointEnEdition = null;
// Raised at every opening of the form: a late answer belongs to the opening that asked.
let ouverturePoint = 0;

function majTailles() {
  const sel = el('point-category');
  const taille = el('point-size');
  if (!sel || !taille) return;
  const cat = state.categories.find((c) => c.value === sel.value);
  const avant = taille.value;
  clear(taille);
  const libelles = { Gr: 'Gr (gros)', Pt: 'Pt (petit)' };
  const permises = (cat && cat.allowed_sizes) || [null];
  for (const t of permises) taille.appendChild(h('option', { value: t || '', text: t ? libelles[t] || t : '— aucune —' }));
  const seulementAucune = permises.length === 1 && permises[0] === null;
  taille.disabled = seulementAucune;
  const aide = el('point-size-hint');
  if (aide) {
    aide.textContent = seulementAucune ? 'Un point ' + (cat ? cat.value : '') + ' ne porte jamais de taille.'
      : cat && cat.requires_size ? 'Obligatoire pour cette catégorie.' : 'Facultatif : Gr ou aucune.';
  }
  if (Array.from(taille.options).some((o) => o.value === avant)) taille.value = avant;
}

function coordonneesValides() {
  const a = nombreSaisi(el('point-latitude').value), b = nombreSaisi(el('point-longitude').value);
  return a !== null && b !== null && Number.isFinite(a) && Number.isFinite(b) && Math.abs(a) <= 90 && Math.abs(b) <= 180;
}

function majBoutonIgn() { el('btn-point-ign').disabled = !coordonneesValides(); }

async function altitudeIgn() {
  if (!coordonneesValides()) return;
  const aide = el('point-ign-hint');
  const btn = el('btn-point-ign');
  btn.disabled = true;
  const ouverture = ouverturePoint;
  const lat = el('point-latitude').value, lon = el('point-longitude').value;
  // The answer is only for this form, still open, at the same coordinates.
  const perime = () => ouverture !== ouverturePoint || !el('dlg-point').open ||
    el('point-latitude').value !== lat || el('point-longitude').value !== lon;
  try {
    const m = await invoke('ign_altitude', { latitude: nombreSaisi(lat), longitude: nombreSaisi(lon) });
    if (perime()) return;
    const v = Math.round(Number(m));
    el('point-altitude').value = String(v);
    el('dlg-point').dataset.modifie = '1';
    aide.textContent = 'Altitude IGN : ' + v + ' m (modifiable si votre mesure diffère).';
  } catch (e) {
    if (perime()) return;
    let t = String(e).trim();
    if (!/[.!?]$/.test(t)) t += '.';
    aide.textContent = 'Altitude IGN indisponible : ' + t + ' Saisissez-la à la main.';
  } finally {
    if (ouverture === ouverturePoint) majBoutonIgn();
  }
}

const CHAMPS_POINT = [
  ['point-factor-sky', 'factor_sky'], ['point-factor-wind', 'factor_wind'], ['point-factor-slope', 'factor_slope'],
  ['point-factor-snow', 'factor_snow_cover'], ['point-factor-forest', 'factor_forest_cover'],
];

function openPointDialog(mode, options) {
  const o = options || {};
  ouverturePoint++;
  hideError(el('point-error'));
  el('form-point').reset();
  el('point-ign-hint').textContent = '';
  pointEnEdition = mode === 'edit' ? o : null;
  el('point-dialog-title').textContent = mode === 'edit' ? 'Modifier le point' : 'Nouveau point';
  if (mode === 'edit') {
    el('point-name').value = o.name || '';
    el('point-latitude').value = o.latitude;
    el('point-longitude').value = o.longitude;
    el('point-altitude').value = o.altitude_m == null ? '' : o.altitude_m;
    el('point-category').value = o.category;
    majTailles();
    el('point-size').value = o.size || '';
    for (const [id, cle] of CHAMPS_POINT) el(id).value = o[cle] || '';
    el('point-open-terrain').checked = !!o.is_open_terrain;
    el('point-infoclimat').value = o.infoclimat_station_id || '';
    el('point-romma').value = o.romma_station_id || '';
    el('point-notes').value = o.notes || '';
  } else {
    majTailles();
    if (Number.isFinite(o.latitude)) el('point-latitude').value = o.latitude.toFixed(6);
    if (Number.isFinite(o.longitude)) el('point-longitude').value = o.longitude.toFixed(6);
  }
  delete el('dlg-point').dataset.modifie;
  majBoutonIgn();
  if (!el('dlg-point').open) el('dlg-point').showModal();
}

async function submitPoint(event) {
  event.preventDefault();
  hideError(el('point-error'));
  if (!state.project) return;
  for (const [id, nom] of [['point-latitude', 'La latitude'], ['point-longitude', 'La longitude'], ['point-altitude', 'L\'altitude']]) {
    if (Number.isNaN(nombreSaisi(el(id).value))) {
      erreurSurChamp(el('point-error'), nom + ' « ' + el(id).value.trim() + ' » n\'est pas un nombre (exemple : 45,06 ou 45.06).', el(id));
      return;
    }
  }
  const nombre = (id) => nombreSaisi(el(id).value);
  const texte = (id) => {
    const v = el(id).value;
    return v.trim() === '' ? null : v;
  };
  const payload = {
    project_id: state.project.id,
    name: el('point-name').value,
    latitude: nombre('point-latitude'),
    longitude: nombre('point-longitude'),
    altitude_m: nombre('point-altitude'),
    category: el('point-category').value,
    size: el('point-size').value || null,
  };
  for (const [id, cle] of CHAMPS_POINT) payload[cle] = texte(id);
  payload.is_open_terrain = el('point-open-terrain').checked;
  payload.notes = texte('point-notes');
  payload.infoclimat_station_id = el('point-infoclimat').value.trim() || null;
  payload.romma_station_id = el('point-romma').value.trim() || null;
  try {
    const enEdition = !!pointEnEdition;
    const point = enEdition
      ? await invoke('update_point', { point_id: pointEnEdition.id, payload })
      : await invoke('create_point', { payload });
    // The close event forgets pending dropped files: keep them for after the save.
    const enAttente = fichiersEnAttente;
    fichiersEnAttente = [];
    delete el('dlg-point').dataset.modifie;
    el('dlg-point').close();
    await loadPoints();
    toast('Point « ' + point.name + ' » ' + (enEdition ? 'modifié.' : 'ajouté.'));
    if (enAttente.length) deposerFichierImport(enAttente);
  } catch (e) {
    erreurSurChamp(el('point-error'), String(e), null);
  }
}
