// First-run screens, quick-start guide and the welcome screen.
'use strict';

/* --------------------------------------------------- first-run screens */

async function loadUserName() {
  const nom = await invoke('get_user_name');
  state.userName = typeof nom === 'string' && nom.trim() !== '' ? nom : null;
  return state.userName;
}

function showOnboardingKey() {
  el('view-onboarding-key').hidden = false;
  el('view-onboarding').hidden = true;
  el('view-projects').hidden = true;
  el('btn-settings').disabled = true;
  el('onboarding-key-input').focus();
}

function showOnboarding() {
  el('view-onboarding-key').hidden = true;
  el('view-onboarding').hidden = false;
  el('view-projects').hidden = true;
  el('btn-settings').disabled = true;
  el('onboarding-name').focus();
}

async function submitOnboardingKey(event) {
  event.preventDefault();
  const err = el('onboarding-key-error');
  hideError(err);
  const cle = el('onboarding-key-input').value.trim();
  const champRomma = el('onboarding-romma-key-input');
  const romma = champRomma ? champRomma.value.trim() : '';
  if (!cle && !romma) {
    showOnboarding();
    return;
  }
  try {
    if (cle) await saveGroqKey(cle);
    if (romma) await saveRommaKey(romma);
    toast(cle && romma
      ? 'Clés enregistrées. L\'agent IA et ROMMA en direct sont disponibles.'
      : cle ? 'Clé enregistrée. L\'agent IA est disponible.' : 'Clé ROMMA enregistrée.');
    showOnboarding();
  } catch (e) {
    showError(err, String(e));
  }
}

async function submitOnboarding(event) {
  event.preventDefault();
  const err = el('onboarding-error');
  hideError(err);
  try {
    state.userName = await invoke('set_user_name', { name: el('onboarding-name').value });
    el('view-onboarding').hidden = true;
    el('view-projects').hidden = false;
    el('btn-settings').disabled = false;
    await loadProjects();
    // A package given at this first start comes first; the guide then waits for the next start.
    if (!(await proposerPaquetDeDemarrage())) showQuickstartGuide();
  } catch (e) {
    showError(err, String(e));
  }
}

function guideVu() {
  try {
    return !!localStorage.getItem(CLE_GUIDE);
  } catch (e) {
    return false;
  }
}

function marquerGuideVu() {
  try {
    localStorage.setItem(CLE_GUIDE, 'true');
  } catch (e) {
    /* the guide may show again */
  }
}

function showQuickstartGuide(force = false) {
  if (!force && guideVu()) return;
  const dlg = el('dlg-quickstart');
  if (!dlg.open) dlg.showModal();
}

function closeQuickstartGuide() {
  const dlg = el('dlg-quickstart');
  if (dlg.open) dlg.close();
  marquerGuideVu();
}

/* ------------------------------------------------------ welcome screen */

function showHomeScreen(opened) {
  const script = NvsHomeScripts.pick(dernierScript);
  dernierScript = script.text;
  const phrase = NvsHomeScripts.sentence(script, opened.point_count, {
    name: state.userName || 'Bonjour',
    project_name: opened.name,
    point_count: fmtPointCount(opened.point_count),
    last_opened: fmtRelative(opened.previous_opened_at),
  });
  el('view-projects').hidden = true;
  el('view-project').hidden = true;
  el('view-home').hidden = false;
  el('home-actions').hidden = true;
  annulerRemplissage();
  const cible = el('home-script');
  const ctrl = NvsTypewriter.type(cible, phrase, { speed: 26 });
  cible.addEventListener('click', () => ctrl.skip(), { once: true });
  ctrl.promise.then(() => {
    if (el('view-home').hidden) return;
    el('home-actions').hidden = false;
    demarrerRemplissage(script.defaultAction);
  });
}

function demarrerRemplissage(action) {
  const btn = document.querySelector('#home-actions .home-btn[data-action="' + action + '"]');
  if (!btn) return;
  annulerRemplissage();
  btn.style.setProperty('--fill-duration', NvsHomeScripts.AUTO_DELAY_MS + 'ms');
  void btn.offsetWidth;
  btn.classList.add('is-filling');
  homeTimers.auto = setTimeout(() => {
    homeTimers.auto = null;
    if (!el('view-home').hidden) quitterAccueil(action);
  }, NvsHomeScripts.AUTO_DELAY_MS);
}

function annulerRemplissage() {
  clearTimeout(homeTimers.auto);
  homeTimers.auto = null;
  for (const b of document.querySelectorAll('#home-actions .home-btn')) b.classList.remove('is-filling');
}

async function quitterAccueil(action) {
  annulerRemplissage();
  NvsTypewriter.cancel(el('home-script'));
  el('view-home').hidden = true;
  await enterWorkspace();
  if (action === 'import') {
    if (state.points.length === 0) {
      toast('Ajoutez d\'abord un point : une série est toujours rattachée à un point.', true);
      openPointDialog('create');
    } else {
      openImportDialog();
    }
  } else if (action === 'create') {
    openPointDialog('create');
  }
}
