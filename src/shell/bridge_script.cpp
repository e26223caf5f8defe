// The script the shell injects into the page before its own scripts.

#include <string>

#include "shell/bridge.h"

namespace nvs::shell {

namespace {

constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__NVS__) return;
  var TOKEN = '@TOKEN@';
  var TRANSPORT = '@TRANSPORT@';
  if (TRANSPORT === 'window' && location.protocol !== 'nvs:') return;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // Byte arrays travel as arrays of numbers 0..255, a Map as an object.
  function wireArgs(args) {
    if (args === undefined) return 'null';
    return JSON.stringify(args, function (key, value) {
      if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
      if (ArrayBuffer.isView(value)) return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
      if (value instanceof Map) return Object.fromEntries(value);
      return value;
    });
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text).buffer;
    var bin = atob(text);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes.buffer;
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
      return fetch('/__nvs/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain; charset=utf-8', 'X-NVS-Token': TOKEN },
        body: JSON.stringify(name) + '\n' + argsText,
        credentials: 'same-origin',
        cache: 'no-store'
      }).then(function (r) {
        var type = r.headers.get('Content-Type') || '';
        if (r.status === 200 && type.indexOf('application/octet-stream') === 0) return r.arrayBuffer();
        return r.text().then(function (t) {
          if (r.status === 200) return JSON.parse(t);
          throw t;
        });
      }, function (e) { throw errorText(e); });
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
    var text;
    try { text = wireArgs(args); } catch (e) { return Promise.reject(errorText(e)); }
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

  Object.defineProperty(window, '__NVS__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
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

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(Transport transport, std::string_view token) {
  std::string s(kScript);
  std::string safe;
  for (char c : token) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) safe += c;
  }
  replace_all(s, "@TOKEN@", safe);
  replace_all(s, "@TRANSPORT@", transport == Transport::Window ? "window" : "http");
  return s;
}

}  // namespace nvs::shell
