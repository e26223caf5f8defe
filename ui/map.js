// Map of the open project's points on the IGN layers (Leaflet). The selection held here is the page's only one.
// Tiles come as bytes through get_tile and are shown from blob URLs; nothing is fetched by address.
var NvsMap = (function () {
  'use strict';

  const COULEURS = { Cat1: '#9aa4b1', Cat2: '#4a90d9', Cat3: '#1e4d8b', Cat4: '#5b2d8e', Col: '#c47d22', Versants: '#4c8066' };
  const COULEUR_AUTRE = '#6b7480';
  const COULEUR_SEL = '#1e4d8b';
  const VUE_DEFAUT = { lat: 45.05, lon: 5.45, zoom: 11 };
  const CLE_COULEURS = 'nvs.carte.couleurs';
  const SEUIL_GROUPES = 500;
  const ZOOM_TOUS = 13;
  const CASE_PX = 56;
  const COUCHES = {
    photo: { nom: 'Photo aérienne', source: 'photo', maxNatif: 19, attribution: '© IGN / Géoplateforme — BD ORTHO' },
    scan25: { nom: 'TOP25', source: 'scan25', maxNatif: 16, attribution: '© IGN / Géoplateforme — SCAN25® TOP25' },
  };

  let carte = null;
  let conteneur = null;
  let rappels = {};
  let coucheTuiles = null;
  let coucheActive = 'photo';
  let couchePoints = null;
  let points = [];
  let dessinables = [];
  let empreinteVue = null;
  let selection = [];
  let couleursSel = new Map();
  let filtres = { luminosite: 0, saturation: 0, nettete: 0 };
  let modeAjout = false;
  let menu = null;
  let minuterieClic = null;
  let echecsTop25 = 0;
  let chargeesTop25 = 0;
  let elements = {};
  let minuterieProgres = null;

  const core = () => (window.__NVS__ && window.__NVS__.core) || null;
  const appeler = (nom, args) => {
    const c = core();
    return c ? c.invoke(nom, args) : Promise.reject('Commandes indisponibles.');
  };

  function positionUtile(p) {
    const la = p.latitude, lo = p.longitude;
    return typeof la === 'number' && typeof lo === 'number' && Number.isFinite(la) && Number.isFinite(lo) &&
      Math.abs(la) <= 90 && Math.abs(lo) <= 180 && !(Math.abs(la) < 1e-6 && Math.abs(lo) < 1e-6);
  }

  function appel(nom, ...args) {
    if (typeof rappels[nom] === 'function') rappels[nom](...args);
  }

  function signaler() { appel('onSelectionChange', selection.slice()); }

  function div(classe, texte) {
    const d = document.createElement('div');
    d.className = classe;
    if (texte !== undefined) d.textContent = texte;
    return d;
  }

  /* ----------------------------------------------------------- tiles */

  const CoucheIgn = (typeof L !== 'undefined') ? L.GridLayer.extend({
    createTile(coords, done) {
      const img = document.createElement('img');
      img.alt = '';
      img.setAttribute('role', 'presentation');
      const source = this.options.source;
      appeler('get_tile', { source, z: coords.z, x: coords.x, y: coords.y }).then((octets) => {
        const blob = new Blob([octets], { type: 'image/jpeg' });
        const url = URL.createObjectURL(blob);
        img.onload = () => { URL.revokeObjectURL(url); tuileChargee(source); done(null, img); };
        img.onerror = () => { URL.revokeObjectURL(url); tuileEchouee(source, img); done(new Error('image illisible'), img); };
        img.src = url;
      }).catch((e) => {
        tuileEchouee(source, img);
        done(new Error(String(e)), img);
      });
      return img;
    },
  }) : null;

  function tuileChargee(source) {
    if (source !== 'scan25') return;
    chargeesTop25 += 1;
    if (elements.bandeauTop25) elements.bandeauTop25.hidden = true;
  }

  function tuileEchouee(source, img) {
    img.classList.add('tuile-indisponible');
    if (source !== 'scan25') return;
    echecsTop25 += 1;
    if (echecsTop25 >= 3 && chargeesTop25 === 0 && coucheActive === 'scan25' && elements.bandeauTop25) elements.bandeauTop25.hidden = false;
  }

  function montrerCouche(nom) {
    coucheActive = nom;
    const c = COUCHES[nom];
    if (coucheTuiles) carte.removeLayer(coucheTuiles);
    coucheTuiles = new CoucheIgn({ source: c.source, maxNativeZoom: c.maxNatif, maxZoom: 21, tileSize: 256, className: 'nvs-tuiles' });
    coucheTuiles.addTo(carte);
    echecsTop25 = 0;
    chargeesTop25 = 0;
    if (elements.bandeauTop25) elements.bandeauTop25.hidden = true;
    if (elements.attribution) elements.attribution.textContent = c.attribution;
    if (elements.boutonCouche) elements.boutonCouche.textContent = COUCHES[nom === 'photo' ? 'scan25' : 'photo'].nom;
    appliquerFiltres();
  }

  /* ---------------------------------------------------- tile colours */

  function borne(v) {
    const n = Math.round(Number(v));
    return Number.isFinite(n) ? Math.max(-100, Math.min(100, n)) : 0;
  }

  function filtreSvg() {
    let svg = document.getElementById('nvs-carte-filtres');
    if (!svg) {
      svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      svg.id = 'nvs-carte-filtres';
      svg.setAttribute('width', '0');
      svg.setAttribute('height', '0');
      svg.setAttribute('aria-hidden', 'true');
      svg.style.position = 'absolute';
      document.body.appendChild(svg);
    }
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    const f = document.createElementNS(svg.namespaceURI, 'filter');
    f.id = 'nvs-nettete';
    const v = filtres.nettete;
    if (v > 0) {
      const k = v / 100;
      const m = document.createElementNS(svg.namespaceURI, 'feConvolveMatrix');
      m.setAttribute('order', '3');
      m.setAttribute('kernelMatrix', [0, -k, 0, -k, 1 + 4 * k, -k, 0, -k, 0].join(' '));
      m.setAttribute('preserveAlpha', 'true');
      f.appendChild(m);
    } else {
      const b = document.createElementNS(svg.namespaceURI, 'feGaussianBlur');
      b.setAttribute('stdDeviation', String((-v / 100) * 1.5));
      f.appendChild(b);
    }
    svg.appendChild(f);
  }

  function appliquerFiltres() {
    if (!coucheTuiles || !coucheTuiles.getContainer()) return;
    const parts = [];
    if (filtres.nettete !== 0) {
      filtreSvg();
      parts.push('url(#nvs-nettete)');
    }
    if (filtres.luminosite !== 0) parts.push('brightness(' + (1 + filtres.luminosite / 200) + ')');
    if (filtres.saturation !== 0) parts.push('saturate(' + (1 + filtres.saturation / 100) + ')');
    coucheTuiles.getContainer().style.filter = parts.join(' ');
  }

  function setTileFilters(f) {
    const v = f || {};
    filtres = {
      luminosite: borne(v.luminosite !== undefined ? v.luminosite : filtres.luminosite),
      saturation: borne(v.saturation !== undefined ? v.saturation : filtres.saturation),
      nettete: borne(v.nettete !== undefined ? v.nettete : filtres.nettete),
    };
    try { localStorage.setItem(CLE_COULEURS, JSON.stringify(filtres)); } catch (e) { /* not kept */ }
    appliquerFiltres();
  }

  function getTileFilters() { return Object.assign({}, filtres); }

  /* ---------------------------------------------------------- points */

  function titre(p) { return p.name + ' — ' + p.category + (p.size ? ' ' + p.size : ''); }

  function marqueur(p) {
    const choisi = selection.includes(p.id);
    const groupe = L.layerGroup();
    const rond = L.circleMarker([p.latitude, p.longitude], {
      radius: choisi ? 8 : 6,
      color: choisi ? (couleursSel.get(p.id) || COULEUR_SEL) : '#ffffff',
      weight: choisi ? 3 : 2,
      fillColor: COULEURS[p.category] || COULEUR_AUTRE,
      fillOpacity: 0.95,
      opacity: 1,
      interactive: false,
    });
    const cible = L.circleMarker([p.latitude, p.longitude], {
      radius: 16, stroke: false, fillOpacity: 0, fillColor: '#000', bubblingMouseEvents: false, className: 'nvs-cible',
    });
    cible.bindTooltip(document.createTextNode(titre(p)), { direction: 'top', offset: [0, -8] });
    cible.on('click', (e) => {
      fermerMenu();
      if (modeAjout) {
        setAddMode(false);
        appel('onCreateHere', e.latlng.lat, e.latlng.lng);
        return;
      }
      clearTimeout(minuterieClic);
      minuterieClic = setTimeout(() => { minuterieClic = null; toggleSelection(p.id); }, 250);
    });
    cible.on('dblclick', () => {
      clearTimeout(minuterieClic);
      minuterieClic = null;
      appel('onEditPoint', p.id);
    });
    cible.on('contextmenu', (e) => {
      if (e.originalEvent) e.originalEvent.preventDefault();
      menuPoint(p, e.containerPoint);
    });
    cible.on('add', () => {
      const elt = cible.getElement();
      if (!elt) return;
      elt.setAttribute('data-point-id', p.id);
      elt.setAttribute('tabindex', '0');
      elt.setAttribute('role', 'button');
      elt.setAttribute('aria-pressed', choisi ? 'true' : 'false');
      elt.setAttribute('aria-label', titre(p));
      elt.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter' && ev.key !== ' ') return;
        ev.preventDefault();
        ev.stopPropagation();
        toggleSelection(p.id);
        const suivant = conteneur && conteneur.querySelector('path.nvs-cible[data-point-id="' + CSS.escape(p.id) + '"]');
        if (suivant) suivant.focus({ preventScroll: true });
      });
      elt.addEventListener('focus', () => cible.openTooltip());
      elt.addEventListener('blur', () => cible.closeTooltip());
    });
    rond.addTo(groupe);
    cible.addTo(groupe);
    return groupe;
  }

  function disque(membres) {
    const n = membres.length;
    const lat = membres.reduce((s, p) => s + p.latitude, 0) / n;
    const lon = membres.reduce((s, p) => s + p.longitude, 0) / n;
    const taille = n < 10 ? 26 : n < 100 ? 32 : 38;
    const icone = L.divIcon({ className: 'nvs-groupe', html: '', iconSize: [taille, taille] });
    const m = L.marker([lat, lon], { icon: icone, keyboard: false });
    m.on('add', () => {
      const e = m.getElement();
      if (e) {
        e.textContent = String(n);
        e.style.lineHeight = taille + 'px';
      }
    });
    m.on('click', () => {
      const b = L.latLngBounds(membres.map((p) => [p.latitude, p.longitude])).pad(0.2);
      carte.fitBounds(b, { maxZoom: Math.max(carte.getZoom() + 2, ZOOM_TOUS) });
    });
    return m;
  }

  function dessiner() {
    if (!carte) return;
    if (couchePoints) couchePoints.clearLayers();
    else couchePoints = L.layerGroup().addTo(carte);
    const zoom = carte.getZoom();
    if (dessinables.length <= SEUIL_GROUPES || zoom >= ZOOM_TOUS) {
      for (const p of dessinables) marqueur(p).addTo(couchePoints);
      return;
    }
    const cases = new Map();
    for (const p of dessinables) {
      const pt = carte.project([p.latitude, p.longitude], zoom);
      const cle = Math.floor(pt.x / CASE_PX) + ':' + Math.floor(pt.y / CASE_PX);
      if (!cases.has(cle)) cases.set(cle, []);
      cases.get(cle).push(p);
    }
    for (const membres of cases.values()) {
      if (membres.length === 1) marqueur(membres[0]).addTo(couchePoints);
      else disque(membres).addTo(couchePoints);
    }
  }

  function setPoints(liste) {
    points = Array.isArray(liste) ? liste.slice() : [];
    dessinables = points.filter(positionUtile);
    const sans = points.length - dessinables.length;
    if (elements.note) {
      elements.note.hidden = sans === 0;
      elements.note.textContent = sans + ' point(s) sans position exploitable — visibles dans la liste uniquement.';
    }
    const ids = new Set(dessinables.map((p) => p.id));
    const avant = selection.length;
    selection = selection.filter((id) => ids.has(id));
    if (selection.length !== avant) signaler();
    const empreinte = dessinables.map((p) => p.id + '@' + p.latitude + ',' + p.longitude).join('|');
    if (carte && empreinte !== empreinteVue) {
      empreinteVue = empreinte;
      if (dessinables.length) {
        carte.fitBounds(L.latLngBounds(dessinables.map((p) => [p.latitude, p.longitude])).pad(0.15), { maxZoom: 16, animate: false });
      } else {
        carte.setView([VUE_DEFAUT.lat, VUE_DEFAUT.lon], VUE_DEFAUT.zoom, { animate: false });
      }
    }
    dessiner();
  }

  /* ------------------------------------------------------- selection */

  function toggleSelection(id) {
    const i = selection.indexOf(id);
    if (i >= 0) selection.splice(i, 1);
    else selection.push(id);
    dessiner();
    signaler();
  }

  function clearSelection() {
    if (selection.length === 0) return;
    selection = [];
    dessiner();
    signaler();
  }

  function setSelectionColors(couleurs) {
    couleursSel = couleurs instanceof Map ? new Map(couleurs) : new Map(Object.entries(couleurs || {}));
    dessiner();
  }

  function getSelection() { return selection.slice(); }

  /* ----------------------------------------------------------- menus */

  function fermerMenu() {
    if (menu) menu.remove();
    menu = null;
  }

  function ouvrirMenu(entrees, position, entete) {
    fermerMenu();
    menu = div('carte-menu');
    menu.setAttribute('role', 'menu');
    if (entete) menu.appendChild(div('carte-menu-titre', entete));
    const boutons = [];
    for (const e of entrees) {
      if (e.info) {
        menu.appendChild(div('carte-menu-info', e.info));
        continue;
      }
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'carte-menu-item';
      b.setAttribute('role', 'menuitem');
      b.textContent = e.texte;
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        fermerMenu();
        e.action();
      });
      boutons.push(b);
      menu.appendChild(b);
    }
    menu.addEventListener('keydown', (ev) => {
      const i = boutons.indexOf(document.activeElement);
      if (ev.key === 'ArrowDown') { ev.preventDefault(); boutons[(i + 1) % boutons.length].focus(); }
      else if (ev.key === 'ArrowUp') { ev.preventDefault(); boutons[(i - 1 + boutons.length) % boutons.length].focus(); }
    });
    for (const t of ['mousedown', 'dblclick', 'wheel', 'contextmenu', 'click']) menu.addEventListener(t, (ev) => ev.stopPropagation());
    conteneur.appendChild(menu);
    const w = conteneur.clientWidth, hgt = conteneur.clientHeight;
    const x = Math.min(position.x, Math.max(0, w - menu.offsetWidth - 4));
    const y = Math.min(position.y, Math.max(0, hgt - menu.offsetHeight - 4));
    menu.style.left = x + 'px';
    menu.style.top = y + 'px';
    if (boutons.length) boutons[0].focus({ preventScroll: true });
  }

  function menuPoint(p, position) {
    const choisi = selection.includes(p.id);
    ouvrirMenu([
      { texte: 'Détails', action: () => appel('onOpenDetail', p.id) },
      { texte: 'Récupérer les données', action: () => appel('onFetchData', p.id) },
      { texte: 'Modifier ce point', action: () => appel('onEditPoint', p.id) },
      { texte: choisi ? 'Retirer de la sélection' : 'Ajouter à la sélection', action: () => toggleSelection(p.id) },
    ], position, p.name);
  }

  function menuCarte(latlng, position) {
    ouvrirMenu([
      { texte: 'Créer un point ici', action: () => appel('onCreateHere', latlng.lat, latlng.lng) },
      { texte: 'Télécharger cette zone pour usage hors-ligne', action: telechargerZone },
      { info: latlng.lat.toFixed(5) + ', ' + latlng.lng.toFixed(5) },
    ], position);
  }

  /* -------------------------------------------------------- add mode */

  function setAddMode(actif) {
    modeAjout = !!actif;
    if (elements.bandeauAjout) elements.bandeauAjout.hidden = !modeAjout;
    if (conteneur) conteneur.classList.toggle('mode-ajout', modeAjout);
  }

  /* --------------------------------------------------- area download */

  function progres(texte, duree, echec) {
    const p = elements.progres;
    if (!p) return;
    clearTimeout(minuterieProgres);
    p.textContent = texte;
    p.classList.toggle('is-error', !!echec);
    p.hidden = false;
    if (duree) minuterieProgres = setTimeout(() => { p.hidden = true; }, duree);
  }

  async function telechargerZone() {
    if (!carte) return;
    const b = carte.getBounds();
    const z = Math.round(carte.getZoom());
    progres('Préparation du téléchargement…');
    let desabonner = null;
    try {
      const ev = window.__NVS__ && window.__NVS__.event;
      if (ev && typeof ev.listen === 'function') {
        desabonner = await ev.listen('tile-download-progress', (e) => {
          const pl = (e && e.payload) || {};
          progres('Téléchargement de la zone : ' + pl.downloaded + ' / ' + pl.total + ' tuile(s)');
        });
      }
      const r = await appeler('download_tile_area', {
        source: COUCHES[coucheActive].source,
        min_zoom: Math.max(0, z - 2),
        max_zoom: z + 2,
        north: b.getNorth(), south: b.getSouth(), east: b.getEast(), west: b.getWest(),
      });
      if (r.failed > 0) {
        const total = r.total || r.downloaded + r.already_cached + r.failed;
        progres('Échec du téléchargement de la zone : ' + (r.failed === 1 ? '1 tuile sur ' + total + ' n\'a pas pu être téléchargée. '
          : r.failed + ' tuiles sur ' + total + ' n\'ont pas pu être téléchargées. ') +
          'La zone n\'est pas entièrement disponible hors-ligne.', 9000, true);
      } else {
        progres('Zone disponible hors-ligne : ' + r.downloaded + ' tuile(s) téléchargée(s), ' + r.already_cached + ' déjà en cache.', 4000);
      }
    } catch (e) {
      progres('Échec du téléchargement de la zone : ' + String(e), 9000, true);
    } finally {
      if (typeof desabonner === 'function') desabonner();
    }
  }

  /* ------------------------------------------------------- life cycle */

  function habillage() {
    const calque = div('carte-calque');
    elements.note = div('carte-note');
    elements.note.hidden = true;
    elements.bandeauAjout = div('carte-bandeau', 'Mode ajout : touchez la carte à l\'endroit du point.');
    elements.bandeauAjout.hidden = true;
    elements.bandeauTop25 = div('carte-bandeau carte-bandeau-alerte',
      'Fond TOP25 indisponible — la clé d\'accès IGN a peut-être expiré. Passez à la photo aérienne pour continuer.');
    elements.bandeauTop25.hidden = true;
    elements.progres = div('carte-progres');
    elements.progres.setAttribute('role', 'status');
    elements.progres.hidden = true;
    elements.attribution = div('carte-attribution');
    elements.boutonCouche = document.createElement('button');
    elements.boutonCouche.type = 'button';
    elements.boutonCouche.className = 'carte-couche';
    elements.boutonCouche.addEventListener('click', (e) => {
      e.stopPropagation();
      montrerCouche(coucheActive === 'photo' ? 'scan25' : 'photo');
    });
    for (const e of [elements.boutonCouche]) {
      for (const t of ['mousedown', 'dblclick', 'click']) e.addEventListener(t, (ev) => ev.stopPropagation());
    }
    calque.append(elements.bandeauAjout, elements.bandeauTop25, elements.note, elements.progres);
    elements.calque = calque;
    conteneur.append(calque, elements.attribution, elements.boutonCouche);
  }

  function appuiLong() {
    let minuterie = null;
    let depart = null;
    const annuler = () => { clearTimeout(minuterie); minuterie = null; };
    conteneur.addEventListener('touchstart', (e) => {
      if (e.touches.length !== 1) { annuler(); return; }
      const t = e.touches[0];
      depart = { x: t.clientX, y: t.clientY };
      annuler();
      minuterie = setTimeout(() => {
        minuterie = null;
        if (navigator.vibrate) navigator.vibrate(30);
        const r = conteneur.getBoundingClientRect();
        const pt = L.point(depart.x - r.left, depart.y - r.top);
        menuCarte(carte.containerPointToLatLng(pt), pt);
      }, 500);
    }, { passive: true });
    conteneur.addEventListener('touchmove', (e) => {
      if (!minuterie || !depart) return;
      const t = e.touches[0];
      if (Math.hypot(t.clientX - depart.x, t.clientY - depart.y) > 12) annuler();
    }, { passive: true });
    conteneur.addEventListener('touchend', annuler);
    conteneur.addEventListener('touchcancel', annuler);
  }

  function ensure(containerId, handlers) {
    rappels = handlers || {};
    if (carte || typeof L === 'undefined') return;
    conteneur = typeof containerId === 'string' ? document.getElementById(containerId) : containerId;
    if (!conteneur) return;
    carte = L.map(conteneur, { zoomControl: false, attributionControl: false, maxZoom: 21 })
      .setView([VUE_DEFAUT.lat, VUE_DEFAUT.lon], VUE_DEFAUT.zoom);
    L.control.zoom({ zoomInTitle: 'Zoom avant', zoomOutTitle: 'Zoom arrière' }).addTo(carte);
    L.control.scale({ imperial: false, position: 'bottomleft' }).addTo(carte);
    habillage();
    montrerCouche('photo');
    carte.on('contextmenu', (e) => menuCarte(e.latlng, e.containerPoint));
    carte.on('click', (e) => {
      if (menu) { fermerMenu(); return; }
      if (modeAjout) {
        setAddMode(false);
        appel('onCreateHere', e.latlng.lat, e.latlng.lng);
      }
    });
    carte.on('movestart', fermerMenu);
    carte.on('zoomend', () => { if (dessinables.length > SEUIL_GROUPES) dessiner(); });
    appuiLong();
    dessiner();
  }

  function focus(id, liste) {
    const p = (liste || points).find((x) => x.id === id);
    if (carte && p && positionUtile(p)) carte.panTo([p.latitude, p.longitude]);
  }

  function refresh() { if (carte) carte.invalidateSize(); }

  function destroy() {
    fermerMenu();
    clearTimeout(minuterieProgres);
    for (const cle of ['calque', 'attribution', 'boutonCouche']) if (elements[cle]) elements[cle].remove();
    if (carte) carte.remove();
    carte = null;
    coucheTuiles = null;
    couchePoints = null;
    points = [];
    dessinables = [];
    empreinteVue = null;
    selection = [];
    couleursSel = new Map();
    modeAjout = false;
    elements = {};
  }

  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !carte) return;
    if (menu) { fermerMenu(); e.stopPropagation(); return; }
    if (modeAjout) setAddMode(false);
  });

  try {
    const v = JSON.parse(localStorage.getItem(CLE_COULEURS));
    if (v && typeof v === 'object') {
      filtres = { luminosite: borne(v.luminosite), saturation: borne(v.saturation), nettete: borne(v.nettete) };
    }
  } catch (e) { /* defaults */ }

  return {
    ensure, setPoints, getSelection, toggleSelection, clearSelection, setSelectionColors, focus, refresh, destroy,
    setAddMode, setTileFilters, getTileFilters,
    get carte() { return carte; },
  };
})();
