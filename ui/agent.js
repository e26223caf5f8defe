// AI agent block of the workspace.
'use strict';

function agentDisponible() {
  return !(state.agent && state.agent.key && state.agent.key.configured === false);
}

let agentSequence = 0;
// True while the running request is the automatic comparison, which a question supersedes.
let agentAutomatique = false;

function resetAgentBlock() {
  clearTimeout(minuterieAnalyse);
  minuterieAnalyse = null;
  derniereAnalyse = '';
  agentSequence++;
  state.agentBusy = false;
  agentAutomatique = false;
  el('agent-output').classList.remove('is-busy');
  NvsTypewriter.cancel(el('agent-text'));
  const texte = el('agent-text');
  clear(texte);
  texte.hidden = true;
  hideError(el('agent-error'));
  el('agent-meta').hidden = true;
  const a = state.agent;
  let placeholder = 'Sélectionnez des points sur la carte, ou posez une question.';
  if (!agentDisponible()) {
    placeholder = a.key.problem || ('Aucune clé Groq : posez-la dans ' + a.key_file + ' pour activer l\'agent.');
  }
  el('agent-placeholder').textContent = placeholder;
  el('agent-placeholder').hidden = false;
  renderAgentActions();
}

// The agent settings changed (a key saved): an idle panel takes the new availability at once.
function agentSettingsChanged() {
  if (state.agentBusy) return;
  const repos = el('agent-text').hidden && el('agent-error').hidden;
  if (repos) resetAgentBlock();
  else renderAgentActions();
}

// Quick actions and the question form: off while unavailable; the send button also while a request
// of the user runs (a question supersedes an automatic comparison).
function renderAgentActions() {
  el('agent-question').disabled = !agentDisponible();
  el('btn-agent-send').disabled = !agentDisponible() || (state.agentBusy && !agentAutomatique);
  const zone = el('agent-actions');
  clear(zone);
  const n = state.selectedIds.length;
  const badge = el('agent-badge');
  badge.hidden = n === 0;
  badge.textContent = n === 1 ? '1 point' : n + ' points';
  const actions = n >= 2
    ? [['Comparer les points sélectionnés', 'compare'], ['Biais possibles', 'biases'], ['Résumer l\'état du projet', 'project']]
    : n === 1
      ? [['Analyser cette série', 'analyze'], ['Biais possibles', 'biases'], ['Résumer l\'état du projet', 'project']]
      : [['Résumer l\'état du projet', 'project']];
  for (const [label, kind] of actions) {
    zone.appendChild(h('button', {
      type: 'button', class: 'btn btn-small', 'data-kind': kind, text: label,
      disabled: !agentDisponible() || state.agentBusy,
      onclick: () => envoyerAgent(kind, null),
    }));
  }
}

let minuterieAnalyse = null;
let derniereAnalyse = '';

function planifierAnalyseAuto() {
  clearTimeout(minuterieAnalyse);
  minuterieAnalyse = null;
  if (state.selectedIds.length < 2) {
    derniereAnalyse = '';
    return;
  }
  if (!agentDisponible()) return;
  const cle = state.selectedIds.slice().sort().join('|');
  if (cle === derniereAnalyse) return;
  minuterieAnalyse = setTimeout(() => {
    derniereAnalyse = cle;
    envoyerAgent('compare', null, true);
  }, 900);
}

// The question typed in the panel: sent at once, superseding a pending or running automatic
// comparison; refused with a word, and kept in the field, while a request of the user runs.
function poserQuestionAgent() {
  const champ = el('agent-question');
  const q = champ.value.trim();
  if (!q || !agentDisponible()) return;
  if (state.agentBusy && !agentAutomatique) {
    toast('L\'agent répond encore à la demande précédente : votre question reste dans le champ, envoyez-la une fois la réponse affichée.', true);
    return;
  }
  champ.value = '';
  clearTimeout(minuterieAnalyse);
  minuterieAnalyse = null;
  envoyerAgent('question', q);
}

async function envoyerAgent(kind, question, automatique = false) {
  if (!state.project) return;
  const seq = ++agentSequence;
  state.agentBusy = true;
  agentAutomatique = automatique;
  NvsTypewriter.cancel(el('agent-text'));
  el('agent-output').classList.add('is-busy');
  hideError(el('agent-error'));
  el('agent-meta').hidden = true;
  el('agent-placeholder').textContent = kind === 'question' ? 'Question envoyée…' : 'Analyse en cours…';
  el('agent-placeholder').hidden = false;
  renderAgentActions();
  try {
    const rep = await invoke('agent_analyze', { payload: { project_id: state.project.id, point_ids: state.selectedIds.slice(), kind, question } });
    if (seq !== agentSequence) return;
    state.agentBusy = false;
    agentAutomatique = false;
    el('agent-output').classList.remove('is-busy');
    el('agent-placeholder').hidden = true;
    const texte = el('agent-text');
    texte.hidden = false;
    NvsTypewriter.typeRich(texte, NvsMarkdown.toDom(rep.text || rep.answer || ''), { speed: 9 });
    const meta = el('agent-meta');
    meta.textContent = rep.usage && rep.usage.total_tokens != null ? rep.model + ' · ' + rep.usage.total_tokens + ' tokens' : String(rep.model || '');
    meta.hidden = false;
  } catch (e) {
    if (seq !== agentSequence) return;
    state.agentBusy = false;
    agentAutomatique = false;
    el('agent-output').classList.remove('is-busy');
    el('agent-placeholder').hidden = true;
    el('agent-text').hidden = true;
    showError(el('agent-error'), String(e));
  }
  renderAgentActions();
}
