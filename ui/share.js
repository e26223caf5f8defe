// Sharing by code: the issued shares in the settings, the share dialog and the receive dialog.
'use strict';

const partage = { apercuCode: null };

const STATUTS_PARTAGE = {
  expired: () => 'expiré',
  revoked: () => 'révoqué',
};

/* ------------------------------------------------------------ issued shares */

// The share button waits for an open project.
function renderShareBlock() {
  const sansProjet = !state.project;
  el('btn-share-settings').disabled = sansProjet;
  el('share-settings-hint').hidden = !sansProjet;
}

async function loadIssuedShares() {
  renderShareBlock();
  try {
    renderIssuedShares(await invoke('share_list_issued'));
  } catch (e) {
    console.warn('Partages émis indisponibles :', e);
  }
}

function statutPartage(s) {
  if (s.status === 'active') return 'jusqu\'au ' + fmtLocal(s.expires_at);
  return (STATUTS_PARTAGE[s.status] || (() => s.status))();
}

function renderIssuedShares(liste) {
  const zone = el('issued-shares');
  clear(zone);
  el('issued-shares-empty').hidden = liste.length > 0;
  for (const s of liste) {
    let contenu = fmtPointCount(s.point_count);
    if (s.series_count) contenu += ', ' + s.series_count + ' série(s)';
    const ligne = h('li', { class: 'issued-share' + (s.status === 'active' ? '' : ' issued-share-faded'), 'data-code': s.code },
      h('strong', { class: 'share-code-inline', text: s.display_code }),
      ' ' + (s.project_name === null ? 'projet supprimé' : s.project_name) + ' · ' + contenu + ' · ' + statutPartage(s));
    if (s.status === 'active') ligne.appendChild(boutonRevoquer(s));
    zone.appendChild(ligne);
  }
}

function boutonRevoquer(s) {
  const btn = h('button', { type: 'button', class: 'btn btn-small btn-revoke', text: 'Révoquer' });
  let minuteur = null;
  btn.addEventListener('click', async () => {
    if (!btn.dataset.confirmer) {
      btn.dataset.confirmer = '1';
      btn.textContent = 'Confirmer la révocation';
      minuteur = setTimeout(() => {
        delete btn.dataset.confirmer;
        if (btn.isConnected && !btn.disabled) btn.textContent = 'Révoquer';
      }, 5000);
      return;
    }
    clearTimeout(minuteur);
    delete btn.dataset.confirmer;
    btn.disabled = true;
    try {
      renderIssuedShares(await invoke('share_revoke', { code: s.code }));
      toast('Partage ' + s.display_code + ' révoqué : le code n\'ouvre plus rien.');
    } catch (e) {
      btn.disabled = false;
      btn.textContent = 'Révoquer';
      toast(String(e), true);
    }
  });
  return btn;
}

/* ------------------------------------------------------------ share dialog */

function contenuSeries() {
  const choix = document.querySelector('input[name="share-content"]:checked');
  return !!choix && choix.value === 'series';
}

function majPeriodePartage() {
  el('share-period-block').hidden = !contenuSeries();
}

// The maker's host name, from the server origin answered with the update settings.
async function hotePartage() {
  try {
    if (!majState.reglages || !majState.reglages.server_origin) await loadUpdateSettings();
    return new URL(majState.reglages.server_origin).host;
  } catch (e) {
    return null;
  }
}

async function openShareDialog() {
  if (!state.project) return;
  const hote = await hotePartage();
  hideError(el('share-error'));
  el('share-step-choice').hidden = false;
  el('share-step-done').hidden = true;
  el('share-explain').textContent = 'Les points choisis sont déposés sur le serveur de partage de ' + (hote || 'Nivaloe') +
    '. Vous obtenez un code de six caractères : toute personne qui le connaît peut importer ces points jusqu\'à l\'expiration du partage, ou jusqu\'à ce que vous le révoquiez.';
  const liste = el('share-points');
  clear(liste);
  const selection = new Set(state.selectedIds || []);
  const tous = selection.size === 0;
  for (const p of state.points) {
    const meta = p.category + (p.size ? ' ' + p.size : '') + ' · ' + (p.series_count || 0) + ' série(s)';
    liste.appendChild(h('li', { class: 'share-point' },
      h('label', null,
        h('input', { type: 'checkbox', value: p.id, checked: tous || selection.has(p.id) }),
        ' ' + p.name),
      h('span', { class: 'share-point-meta', text: meta })));
  }
  el('share-no-points').hidden = state.points.length > 0;
  majPeriodePartage();
  el('dlg-share').showModal();
}

function cocherTout(coche) {
  for (const c of el('share-points').querySelectorAll('input[type="checkbox"]')) c.checked = coche;
}

async function createShare() {
  const erreur = el('share-error');
  hideError(erreur);
  const ids = [...el('share-points').querySelectorAll('input[type="checkbox"]:checked')].map((c) => c.value);
  if (!ids.length) {
    showError(erreur, 'Cochez au moins un point.');
    return;
  }
  const btn = el('btn-share-create');
  btn.disabled = true;
  btn.textContent = 'Envoi en cours…';
  try {
    const series = contenuSeries();
    const periode = document.querySelector('input[name="share-period"]:checked');
    const duree = document.querySelector('input[name="share-ttl"]:checked');
    const res = await invoke('share_create', {
      request: {
        project_id: state.project.id,
        point_ids: ids,
        include_series: series,
        ttl_days: Number(duree ? duree.value : 90),
        period_days: series && periode && periode.value ? Number(periode.value) : null,
      },
    });
    el('share-code').textContent = res.display_code;
    const details = el('share-details');
    clear(details);
    const ajouter = (titre, valeur) => { details.appendChild(h('dt', { text: titre })); details.appendChild(h('dd', { text: valeur })); };
    ajouter('Points', String(res.point_count));
    if (res.mode === 'points_series') ajouter('Séries', res.series_count + ' (' + fmtNumber(res.measurement_count) + ' mesures)');
    ajouter('Valable jusqu\'au', fmtLocal(res.expires_at));
    el('share-step-choice').hidden = true;
    el('share-step-done').hidden = false;
    loadIssuedShares();
  } catch (e) {
    showError(erreur, String(e));
  } finally {
    btn.disabled = false;
    btn.textContent = 'Créer le code';
  }
}

async function copyShareCode() {
  const code = el('share-code').textContent;
  try {
    await navigator.clipboard.writeText(code);
    toast('Code ' + code + ' copié.');
  } catch (e) {
    const range = document.createRange();
    range.selectNodeContents(el('share-code'));
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    toast('Copie automatique impossible : le code est sélectionné, faites Ctrl+C.');
  }
}

/* ---------------------------------------------------------- receive dialog */

function oublierApercu() {
  partage.apercuCode = null;
  el('receive-preview').hidden = true;
  el('btn-receive-import').disabled = true;
}

function projetOuvertVisible() {
  return !!state.project && !el('view-project').hidden;
}

function openReceiveDialog() {
  oublierApercu();
  hideError(el('receive-error'));
  el('receive-code').value = '';
  const ouvert = projetOuvertVisible();
  el('receive-target-open-label').hidden = !ouvert;
  if (ouvert) el('receive-target-open').textContent = 'Dans le projet ouvert, « ' + state.project.name + ' »';
  document.querySelector('input[name="receive-target"][value="new"]').checked = true;
  el('dlg-receive').showModal();
  el('receive-code').focus();
}

async function previewShare() {
  const erreur = el('receive-error');
  hideError(erreur);
  oublierApercu();
  const code = el('receive-code').value.trim();
  if (!code) {
    showError(erreur, 'Saisissez le code reçu.');
    return;
  }
  const btn = el('btn-receive-preview');
  btn.disabled = true;
  try {
    const p = await invoke('share_preview', { code });
    const contenu = p.mode === 'points_series'
      ? fmtPointCount(p.point_count) + ' et ' + p.series_count + ' série(s) de mesures'
      : fmtPointCount(p.point_count);
    const details = el('receive-details');
    clear(details);
    for (const [titre, valeur] of [['Code', p.display_code], ['Projet d\'origine', p.source_project || 'non précisé'],
      ['Contenu', contenu], ['Partagé le', fmtLocal(p.created_at)], ['Expire le', fmtLocal(p.expires_at)]]) {
      details.appendChild(h('dt', { text: titre }));
      details.appendChild(h('dd', { text: valeur }));
    }
    partage.apercuCode = p.code;
    el('receive-preview').hidden = false;
    el('btn-receive-import').disabled = false;
  } catch (e) {
    showError(erreur, String(e));
  } finally {
    btn.disabled = false;
  }
}

async function importShare() {
  if (!partage.apercuCode) return;
  const erreur = el('receive-error');
  hideError(erreur);
  const choix = document.querySelector('input[name="receive-target"]:checked');
  const dansOuvert = projetOuvertVisible() && choix && choix.value === 'open';
  const target = dansOuvert ? { kind: 'existing', project_id: state.project.id } : { kind: 'new_project' };
  const btn = el('btn-receive-import');
  btn.disabled = true;
  btn.textContent = 'Import en cours…';
  try {
    const r = await invoke('share_import', { code: partage.apercuCode, target });
    el('dlg-receive').close();
    const detail = r.series_created
      ? fmtPointCount(r.points_created) + ', ' + r.series_created + ' série(s), ' + fmtNumber(r.measurements_written) + ' mesures'
      : fmtPointCount(r.points_created);
    toast('Partage importé dans « ' + r.project_name + ' » : ' + detail + '.');
    if (dansOuvert) {
      await loadPoints();
    } else {
      await loadProjects();
      await openProject(r.project_id);
      renderShareBlock();
    }
  } catch (e) {
    showError(erreur, String(e));
  } finally {
    btn.disabled = !partage.apercuCode;
    btn.textContent = 'Importer';
  }
}

function wireShare() {
  el('btn-share-settings').addEventListener('click', openShareDialog);
  el('btn-receive-settings').addEventListener('click', openReceiveDialog);
  el('share-tick-all').addEventListener('click', () => cocherTout(true));
  el('share-untick-all').addEventListener('click', () => cocherTout(false));
  for (const r of document.querySelectorAll('input[name="share-content"]')) r.addEventListener('change', majPeriodePartage);
  el('btn-share-create').addEventListener('click', createShare);
  el('btn-share-copy').addEventListener('click', copyShareCode);
  el('btn-receive-preview').addEventListener('click', previewShare);
  el('receive-code').addEventListener('input', oublierApercu);
  el('receive-code').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      previewShare();
    }
  });
  el('btn-receive-import').addEventListener('click', importShare);
}
