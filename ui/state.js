// Shared page state and navigation flags.
'use strict';

const state = {
  categories: [],
  project: null,
  points: [],
  infoclimat: null,
  romma: null,
  detailPointId: null,
  selectedIds: [],
  exportSelection: new Set(),
  userName: null,
  agent: null,
  sshRelay: null,
  cloud: null,
  agentBusy: false,
};

let cloudAutoSyncFaite = false;
const navState = { projetQuitte: null };
const homeTimers = { auto: null };
let dernierScript = null;
let cloudDemarrageEnCours = false;
const CLE_GUIDE = 'nvs_quickstart_seen';
