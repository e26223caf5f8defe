// The script the shell injects into the page before its own scripts.

#include <string>

#include "shell/bridge.h"
#include "shell/joined_text.h"

namespace nvs::shell {

namespace {

// Runs as one function, so helpers and the token stay out of the page's global names. A call goes
// from invoke through wireArgs, which makes the JSON text, then to send, or to sendJoined when a
// file was met. Events go the other way: the host's text reaches deliver, which calls the handlers
// kept under that name. It walks a copy of the set, so a handler may unlisten during delivery, and
// an exception in one handler does not stop the next. A second injection stops at the first test
// and leaves the existing listeners in place.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__NVS__) return;
  var TOKEN = '@TOKEN@';
  var TRANSPORT = '@TRANSPORT@';
  var PANELS = '@PANELS@';
  var JOINED_TYPE = '@JOINED_TYPE@';
  var JOINED_KEY = '@JOINED_KEY@';
  var JOINED_BYTES_TYPE = '@JOINED_BYTES_TYPE@';
  var JOINED_BYTES_KEY = '@JOINED_BYTES_KEY@';
  if (TRANSPORT === 'window' && location.protocol !== 'nvs:') return;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // A file for a command: its text's UTF-8 bytes, or a workbook's bytes, go beside the arguments as
  // they are, never escaped into the arguments' JSON nor re-encoded (one such file per call). Chromium
  // sends a Blob without stopping the page (bytes cost it a second per 30 MB), made once and reused at
  // every send; the window's scheme takes the bytes (WebKit's reader of a scheme's request body fails
  // on a Blob).
  function Joint(octets, type, key) {
    this.corps = TRANSPORT === 'window' ? octets : new Blob([octets]);
    this.type = type;
    this.cle = key;
    Object.freeze(this);
  }
  function texte(octets) {
    if (!(octets instanceof Uint8Array)) throw new TypeError('texte : octets UTF-8 attendus');
    return new Joint(octets, JOINED_TYPE, JOINED_KEY);
  }
  // The bytes a command reads as a byte array (a workbook's), taken as they are.
  function octets(brut) {
    if (!(brut instanceof Uint8Array)) throw new TypeError('octets : Uint8Array attendu');
    return new Joint(brut, JOINED_BYTES_TYPE, JOINED_BYTES_KEY);
  }

  // Byte arrays travel as arrays of numbers 0..255, a Map as an object; a joined file leaves its mark
  // and itself in `joint`.
  function wireArgs(args, joint) {
    if (args === undefined) return 'null';
    return JSON.stringify(args, function (key, value) {
      if (value instanceof Joint) {
        if (!joint || joint.fichier) throw 'one joined file per call, in the arguments of a command';
        joint.fichier = value;
        var mark = {};
        mark[value.cle] = 0;
        return mark;
      }
      if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
      if (ArrayBuffer.isView(value)) return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
      if (value instanceof Map) return Object.fromEntries(value);
      return value;
    });
  }

  // The answer to a posted call: JSON, bytes, or an error text.
  function postCall(url, type, body) {
    return fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': type, 'X-NVS-Token': TOKEN },
      body: body,
      credentials: 'same-origin',
      cache: 'no-store'
    }).then(function (r) {
      var kind = r.headers.get('Content-Type') || '';
      if (r.status === 200 && kind.indexOf('application/octet-stream') === 0) return r.arrayBuffer();
      return r.text().then(function (t) {
        if (r.status === 200) return JSON.parse(t);
        throw t;
      });
    }, function (e) { throw errorText(e); });
  }

  // The name, the arguments and the file's bytes in one body, which the hosts read off their main thread.
  var encoder = new TextEncoder();
  function sendJoined(name, argsText, fichier) {
    var head = encoder.encode(JSON.stringify(name) + '\n' + argsText + '\n');
    if (TRANSPORT !== 'window') return postCall('/__nvs/invoke', fichier.type, new Blob([head, fichier.corps]));
    var body = new Uint8Array(head.length + fichier.corps.length);
    body.set(head);
    body.set(fichier.corps, head.length);
    return postCall('nvs://localhost/__invoke', fichier.type, body);
  }

  var send, ready;
  if (TRANSPORT === 'window') {
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nvs;
    var post = handler ? handler.postMessage.bind(handler) : null;
    send = function (name, argsText) {
      if (!post) return Promise.reject('the command channel is missing');
      return post({ token: TOKEN, name: name, args: argsText }).then(function (env) {
        if (typeof env !== 'string' || env.length === 0) throw 'invalid reply';
        var body = env.slice(1);
        if (env[0] === 'j') return JSON.parse(body);
        if (env[0] === 'b') return fromBase64(body);
        throw body;
      }, function (e) { throw errorText(e); });
    };
    ready = Promise.resolve();
  } else {
    send = function (name, argsText) {
      return postCall('/__nvs/invoke', 'text/plain; charset=utf-8', JSON.stringify(name) + '\n' + argsText);
    };
  }

  var listeners = new Map();
  var nextId = 1;
  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try { entry[1]({ event: name, id: entry[0], payload: payload }); } catch (e) { console.error(e); }
    });
  }
  if (TRANSPORT === 'window') {
    Object.defineProperty(window, '__nvsEmit', {
      value: function (name, payloadText) {
        var payload;
        try { payload = JSON.parse(String(payloadText)); } catch (e) { return; }
        deliver(String(name), payload);
      },
      writable: false, configurable: false, enumerable: false
    });
  } else {
    ready = new Promise(function (resolve) {
      function fromText(text) {
        var msg;
        try { msg = JSON.parse(text); } catch (e) { return; }
        if (msg && typeof msg.event === 'string') deliver(msg.event, msg.payload);
      }
      // Named after this run's token: tabs left open from an earlier run never mix with these.
      var shared = 'nvs-events-' + TOKEN;
      var channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(shared) : null;
      var locks = navigator.locks;
      function openStream() {
        var source = new EventSource('/__nvs/events?t=' + encodeURIComponent(TOKEN));
        source.addEventListener('open', function () { resolve(); });
        source.onmessage = function (m) {
          fromText(m.data);
          if (channel) channel.postMessage(String(m.data));
        };
      }
      if (channel && locks && typeof locks.request === 'function') {
        // One tab at a time holds the event stream and passes the events on to the other tabs: a
        // stream per tab would take all of the browser's connections to this host.
        channel.onmessage = function (m) { fromText(m.data); };
        var lead = function () { openStream(); return new Promise(function () {}); };
        locks.request(shared, { ifAvailable: true }, function (lock) {
          if (lock) return lead();
          resolve();
          locks.request(shared, lead);
          return null;
        }).catch(function () { openStream(); });
      } else {
        openStream();
      }
      setTimeout(resolve, 5000);
    });
  }

  function invoke(name, args) {
    var text, joint = {};
    try { text = wireArgs(args, joint); } catch (e) { return Promise.reject(errorText(e)); }
    if (joint.fichier) return sendJoined(String(name), text, joint.fichier);
    return send(String(name), text);
  }
  function unlisten(name, id) {
    var set = listeners.get(name);
    if (set) set.delete(id);
  }
  function listen(name, handler) {
    name = String(name);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return ready.then(function () { return function () { unlisten(name, id); }; });
  }
  function emit(name, payload) {
    deliver(String(name), payload === undefined ? null : JSON.parse(wireArgs(payload)));
    return Promise.resolve();
  }

  var currentWindow = Object.freeze({
    label: 'main',
    setFocus: function () { return invoke('plugin:window|set_focus', { label: 'main' }); },
    unminimize: function () { return invoke('plugin:window|unminimize', { label: 'main' }); },
    show: function () { return invoke('plugin:window|show', { label: 'main' }); },
    title: function () { return invoke('plugin:window|title', { label: 'main' }); },
    listen: listen
  });
  var currentWebview = Object.freeze({
    label: 'main',
    onDragDropEvent: function (handler) {
      return listen('nvs://drag-drop', function (e) {
        handler({ event: 'drag-drop', id: e.id, payload: e.payload });
      });
    }
  });

  function opts(o) { return typeof o === 'string' ? { title: o } : (o || {}); }
  var dialog = Object.freeze({
    message: function (text, o) {
      o = opts(o);
      return invoke('plugin:dialog|message', {
        message: String(text), title: o.title, kind: o.kind, ok_label: o.okLabel
      }).then(function () {});
    },
    ask: function (text, o) {
      o = opts(o);
      return invoke('plugin:dialog|message', {
        message: String(text), title: o.title, kind: o.kind,
        ok_label: o.okLabel || 'Oui', cancel_label: o.cancelLabel || 'Non'
      }).then(function (r) { return r === true; });
    },
    confirm: function (text, o) {
      o = opts(o);
      return invoke('plugin:dialog|message', {
        message: String(text), title: o.title, kind: o.kind,
        ok_label: o.okLabel || 'OK', cancel_label: o.cancelLabel || 'Annuler'
      }).then(function (r) { return r === true; });
    },
    open: function (o) {
      o = o || {};
      return invoke('plugin:dialog|open', {
        multiple: !!o.multiple, directory: !!o.directory, filters: o.filters || [],
        default_path: o.defaultPath, title: o.title
      });
    },
    save: function (o) {
      o = o || {};
      return invoke('plugin:dialog|save', { filters: o.filters || [], default_path: o.defaultPath, title: o.title });
    }
  });

  function fsCall(cmd) { return function (path, o) { return invoke('plugin:fs|' + cmd, { path: path, options: o }); }; }
  var fs = Object.freeze({
    readFile: fsCall('read_file'), readTextFile: fsCall('read_text_file'),
    writeFile: fsCall('write_file'), writeTextFile: fsCall('write_text_file'),
    exists: fsCall('exists'), readDir: fsCall('read_dir'), mkdir: fsCall('mkdir'), remove: fsCall('remove')
  });
  var opener = Object.freeze({
    openUrl: function (url) { return invoke('plugin:opener|open_url', { url: String(url) }); },
    openPath: function (path) { return invoke('plugin:opener|open_path', { path: String(path) }); }
  });

  // The HTTP host's dialogs are drawn here: a question, a message or a path to type, answered to the host.
  if (TRANSPORT === 'http') {
    var boites = new Map();
    var repondre = function (id, reponse) {
      var b = boites.get(id);
      if (b) {
        boites.delete(id);
        if (b.open) b.close();
        b.remove();
      }
      reponse.id = id;
      fetch('/__nvs/dialog', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-NVS-Token': TOKEN },
        body: JSON.stringify(reponse), credentials: 'same-origin', cache: 'no-store'
      }).catch(function (e) { console.error(e); });
    };
    var noeud = function (tag, texte, style) {
      var n = document.createElement(tag);
      if (texte) n.textContent = texte;
      if (style) n.setAttribute('style', style);
      return n;
    };
    var dessiner = function (d) {
      var id = d.id;
      var boite = noeud('dialog', null, 'max-width:min(520px,92vw);border:0;border-radius:10px;padding:18px 20px;' +
        'box-shadow:0 12px 40px rgba(18,29,45,.3);font:14px/1.45 system-ui,sans-serif;color:#1c2430');
      boite.className = 'nvs-boite-hote';
      boite.dataset.type = d.type;
      if (d.title) boite.appendChild(noeud('h2', d.title, 'margin:0 0 8px;font-size:16px'));
      var champ = null;
      var valeur = function () { return champ ? champ.value.trim() : ''; };
      var oui, non;
      if (d.type === 'message') {
        boite.appendChild(noeud('p', d.message || '', 'margin:0 0 14px;white-space:pre-line;overflow-wrap:anywhere'));
        oui = d.ok_label || 'OK';
        non = d.cancel_label;
      } else {
        var filtres = (d.filters || []).map(function (f) { return f.name || (f.extensions || []).join(', '); }).join(' ; ');
        var etiquette = noeud('label', d.type === 'save' ? 'Chemin du fichier à enregistrer' : 'Chemin du fichier sur cet ordinateur',
          'display:flex;flex-direction:column;gap:4px;font-size:13px');
        champ = noeud('input', null, 'font:inherit;padding:6px 8px;border:1px solid #c8d0da;border-radius:6px;min-width:min(440px,80vw)');
        champ.type = 'text';
        champ.spellcheck = false;
        champ.value = d.default_path || '';
        etiquette.appendChild(champ);
        boite.appendChild(etiquette);
        if (filtres) boite.appendChild(noeud('p', 'Fichiers attendus : ' + filtres, 'margin:6px 0 0;font-size:12px;color:#5b6573'));
        oui = d.type === 'save' ? 'Enregistrer' : 'Ouvrir';
        non = 'Annuler';
      }
      var rangee = noeud('div', null, 'display:flex;justify-content:flex-end;gap:8px;margin-top:14px');
      var annuler = function () {
        if (d.type === 'message') repondre(id, { ok: false });
        else repondre(id, d.type === 'save' ? { path: null } : { paths: null });
      };
      if (non) {
        var bNon = noeud('button', non, 'font:inherit;padding:6px 14px;border-radius:6px;border:1px solid #c8d0da;background:#fff');
        bNon.type = 'button';
        bNon.addEventListener('click', annuler);
        rangee.appendChild(bNon);
      }
      var bOui = noeud('button', oui, 'font:inherit;padding:6px 14px;border-radius:6px;border:0;background:#1f5fa8;color:#fff');
      bOui.type = 'button';
      bOui.addEventListener('click', function () {
        if (d.type === 'message') return repondre(id, { ok: true });
        var chemin = valeur();
        if (!chemin) { champ.focus(); return; }
        repondre(id, d.type === 'save' ? { path: chemin } : { paths: [chemin] });
      });
      rangee.appendChild(bOui);
      boite.appendChild(rangee);
      // Escape is a refusal (a one-button message is simply acknowledged).
      boite.addEventListener('cancel', function (e) {
        e.preventDefault();
        if (d.type === 'message' && !non) repondre(id, { ok: true });
        else annuler();
      });
      boites.set(id, boite);
      document.body.appendChild(boite);
      boite.showModal();
      (champ || bOui).focus();
    };
    listen('nvs://dialog', function (e) {
      var d = e.payload;
      if (!d || typeof d.id !== 'number' || boites.has(d.id)) return;
      if (document.body) dessiner(d);
      else document.addEventListener('DOMContentLoaded', function () { dessiner(d); });
    });
    listen('nvs://dialog-done', function (e) {
      var id = e.payload && e.payload.id;
      var b = boites.get(id);
      if (!b) return;
      boites.delete(id);
      if (b.open) b.close();
      b.remove();
    });
  }

  Object.defineProperty(window, '__NVS__', {
    value: Object.freeze({
      panels: PANELS || null,
      core: Object.freeze({ invoke: invoke, texte: texte, octets: octets }),
      event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit }),
      window: Object.freeze({ getCurrentWindow: function () { return currentWindow; } }),
      webview: Object.freeze({ getCurrentWebview: function () { return currentWebview; } }),
      dialog: dialog,
      fs: fs,
      opener: opener
    }),
    writable: false, configurable: false, enumerable: false
  });

  // Dialog plug-in start-up: alert shows the native message box; confirm asks the plug-in's own command.
  window.alert = function (message) { dialog.message(String(message)).catch(function (e) { console.error(e); }); };
  window.confirm = function (message) { return invoke('plugin:dialog|confirm', { message: String(message) }); };

  // Opener plug-in start-up: links to outside addresses meant for a new window go to the opener.
  window.addEventListener('click', function (e) {
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    opener.openUrl(url.href).catch(function (err) { console.error(err); });
  });
})();
)JS";

// Edits the string in place, from left to right. The @ signs at both ends belong to each mark, so
// "@JOINED_TYPE@" is not found inside "@JOINED_BYTES_TYPE@" and the marks can be filled in any
// order. A mark that is absent leaves the text as it was.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value that contains its own mark cannot loop:
  // replacing "a" by "aa" in "ba" matches at 1 and continues at 3, the end. `from` must not be
  // empty, because an empty text is found at each position and the loop would not finish.
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    // `to` must not be a view into `s`, since the replacement can move or overwrite the characters
    // it points at.
    s.replace(p, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(Transport transport, std::string_view token, std::string_view panel_base) {
  // Works on a copy, so each call starts from a template whose marks are all still in place and
  // can be given another token or transport.
  std::string s(kScript);
  // Keeps ASCII letters, digits and the characters in `extra`, and drops the rest without an
  // error. The results land between single quotes in the script, where a quote, a backslash or a
  // line break would end or change the literal. Dropping them avoids any escaping, at the price
  // that an unsuitable value arrives shortened: "ab-12" becomes "ab12".
  auto only = [](std::string_view text, std::string_view extra) {
    std::string safe;
    for (char c : text) {
      // Plain range tests do not depend on the locale, and the bytes of an accented UTF-8 letter
      // match none of them. With an empty `extra` the find call never succeeds, so only letters
      // and digits pass.
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          extra.find(c) != std::string_view::npos)
        safe += c;
    }
    // May be empty, which the uses below allow for: an empty panel base is exposed as null, and an
    // empty token is refused by same_token.
    return safe;
  };
  // Hexadecimal digits from random_token pass unchanged. A token with other characters would be
  // shortened here, and same_token would then refuse the page's calls for their length. The script
  // sends the token in the X-NVS-Token header of its posts and in the message given to the
  // window's handler. The event stream carries it in the address instead, because EventSource
  // cannot set headers of its own.
  replace_all(s, "@TOKEN@", only(token, ""));
  // Slash and underscore are let through because the base is a path. A colon, dot or hyphen is
  // dropped, so "/a-b" would turn into "/ab" and a full address would lose its scheme separator;
  // pass only a path made of the accepted characters. The script exposes an empty base as null in
  // `__NVS__.panels`, which lets the page tell the two cases apart.
  replace_all(s, "@PANELS@", only(panel_base, "/_"));
  // These words must match the script's comparisons exactly. With "window", the script stops
  // unless the page's protocol is "nvs:", posts calls to the native handler and reads the envelope
  // made by reply_envelope: "jtrue" loses its first letter and parses to true. With "http", it
  // posts the name as JSON, a line break, then the arguments; JSON.stringify escapes line breaks,
  // so the first one ends the name. listen stores its handler at once, but over HTTP its promise
  // waits for the event stream, for another tab already leading, or for five seconds.
  replace_all(s, "@TRANSPORT@", transport == Transport::Window ? "window" : "http");
  // The four joined values come from joined_text.h, so the script follows a change made there.
  // They are inserted unfiltered, so these constants must hold no single quote, backslash or line
  // break. This one becomes the Content-Type of a call made with core.texte, which tells the host
  // that the bytes after the arguments are text.
  replace_all(s, "@JOINED_TYPE@", kJoinedTextType);
  // Names the mark left in the arguments where the file stood. With a key K, an argument object
  // {"f": file} is sent as {"f":{"K":0}}. The body is then the name, a line break, the arguments,
  // a line break and the raw bytes. Only the first two line breaks separate anything, so the file
  // may contain line breaks of its own.
  replace_all(s, "@JOINED_KEY@", kJoinedTextKey);
  // The counterpart for core.octets: the body has the same layout, and only this type and the key
  // below tell a workbook's bytes from a text.
  replace_all(s, "@JOINED_BYTES_TYPE@", kJoinedBytesType);
  // wireArgs refuses a second file in one call, since the body has room for one, and refuses any
  // file in an emitted event, which has no body to carry it. A Uint8Array passed without
  // core.octets still works but is written as numbers: the bytes 1 and 255 become "[1,255]", up to
  // four characters for each byte.
  replace_all(s, "@JOINED_BYTES_KEY@", kJoinedBytesKey);
  // A mark added to the script needs its own replacement above; otherwise the page would run with
  // the literal "@…@" text, which counts as a set value in tests such as `PANELS || null`. The
  // result has to run before the page's scripts, since these reach the host through `__NVS__`.
  return s;
}

}  // namespace nvs::shell
