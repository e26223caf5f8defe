// Test-only stand-in for the shell's global API object, answering the page's
// first-run and home commands with plausible replies. Scenario from the query:
// ?scenario=first-run (no first name), empty (name, no project), projects (default).
// ?open=settings opens the settings window once the page has booted.
(function () {
  'use strict';
  const q = new URLSearchParams(location.search);
  const scenario = q.get('scenario') || 'projects';
  const journal = [];
  window.__nvsStubJournal = journal;

  const key = (configured, hint, length, source) => ({
    configured, hint: configured ? hint : null, length: configured ? length : 0,
    source_path: source || null, problem: configured ? null : null,
  });
  const etat = {
    userName: scenario === 'first-run' ? null : 'Camille',
    groq: key(true, 'gsk_…9f2A', 56, 'C:\\Users\\camille\\AppData\\Roaming\\fr.tarnoval.nivaloe\\Clee.API\\API.Groq.env'),
    projets: scenario === 'projects' ? [
      { id: 'p1', name: 'Combe de Darbounouse', created_at: '2026-10-02T08:12:00Z', last_opened_at: '2026-12-16T17:40:00Z', point_count: 14, is_demo: false },
      { id: 'p2', name: 'Vallon de la Fauge', created_at: '2026-09-11T10:00:00Z', last_opened_at: '2026-12-09T09:05:00Z', point_count: 6, is_demo: false },
      { id: 'p3', name: 'Exemple — projet de démonstration', created_at: '2026-08-20T14:00:00Z', last_opened_at: '2026-11-28T15:22:00Z', point_count: 3, is_demo: true },
      { id: 'p4', name: 'Hauts plateaux — Pas de l\'Aiguille', created_at: '2026-06-01T07:00:00Z', last_opened_at: '2026-10-14T06:48:00Z', point_count: 1153, is_demo: false },
    ] : [],
  };
  if (scenario === 'first-run') etat.groq = key(false);

  const infoclimat = () => ({
    key: key(false), key_file: 'C:\\Users\\camille\\AppData\\Roaming\\fr.tarnoval.nivaloe\\Clee.API\\API.Infoclimat.env',
    key_signup_url: 'https://www.infoclimat.fr/opendata/', attribution: 'Infoclimat — données ouvertes (licence ODbL)',
    refresh_min_minutes: 60, max_days_per_request: 7,
  });
  const agent = () => ({
    model: 'llama-3.3-70b-versatile', key: etat.groq,
    key_file: 'C:\\Users\\camille\\AppData\\Roaming\\fr.tarnoval.nivaloe\\Clee.API\\API.Groq.env',
    key_signup_url: 'https://console.groq.com/keys', tokens_per_minute: 12000, user_name: etat.userName,
  });

  const commandes = {
    confirmer_demarrage_maj: () => null,
    category_options: () => [
      { value: 'Cat1', label: 'Petit creux', allowed_sizes: ['Gr', 'Pt'], requires_size: true },
      { value: 'Cat2', label: 'Doline', allowed_sizes: ['Gr', 'Pt'], requires_size: true },
      { value: 'Col', label: 'Col', allowed_sizes: [], requires_size: false },
    ],
    infoclimat_settings: infoclimat,
    agent_settings: agent,
    get_ssh_relay_status: () => ({ enabled: false, host: null, port: 22, user: null, auth_type: 'key', key_path: null, has_passphrase: false, has_password: false, trusted_host_key: null }),
    romma_settings: () => ({ key: key(false), key_file: 'C:\\…\\Clee.API\\API.Romma.env', key_signup_url: 'https://www.romma.fr/', auto_refresh: false, interval_minutes: 10 }),
    tiles_cache_info: () => ({ total_bytes: 38273024, sources: [{ source: 'photo', tiles: 1422, bytes: 30408704 }, { source: 'scan25', tiles: 388, bytes: 7864320 }] }),
    update_settings: () => ({ mode: 'notify', channel: 'stable', current_version: '0.6.2-beta.1', current_is_prerelease: true, skipped_version: null, last_check_at: null }),
    share_list_issued: () => [],
    cloud_status: () => ({ logged_in: false, account: null, last_sync_at: null, auto_sync: true }),
    get_user_name: () => etat.userName,
    set_user_name: (a) => {
      const n = String(a.name || '').trim();
      if (!n) throw 'Indiquez un prénom : il sert à vous adresser la parole sur l\'écran d\'accueil et dans les analyses.';
      etat.userName = n;
      return n;
    },
    set_groq_key: (a) => { etat.groq = key(true, 'gsk_…' + String(a.key).slice(-4), String(a.key).length); return agent(); },
    list_projects: () => etat.projets,
    create_project: (a) => {
      const n = String(a.name || '').trim();
      if (!n) throw 'Le nom du projet ne peut pas être vide';
      const p = { id: 'n' + (etat.projets.length + 1), name: n, created_at: new Date().toISOString(), last_opened_at: new Date().toISOString(), point_count: 0, is_demo: false };
      etat.projets.unshift(p);
      return p;
    },
    open_project: (a) => {
      const p = etat.projets.find((x) => x.id === a.project_id);
      if (!p) throw 'Projet introuvable : ' + a.project_id;
      return Object.assign({}, p, { previous_opened_at: p.last_opened_at });
    },
    list_points: (a) => (a.project_id === 'p1' ? [
      { id: 'pt1', project_id: 'p1', name: 'Combe nord', latitude: 44.8301, longitude: 5.4862, altitude_m: 1612, category: 'Cat2', size: 'Gr', series_count: 3 },
      { id: 'pt2', project_id: 'p1', name: 'Doline du Pas', latitude: 44.8212, longitude: 5.5011, altitude_m: 1580, category: 'Cat1', size: 'Pt', series_count: 1 },
      { id: 'pt3', project_id: 'p1', name: 'Col de Chabrinel', latitude: 44.8105, longitude: 5.4794, altitude_m: null, category: 'Col', size: null, series_count: 0 },
    ] : []),
    check_for_update: () => ({ current_version: '0.6.2-beta.1', available: null, skipped: false, checked: true }),
    consommer_apres_maj: () => null,
    get_startup_package: () => null,
    appareil_identite: () => ({ id: 'a1', nom: 'Portable terrain', couleur: 0 }),
    quota_partage: () => (q.has('quota') ? {
      plafond: 4999, jour: '2026-12-17', automatiques: 3120, manuelles: 240,
      appareils: [
        { id: 'a1', nom: 'Portable terrain', couleur: 0, requetes: 910, moi: true },
        { id: 'b2', nom: 'Bureau', couleur: 2, requetes: 729, moi: false },
      ],
      total: 4999, lu_le: '2026-12-17T17:02:11Z',
    } : null),
    appareil_changer: (a) => ({ id: 'a1', nom: a.nom, couleur: a.couleur }),
    get_infoclimat_quota: () => ({ date: '2026-12-17', requests_today: 3, max_daily_requests: 1000, last_request_utc: null, timezone_offset: 3600 }),
  };

  window.__NVS__ = {
    core: {
      invoke(name, args) {
        journal.push({ kind: 'invoke', name });
        const f = commandes[name];
        if (!f) return Promise.reject('Command ' + name + ' not found');
        try {
          return Promise.resolve(f(args || {}));
        } catch (e) {
          return Promise.reject(e);
        }
      },
    },
    event: {
      listen(name) {
        journal.push({ kind: 'listen', name });
        return Promise.resolve(() => {});
      },
    },
    webview: { getCurrentWebview: () => ({ onDragDropEvent: () => Promise.resolve(() => {}) }) },
    window: { getCurrentWindow: () => ({ label: 'main', setFocus() {}, unminimize() {}, show() {} }) },
    dialog: {
      message: () => Promise.resolve(),
      ask: () => Promise.resolve(true),
      confirm: () => Promise.resolve(true),
      open: () => Promise.resolve(null),
      save: () => Promise.resolve(null),
    },
  };

  if (q.has('journal')) {
    document.addEventListener('DOMContentLoaded', () => setTimeout(() => {
      document.body.setAttribute('data-journal', journal.map((j) => j.kind + ':' + j.name).join(' '));
    }, 1000));
  }
  if (q.get('open') === 'name') {
    document.addEventListener('DOMContentLoaded', () => setTimeout(() => {
      document.getElementById('btn-onboarding-key-skip').click();
      document.getElementById('form-onboarding').requestSubmit();
    }, 300));
  }
  if (q.get('open') === 'project') {
    document.addEventListener('DOMContentLoaded', () => setTimeout(() => {
      const row = document.querySelector('#projects-body tr');
      if (row) row.click();
    }, 300));
  }
  if (q.get('open') === 'settings') {
    document.addEventListener('DOMContentLoaded', () => setTimeout(() => {
      document.getElementById('btn-settings').click();
      const s = q.get('search');
      if (s) {
        const f = document.getElementById('settings-search');
        f.value = s;
        f.dispatchEvent(new Event('input'));
      }
      if (q.has('scroll')) {
        for (const g of document.querySelectorAll('#dlg-settings details')) g.open = true;
        setTimeout(() => { document.getElementById('settings-form').scrollTop = Number(q.get('scroll')); }, 200);
      }
    }, 300));
  }
})();
