// Settings frame: loading, rendering and saving settings and keys; clearing all data.
'use strict';

// The settings window's content, put in place before the other scripts look for its fields.
const MARQUAGE_PARAMETRES = `
<div class="dialog-form wide settings-form" id="settings-form">
  <button type="button" class="settings-close" data-close aria-label="Fermer les paramètres" title="Fermer">×</button>
  <h2 class="settings-titre">Paramètres</h2>
  <div class="settings-search" role="search">
    <input type="search" id="settings-search" placeholder="Rechercher un réglage…" aria-label="Rechercher dans les paramètres" autocomplete="off" spellcheck="false">
    <button type="button" id="settings-search-clear" class="settings-search-clear" aria-label="Effacer la recherche" hidden>×</button>
  </div>
  <p id="settings-search-empty" class="empty" role="status" hidden>Aucun réglage ne correspond à cette recherche.</p>

  <details class="settings-group" data-group="profil" data-keywords="profil, compte local, utilisateur">
    <summary class="settings-group-title">Profil</summary>
    <div class="settings-group-body">
      <fieldset class="unit" data-keywords="prénom, nom, identité, accueil">
        <legend>Vous</legend>
        <label class="field">
          <span>Prénom</span>
          <input type="text" id="setting-user-name" maxlength="60" autocomplete="given-name">
        </label>
        <p class="hint">Utilisé sur l'écran d'accueil et transmis à l'agent IA pour qu'il puisse vous adresser la parole.</p>
      </fieldset>
      <fieldset class="unit" data-keywords="appareil, quota, couleur, nom de l'appareil, relai">
        <legend>Cet appareil</legend>
        <label class="field">
          <span>Nom de l'appareil</span>
          <input type="text" id="setting-appareil-nom" maxlength="40" autocomplete="off">
        </label>
        <div id="setting-appareil-couleurs" class="appareil-couleurs" role="radiogroup" aria-label="Couleur de l'appareil"></div>
        <p class="hint">Nom et couleur de cet appareil dans le bandeau du quota Infoclimat partagé (en bas de cette fenêtre, quand le relai serveur est activé).</p>
      </fieldset>
    </div>
  </details>

  <details class="settings-group" data-group="services" data-keywords="services, connexions, api, clés, réseau">
    <summary class="settings-group-title">Services connectés</summary>
    <div class="settings-group-body">
      <fieldset class="unit" data-keywords="ia, intelligence artificielle, llm, groq, clé api, key, token, modèle, assistant, chat">
        <legend>Agent IA (Groq)</legend>
        <div id="setting-groq-key" class="key-status"></div>
        <label class="field">
          <span>Renseigner ou remplacer la clé</span>
          <input type="text" id="setting-groq-key-input" spellcheck="false" autocapitalize="off" autocomplete="off">
        </label>
        <p class="hint">Une clé gratuite se crée sur <button type="button" id="setting-groq-key-link" class="btn-link">console.groq.com/keys</button>. Laisser ce champ vide ne change rien à la clé déjà enregistrée.</p>
        <div class="unit-actions"><button type="button" id="btn-setting-groq-key" class="btn btn-small">Enregistrer la clé</button></div>
        <p id="setting-groq-model" class="hint"></p>
      </fieldset>
      <fieldset class="unit" data-keywords="infoclimat, api, clé api, key, token, rafraîchissement, intervalle, délai, minutes, stations, opendata, attribution">
        <legend>API Infoclimat</legend>
        <div id="setting-key" class="key-status"></div>
        <label class="field">
          <span>Renseigner ou remplacer la clé</span>
          <input type="text" id="setting-infoclimat-key-input" spellcheck="false" autocapitalize="off" autocomplete="off" placeholder="Coller la clé...">
        </label>
        <p class="hint">Une clé gratuite se crée sur <button type="button" id="setting-infoclimat-key-link" class="btn-link">https://www.infoclimat.fr/opendata/</button>. Laisser ce champ vide ne change rien à la clé déjà enregistrée.</p>
        <div class="unit-actions"><button type="button" id="btn-setting-infoclimat-key" class="btn btn-small">Enregistrer la clé</button></div>
        <label class="field field-inline">
          <span>Intervalle minimal entre deux rafraîchissements automatiques (minutes)</span>
          <input type="number" id="setting-refresh" class="num" min="1" max="10080" step="1" autocomplete="off">
        </label>
        <p class="hint">Délai en dessous duquel une même série n'est pas réinterrogée. Le bouton « Récupérer les dernières données » propose de forcer l'appel si vous êtes pressé. Infoclimat ne limite pas les requêtes mais demande un usage raisonnable : leur plateforme est maintenue par des bénévoles.</p>
        <p id="setting-attribution" class="hint"></p>
      </fieldset>
      <div class="unit bandeau-ip" id="infoclimat-ip-warning" data-keywords="infoclimat, adresse ip, ip publique, erreur, clé refusée, box, relai ssh">
        <strong>La clé est liée à votre adresse IP publique</strong>
        <p>Infoclimat associe chaque clé à l'adresse IP déclarée au moment de sa génération. Si votre box redémarre et que l'opérateur vous attribue une nouvelle IP, les appels échouent — alors que la clé est toujours valide. Il faut alors regénérer une clé sur https://www.infoclimat.fr/opendata/ depuis ce poste, ou activer le relai SSH ci-dessous vers votre serveur à adresse IP stable.</p>
      </div>
      <fieldset class="unit" id="fs-ssh-relay" data-keywords="ssh, relai, relais, proxy, serveur, debian, ip fixe, adresse ip, tunnel, clé privée, mot de passe, empreinte, curl">
        <legend>Relai serveur (SSH)</legend>
        <p class="hint">Fait passer les requêtes Infoclimat par votre serveur Debian distant (via <code>curl</code>) pour utiliser son IP fixe ou déclarée. Désactivé par défaut (appels directs depuis ce poste sans relai). Les appels Groq restent directs.</p>
        <label class="check"><input type="checkbox" id="setting-ssh-enabled"> Utiliser le relai SSH pour Infoclimat</label>
        <div class="form-grid">
          <label class="field"><span>Adresse du serveur (hôte ou IP)</span><input type="text" id="setting-ssh-host" autocomplete="off" spellcheck="false" placeholder="ex. 203.0.113.10 ou serveur.example.fr"></label>
          <label class="field"><span>Port SSH</span><input type="number" id="setting-ssh-port" class="num" min="1" max="65535" value="22" autocomplete="off"></label>
          <label class="field"><span>Utilisateur SSH</span><input type="text" id="setting-ssh-user" autocomplete="off" spellcheck="false" placeholder="ex. debian"></label>
        </div>
        <div class="radios">
          <label class="check"><input type="radio" name="ssh-auth-type" value="key" checked> Clé privée (recommandé)</label>
          <label class="check"><input type="radio" name="ssh-auth-type" value="password"> Mot de passe</label>
        </div>
        <div id="ssh-secret-illisible" class="banner is-danger" role="alert" hidden></div>
        <div id="ssh-auth-key-fields" class="form-grid">
          <label class="field"><span>Chemin vers le fichier de clé privée</span>
            <span class="key-line"><input type="text" id="setting-ssh-key-path" autocomplete="off" spellcheck="false" style="flex:1;min-width:0"><button type="button" class="btn" id="btn-browse-ssh-key">Parcourir…</button></span>
          </label>
          <label class="field"><span>Phrase secrète de la clé (optionnelle)</span><input type="password" id="setting-ssh-passphrase" autocomplete="off" placeholder="Laisser vide si la clé n'est pas chiffrée"></label>
        </div>
        <div id="ssh-auth-password-fields" class="form-grid" hidden>
          <label class="field"><span>Mot de passe SSH</span><input type="password" id="setting-ssh-password" autocomplete="off" placeholder="Mot de passe du compte SSH distant"></label>
        </div>
        <p class="hint">Connexion explicite : une application desktop ne peut pas « se raccrocher » automatiquement à un terminal SSH déjà ouvert en tâche de fond. Enregistrez ici les paramètres de connexion une fois pour toutes.</p>
        <div class="dialog-actions">
          <button type="button" class="btn" id="btn-test-ssh">Tester la connexion</button>
          <button type="button" class="btn btn-primary" id="btn-save-ssh">Enregistrer la configuration SSH</button>
        </div>
        <div id="ssh-test-result" class="banner" hidden></div>
        <p id="ssh-host-key-line" class="hint" hidden>Empreinte du serveur acceptée : <code id="ssh-host-key"></code> <button type="button" class="btn-link" id="btn-ssh-forget-key">Oublier</button></p>
      </fieldset>
      <fieldset class="unit" data-keywords="romma, api, clé api, key, direct, live, temps réel, station, massif alpin, rafraîchissement, source">
        <legend>ROMMA en direct</legend>
        <p class="hint">Récupère la dernière mesure des stations ROMMA autorisées pour votre clé, en un seul appel, au plus une fois toutes les 10 minutes. Une station est rangée sur le point dont l'<strong>identifiant ROMMA</strong> (champ « Station ROMMA rattachée » du point) est son numéro <code>id_station</code>, par exemple <code>133</code>. Clé privée : ne la partagez pas. Données citées « Source : ROMMA », pas de revente.</p>
        <div id="setting-romma-key" class="key-status"></div>
        <label class="field">
          <span>Renseigner ou remplacer la clé</span>
          <input type="text" id="setting-romma-key-input" spellcheck="false" autocapitalize="off" autocomplete="off" placeholder="Coller la clé...">
        </label>
        <p class="hint">La clé est fournie par <button type="button" id="setting-romma-key-link" class="btn-link">www.romma.fr</button>. Laisser ce champ vide ne change rien à la clé déjà enregistrée.</p>
        <div class="unit-actions">
          <button type="button" id="btn-setting-romma-key" class="btn btn-small">Enregistrer la clé</button>
          <button type="button" id="btn-romma-refresh" class="btn btn-small" disabled>Récupérer maintenant</button>
        </div>
        <label class="check"><input type="checkbox" id="setting-romma-auto" disabled> Rafraîchir automatiquement toutes les 10 minutes</label>
        <p class="hint">Désactivé par défaut. Tant que l'application est ouverte, un appel toutes les 10 minutes environ.</p>
        <p id="setting-romma-last" class="hint"></p>
      </fieldset>
    </div>
  </details>

  <details class="settings-group" data-group="loggers" data-keywords="loggers, enregistreurs, elitech, rc5">
    <summary class="settings-group-title">Loggers RC-5</summary>
    <div class="settings-group-body">
      <fieldset class="unit" data-keywords="elitech, rc5, rc-5, logger, enregistreur, usb, onglets, position, fermeture">
        <legend>Loggers RC-5</legend>
        <label class="check"><input type="checkbox" id="setting-elitech-close-on-exit"> Fermer les onglets des loggers à la fermeture de l'application</label>
        <p class="hint">Décoché, l'application se souvient des loggers restés ouverts et rouvre leur onglet tout seul dès qu'ils reparaissent au prochain lancement — les données affichées, elles, ne sont jamais mémorisées : le logger est relu.</p>
        <div class="radios" role="radiogroup" aria-label="Position des onglets">
          <span class="radios-titre">Position des onglets</span>
          <label class="check"><input type="radio" name="elitech-tab-position" value="droite"> Droite</label>
          <label class="check"><input type="radio" name="elitech-tab-position" value="gauche"> Gauche</label>
          <label class="check"><input type="radio" name="elitech-tab-position" value="haut"> Haut</label>
        </div>
      </fieldset>
    </div>
  </details>

  <details class="settings-group" data-group="mises-a-jour" data-keywords="mise à jour, update, version, bêta, beta, canal">
    <summary class="settings-group-title">Mises à jour</summary>
    <div class="settings-group-body">
      <fieldset class="unit" data-keywords="mise à jour, mises à jour, maj, update, updates, version, paquet, nvs, installer, bêta, beta, préversion, canal, site de nivaloe">
        <legend>Mises à jour</legend>
        <p id="setting-update-info" class="hint"></p>
        <label class="check"><input type="radio" name="update-mode" value="notify"> Vérifier au démarrage et me prévenir</label>
        <label class="check"><input type="radio" name="update-mode" value="off"> Ne jamais vérifier automatiquement</label>
        <label class="check"><input type="checkbox" id="setting-update-beta"> Recevoir les mises à jour bêta</label>
        <p class="hint">Les versions bêta servent à essayer les nouveautés avant leur sortie officielle : elles peuvent être moins stables. Décochez pour revenir aux seules versions officielles (vous resterez sur la bêta installée jusqu'à la prochaine version officielle).</p>
        <p class="hint">La vérification interroge le site de Nivaloe au démarrage en n'envoyant que le numéro de version de l'application. Quand elle est désactivée, aucune requête ne part tant que vous ne cliquez pas sur « Vérifier maintenant ».</p>
        <div class="unit-actions">
          <button type="button" id="btn-check-update" class="btn btn-small">Vérifier maintenant</button>
          <button type="button" id="btn-open-nvs-package" class="btn btn-small">Installer un paquet .nvs...</button>
        </div>
        <p id="setting-update-result" class="hint" hidden></p>
      </fieldset>
    </div>
  </details>

  <details class="settings-group" data-group="partage-cloud" data-keywords="partage, cloud, synchronisation">
    <summary class="settings-group-title">Partage &amp; Cloud</summary>
    <div class="settings-group-body">
      <fieldset class="unit" id="section-share" data-keywords="partage, partager, code, envoyer, recevoir, importer, révoquer, points">
        <legend>Partage par code</legend>
        <p class="hint">Transmettez des points (avec ou sans leurs séries) à un autre observateur via un code éphémère à 6 caractères, ou importez un code reçu.</p>
        <div class="unit-actions">
          <button type="button" id="btn-share-settings" class="btn btn-small">Partager des points</button>
          <button type="button" id="btn-receive-settings" class="btn btn-small">Recevoir un partage</button>
        </div>
        <p id="share-settings-hint" class="hint">Ouvrez un projet pour pouvoir en partager les points.</p>
        <h4>Partages créés depuis ce poste</h4>
        <ul id="issued-shares" class="issued-shares"></ul>
        <p id="issued-shares-empty" class="hint">Aucun partage créé depuis ce poste.</p>
        <p class="hint">Révoquer un partage le rend aussitôt illisible, même pour qui a déjà le code. Les points déjà importés par le destinataire restent chez lui.</p>
      </fieldset>
      <fieldset class="unit" id="section-cloud" data-keywords="cloud, sync, synchro, synchronisation, sauvegarde, backup, serveur, compte, connexion, login, inscription, invitation, chiffrement">
        <legend>Projet Cloud (Synchronisation)</legend>
        <p class="hint">Stockez et synchronisez vos projets de manière sécurisée et chiffrée de bout en bout sur votre serveur. Le serveur ne voit que des octets chiffrés : vos données restent strictement privées.</p>
        <div id="cloud-logged-out">
          <label class="field">Identifiant
            <input type="text" id="cloud-account" placeholder="ex: camille (3 à 32 lettres minuscules)" pattern="[a-z]{3,32}" autocomplete="username">
            <span class="hint">Lettres minuscules uniquement (a-z).</span>
          </label>
          <label class="field">Mot de passe
            <input type="password" id="cloud-password" placeholder="8 à 30 caractères" minlength="8" maxlength="30" autocomplete="current-password">
            <span class="hint">8 à 30 caractères. Ne l'oubliez pas : aucune réinitialisation possible.</span>
          </label>
          <label class="field" id="cloud-invite-box">Code d'invitation (première inscription uniquement)
            <input type="text" id="cloud-invite" autocomplete="off" placeholder="ex: AB12-CD34-EF56 (fourni par l'administrateur)">
            <span class="hint">Requis uniquement pour créer un nouveau compte sur le serveur.</span>
          </label>
          <div class="unit-actions">
            <button type="button" id="btn-cloud-login" class="btn btn-small btn-primary">Se connecter</button>
            <button type="button" id="btn-cloud-register" class="btn btn-small">Première inscription</button>
          </div>
          <p id="cloud-error" class="form-error" hidden></p>
        </div>
        <div id="cloud-logged-in" hidden>
          <p><span class="chip">Connecté</span> <span id="cloud-display-account" class="mono"></span></p>
          <p id="cloud-sync-status" class="hint">Dernière synchronisation : aucune.</p>
          <div class="unit-actions">
            <button type="button" id="btn-cloud-sync" class="btn btn-small btn-primary">Synchroniser maintenant</button>
            <button type="button" id="btn-cloud-logout" class="btn btn-small">Se déconnecter</button>
          </div>
          <label class="check"><input type="checkbox" id="cloud-auto-sync" checked> Synchroniser automatiquement à l'ouverture et fermeture d'un projet</label>
          <p class="popover-titre">Projets synchronisés</p>
          <div id="cloud-projects"></div>
          <p class="hint">« Automatique » : un projet de plus de 10 millions de mesures n'est pas envoyé dans le Cloud (le projet France, par exemple). Ce qui y a déjà été envoyé y reste.</p>
        </div>
      </fieldset>
    </div>
  </details>

  <details class="settings-group" data-group="extensions" data-keywords="extensions, plugins, modules">
    <summary class="settings-group-title">Extensions</summary>
    <div class="settings-group-body">
      <fieldset class="unit" id="section-extensions" data-keywords="extension, plugin, module, carte 3d, 3d, altitude, ign, relief, natif">
        <legend>Extensions</legend>
        <div id="extensions-list" class="extensions-list"></div>
        <p id="extensions-empty" class="hint">Aucune extension installée : choisissez-en une dans le catalogue ci-dessous.</p>
        <h3 class="extensions-catalogue-titre">Catalogue des extensions Nivaloe</h3>
        <div id="extensions-catalogue" class="extensions-list"></div>
        <p id="extensions-catalogue-status" class="hint" role="status"></p>
        <p class="hint warn">Une extension est du code natif chargé dans l'application, sans isolation : un bug peut fermer l'application. Une extension qui déclare l'écriture dans la base déclenche d'abord une copie complète de la base (les 3 dernières sont gardées dans <code>sauvegardes-extensions</code>). Les extensions du catalogue sont signées : l'application refuse toute archive dont la signature ne correspond pas.</p>
      </fieldset>
    </div>
  </details>

  <details class="settings-group" data-group="stockage" data-keywords="stockage, aide, données, maintenance">
    <summary class="settings-group-title">Stockage, aide &amp; données</summary>
    <div class="settings-group-body">
      <fieldset class="unit" data-keywords="cache, tuiles, hors-ligne, hors ligne, offline, carte, fond de carte, ign, scan25, top25, photo aérienne, disque, espace">
        <legend>Cache de tuiles hors-ligne</legend>
        <p id="setting-tiles-cache" class="hint"></p>
        <div class="unit-actions"><button type="button" id="btn-clear-tiles-cache" class="btn btn-small">Vider le cache</button></div>
      </fieldset>
      <fieldset class="unit" data-keywords="carte, couleurs, luminosité, saturation, netteté, fond de carte, tuiles">
        <legend>Couleurs du fond de carte</legend>
        <label class="field field-range"><span>Luminosité</span><input type="range" id="setting-map-luminosite" min="-100" max="100" step="1" value="0"></label>
        <label class="field field-range"><span>Saturation</span><input type="range" id="setting-map-saturation" min="-100" max="100" step="1" value="0"></label>
        <label class="field field-range"><span>Netteté</span><input type="range" id="setting-map-nettete" min="-100" max="100" step="1" value="0"></label>
        <div class="unit-actions"><button type="button" id="btn-map-colours-reset" class="btn btn-small">Rétablir les couleurs d'origine</button></div>
      </fieldset>
      <fieldset class="unit" data-keywords="aide, help, guide, tutoriel, prise en main, démarrage, raccourcis">
        <legend>Aide &amp; Prise en main</legend>
        <p class="hint">Retrouvez les interactions clés de la carte et les fonctions essentielles de l'application.</p>
        <div class="unit-actions"><button type="button" id="btn-show-quickstart" class="btn btn-small">Revoir le guide de démarrage</button></div>
      </fieldset>
      <fieldset class="unit" data-keywords="projets, gestion des projets, supprimer un projet, effacer projet">
        <legend>Gestion des projets</legend>
        <table class="table table-compact">
          <thead><tr><th>Nom</th><th class="num">Points</th><th class="col-etroite"></th></tr></thead>
          <tbody id="setting-projects-body"></tbody>
        </table>
      </fieldset>
      <fieldset class="unit" data-keywords="effacer, supprimer, réinitialiser, reset, remise à zéro, données, base, projets">
        <legend>Données de l'application</legend>
        <div class="unit-actions"><button type="button" id="btn-clear-data" class="btn btn-danger btn-small">Effacer toutes les données</button></div>
        <p class="hint">Cette action supprimera tous les projets, les points, les données importées et votre prénom. Elle ne peut pas être annulée.</p>
      </fieldset>
    </div>
  </details>

  <div id="settings-extensions" class="settings-extensions" hidden></div>
  <p id="setting-error" class="form-error" hidden></p>
  <div class="dialog-actions settings-pied">
    <div id="quota-bandeau" class="quota-bandeau" hidden>
      <div id="quota-barre" class="quota-barre" role="img"></div>
      <p id="quota-legende" class="quota-legende"></p>
    </div>
    <button type="button" class="btn" data-close>Fermer</button>
  </div>
</div>
`;
{
  const dlg = document.getElementById('dlg-settings');
  if (dlg) dlg.innerHTML = MARQUAGE_PARAMETRES;
}

async function loadSettings() {
  const resultats = await Promise.allSettled([
    invoke('infoclimat_settings'),
    invoke('agent_settings'),
    invoke('get_ssh_relay_status').catch((e) => {
      console.warn('Impossible de charger le statut du relai SSH :', e);
      return state.sshRelay;
    }),
    invoke('romma_settings').catch((e) => {
      console.warn('Réglages ROMMA indisponibles :', e);
      return state.romma;
    }),
    loadTilesCacheInfo().catch((e) => console.warn('Cache de tuiles :', e)),
    loadUpdateSettings(),
    loadIssuedShares(),
    loadCloudStatus(),
  ]);
  if (resultats[0].status === 'rejected') throw resultats[0].reason;
  if (resultats[1].status === 'rejected') throw resultats[1].reason;
  state.infoclimat = resultats[0].value;
  state.agent = resultats[1].value;
  state.userName = state.agent && state.agent.user_name != null ? state.agent.user_name : null;
  state.sshRelay = resultats[2].value;
  state.romma = resultats[3].value;
  renderSettings();
  planifierRommaAuto();
}

let minuterieQuota = null;

async function ouvrirParametres() {
  hideError(el('setting-error'));
  const nom = el('setting-user-name');
  const refresh = el('setting-refresh');
  nom.disabled = true;
  refresh.disabled = true;
  const dlg = el('dlg-settings');
  if (!dlg.open) {
    // A key typed at an earlier opening goes; one typed while the settings load stays.
    for (const id of ['setting-groq-key-input', 'setting-infoclimat-key-input', 'setting-romma-key-input']) el(id).value = '';
    dlg.showModal();
  }
  afficherQuotaPartage(false);
  clearInterval(minuterieQuota);
  minuterieQuota = setInterval(() => {
    if (!dlg.open) {
      clearInterval(minuterieQuota);
      minuterieQuota = null;
      return;
    }
    afficherQuotaPartage(true);
  }, 10000);
  chargerAppareil();
  requestAnimationFrame(() => { el('settings-form').scrollTop = 0; });
  renderProjetsGestion();
  try {
    await loadSettings();
  } catch (e) {
    showError(el('setting-error'), String(e));
  } finally {
    nom.disabled = false;
    refresh.disabled = false;
  }
}

function renderKeyStatus(box, key, keyFile) {
  if (!box) return;
  clear(box);
  const k = key || {};
  if (k.configured) {
    box.appendChild(h('div', { class: 'key-line' },
      h('span', { class: 'chip chip-primary', text: 'Clé configurée' }),
      h('span', { class: 'mono', text: k.hint + ' · ' + k.length + ' caractères' })));
    if (k.source_path) box.appendChild(h('p', { class: 'hint', text: 'Lue dans ' + k.source_path }));
  } else {
    box.appendChild(h('div', { class: 'key-line' },
      h('span', { class: 'chip', text: 'Aucune clé' }),
      h('span', { class: 'muted mono', text: keyFile || '' })));
    box.appendChild(h('p', { class: 'hint', text: k.problem || '' }));
  }
}

function renderSettings() {
  const s = state.infoclimat;
  if (!s) return;
  el('setting-refresh').value = s.refresh_min_minutes;
  el('setting-attribution').textContent = 'Mention affichée avec ces données : « ' + s.attribution + ' ». ' +
    'Chaque appel couvre au plus ' + s.max_days_per_request + ' jours ; ' +
    'les périodes plus longues sont découpées automatiquement.';
  renderKeyStatus(el('setting-key'), s.key, s.key_file);
  if (s.key_signup_url) el('setting-infoclimat-key-link').textContent = s.key_signup_url;
  renderRommaSettings();
  el('setting-user-name').value = state.userName || '';
  const prefs = NvsElitech.getPrefs();
  el('setting-elitech-close-on-exit').checked = !!prefs.closeTabsOnExit;
  for (const r of document.querySelectorAll('input[name="elitech-tab-position"]')) r.checked = r.value === prefs.tabPosition;
  const a = state.agent;
  if (a) {
    renderKeyStatus(el('setting-groq-key'), a.key, a.key_file);
    el('setting-groq-model').textContent = 'Modèle : ' + a.model + '. Le palier gratuit est plafonné à ' +
      fmtNumber(a.tokens_per_minute) + ' tokens par minute, soit environ six analyses consécutives — au-delà, l\'agent répond qu\'il faut attendre.';
    if (a.key_signup_url) {
      el('setting-groq-key-link').textContent = a.key_signup_url.replace(/^https?:\/\//, '');
      el('onboarding-key-link').textContent = a.key_signup_url.replace(/^https?:\/\//, '');
    }
  }
  renderSshRelay();
  renderShareBlock();
  renderCloudStatus();
}

async function saveSettings() {
  const err = el('setting-error');
  const champNom = el('setting-user-name');
  const champMinutes = el('setting-refresh');
  cacherErreurPres(champNom, err);
  cacherErreurPres(champMinutes, err);
  const minutes = nombreSaisi(champMinutes.value);
  if (minutes === null || !Number.isInteger(minutes) || minutes < 1) {
    erreurPres(champMinutes, 'Indiquez un nombre entier de minutes (1 au minimum).', err);
    champMinutes.classList.add('is-missing');
    return;
  }
  let champ = champNom;
  try {
    const nom = champNom.value.trim();
    if (nom !== (state.userName || '')) {
      state.userName = await invoke('set_user_name', { name: nom });
    }
    champ = champMinutes;
    if (!state.infoclimat || state.infoclimat.refresh_min_minutes !== minutes) {
      state.infoclimat = await invoke('set_infoclimat_refresh_minutes', { minutes });
      toast('Rafraîchissement automatique limité à un appel toutes les ' + minutes + ' minutes.');
    }
    renderSettings();
  } catch (e) {
    erreurPres(champ, String(e), err);
  }
}

const MESSAGE_CLE_VIDE = 'Collez une clé dans le champ avant d\'enregistrer. Laisser le champ vide ne supprime pas la clé déjà en place.';

async function saveGroqKey(cle) {
  const a = await invoke('set_groq_key', { key: cle });
  state.agent = a;
  if (a && a.user_name !== undefined) state.userName = a.user_name;
  renderSettings();
  agentSettingsChanged();
  return a;
}

async function saveInfoclimatKey(cle) {
  state.infoclimat = await invoke('set_infoclimat_key', { key: cle });
  renderSettings();
}

async function enregistrerCle(champId, ecrire, message) {
  const err = el('setting-error');
  const champ = el(champId);
  cacherErreurPres(champ, err);
  const cle = champ.value.trim();
  if (!cle) {
    erreurPres(champ, MESSAGE_CLE_VIDE, err);
    return;
  }
  try {
    await ecrire(cle);
    el(champId).value = '';
    toast(message);
  } catch (e) {
    erreurPres(el(champId), String(e), err);
  }
}

async function openExternal(url) {
  try {
    await invoke('open_external_url', { url });
  } catch (e) {
    toast(String(e), true);
  }
}

async function openInfoclimatKeysPage() {
  try {
    if (!state.infoclimat) state.infoclimat = await invoke('infoclimat_settings');
  } catch (e) {
    toast(String(e), true);
    return;
  }
  await openExternal(state.infoclimat.key_signup_url);
}

async function ouvrirPageCle(fournisseur) {
  if (fournisseur === 'infoclimat') {
    await openInfoclimatKeysPage();
    return;
  }
  let url;
  try {
    if (fournisseur === 'groq') {
      if (!state.agent) state.agent = await invoke('agent_settings');
      url = state.agent.key_signup_url;
    } else {
      if (!state.romma) state.romma = await invoke('romma_settings').catch(() => null);
      url = state.romma ? state.romma.key_signup_url : 'https://www.romma.fr/';
    }
  } catch (e) {
    toast(String(e), true);
    return;
  }
  await openExternal(url);
}

async function clearAllData() {
  const ok = await confirm([
    'Êtes-vous sûr(e) ? Cette action supprimera :',
    '• Tous les projets',
    '• Tous les points',
    '• Toutes les données importées',
    '• Votre prénom',
    '',
    'Cette action ne peut pas être annulée.',
  ].join('\n'));
  if (!ok) return;
  try {
    await invoke('clear_all_data');
    toast('Toutes les données ont été supprimées.');
    el('dlg-settings').close();
    setTimeout(() => location.reload(), 500);
  } catch (e) {
    erreurPres(el('btn-clear-data'), String(e), el('setting-error'));
  }
}
