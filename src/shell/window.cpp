/*
 * Runs the application's GTK window around a WebKit view whose page is served in-process over the
 * "nvs" and "nvsext" schemes. Commands arrive as script messages or as POSTs to a scheme address,
 * go through the bridge, and are answered back on the main thread. Events travel the other way
 * through deliver, which queues them until the page has loaded. The callbacks share one Shell,
 * which lives on run_window's stack and is reached through g_shell, so those that can run late
 * test that pointer first. Closing passes two gates in turn: the writes still running, then the
 * page itself.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "shell/bridge.h"
#include "shell/close_guard.h"
#include "shell/context.h"
#include "shell/dialogs.h"
#include "shell/dropped.h"
#include "shell/events.h"
#include "shell/joined_text.h"
#include "shell/second_launch.h"
#include "shell/single_instance.h"

namespace nvs::shell {

namespace {

// substr clamps its length, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The path part of "scheme://host/path?query".
std::string uri_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto slash = uri.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return "/";
  return std::string(uri.substr(slash));
}

void finish_with(WebKitURISchemeRequest* req, std::string bytes, const std::string& type,
                 const std::optional<std::string>& csp, guint status = 200) {
  const gsize size = bytes.size();
  // The bytes are copied into GLib memory that the GBytes frees; an empty body becomes a null
  // block of size 0, which GBytes accepts. The stream and the response hold their own references,
  // so the local ones can be dropped at the end even if WebKit reads the body later.
  GBytes* data = g_bytes_new_take(g_memdup2(bytes.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(res, status, nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  if (csp) soup_message_headers_append(h, "Content-Security-Policy", csp->c_str());
  // The response takes ownership of the headers here, which is why h has no release below while
  // the other objects do.
  webkit_uri_scheme_response_set_http_headers(res, h);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Ends the request as a failed load, not as a response with a 404 status, so the page sees a
// network error and no body.
void finish_not_found(WebKitURISchemeRequest* req, const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

// Native dialogs with GTK, always shown from the main thread.
class GtkDialogs : public Dialogs {
 public:
  // The parent comes late because the bridge needs this object before the window exists; until
  // then dialogs open without a parent.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  void message(MessageBox box, std::function<void(bool)> done) override {
    run_on_main([this, box = std::move(box), done = std::move(done)]() mutable {
      GtkMessageType type = GTK_MESSAGE_INFO;
      if (box.kind == "warning") type = GTK_MESSAGE_WARNING;
      if (box.kind == "error") type = GTK_MESSAGE_ERROR;
      // The text goes through "%s" so that a percent sign in it is not read as a format.
      GtkWidget* d =
          gtk_message_dialog_new(parent_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                 type, GTK_BUTTONS_NONE, "%s", box.message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), box.title.empty() ? "Nivaloe" : box.title.c_str());
      if (box.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(d), box.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), box.ok_label.empty() ? "OK" : box.ok_label.c_str(),
                            GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      // This heap copy belongs to the signal connection: the notifier given below deletes it when
      // the handler goes away, including when the dialog is destroyed along with its parent.
      auto* cb = new std::function<void(bool)>(std::move(done));
      g_signal_connect_data(
          d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint resp, gpointer p) {
            auto* f = static_cast<std::function<void(bool)>*>(p);
            // The callback is moved out before the dialog is destroyed, because that also frees
            // the storage behind p. A response other than OK, such as Cancel or the dialog being
            // closed, reports false.
            auto fn = std::move(*f);
            *f = nullptr;
            gtk_widget_destroy(GTK_WIDGET(dlg));
            if (fn) fn(resp == GTK_RESPONSE_OK);
          }),
          cb, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); },
          GConnectFlags(0));
      gtk_widget_show_all(d);
    });
  }

  void open(OpenDialog dlg, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    run_on_main([this, dlg = std::move(dlg), done = std::move(done)]() mutable {
      const auto action =
          dlg.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* d = gtk_file_chooser_native_new(dlg.title.empty() ? nullptr : dlg.title.c_str(),
                                                            parent_, action, "_Ouvrir", "_Annuler");
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), dlg.multiple);
      add_filters(GTK_FILE_CHOOSER(d), dlg.filters);
      if (!dlg.default_path.empty()) {
        // A folder is opened as it is. Anything else is taken as a file, so the chooser opens in
        // its parent folder with that file selected.
        if (g_file_test(dlg.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dlg.default_path.c_str());
        } else {
          gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), dlg.default_path.c_str());
        }
      }
      show_chooser(d, [done = std::move(done)](GtkFileChooser* fc, bool accepted) {
        if (!accepted) return done(std::nullopt);
        std::vector<std::string> paths;
        // Both the list and its strings belong to the caller: a name is freed once copied, the
        // list after the loop. An accepted chooser that yields no local path is reported as
        // nullopt, like a cancelled one, so done does not receive an empty list.
        GSList* files = gtk_file_chooser_get_filenames(fc);
        for (GSList* it = files; it; it = it->next) {
          paths.emplace_back(static_cast<char*>(it->data));
          g_free(it->data);
        }
        g_slist_free(files);
        done(paths.empty() ? std::nullopt : std::optional(std::move(paths)));
      });
    });
  }

  void save(SaveDialog dlg, std::function<void(std::optional<std::string>)> done) override {
    run_on_main([this, dlg = std::move(dlg), done = std::move(done)]() mutable {
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(dlg.title.empty() ? nullptr : dlg.title.c_str(), parent_,
                                      GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", "_Annuler");
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
      add_filters(GTK_FILE_CHOOSER(d), dlg.filters);
      // Never the process's working folder: a bare file name opens in the documents folder.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), default_save_folder().c_str());
      if (!dlg.default_path.empty()) {
        if (g_file_test(dlg.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dlg.default_path.c_str());
        } else {
          // With "/data/report.pdf" the chooser opens in "/data" and proposes "report.pdf". With a
          // bare "report.pdf" the directory part is ".", which the absolute test keeps out, so the
          // folder set above stays and just the name is filled in.
          gchar* dir = g_path_get_dirname(dlg.default_path.c_str());
          gchar* base = g_path_get_basename(dlg.default_path.c_str());
          if (g_path_is_absolute(dlg.default_path.c_str()))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dir);
          // set_current_name puts text in the name field and so suits a file that does not exist
          // yet, unlike the set_filename used when opening.
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), base);
          g_free(dir);
          g_free(base);
        }
      }
      show_chooser(d, [done = std::move(done)](GtkFileChooser* fc, bool accepted) {
        if (!accepted) return done(std::nullopt);
        gchar* name = gtk_file_chooser_get_filename(fc);
        // Stays empty when the chosen place has no local file name, which the caller then sees as
        // a cancelled dialog.
        std::optional<std::string> path;
        if (name) path = std::string(name);
        g_free(name);
        done(path);
      });
    });
  }

 private:
  using ChooserDone = std::function<void(GtkFileChooser*, bool)>;

  // The patterns are matched with regard to case, so a letter becomes a pair in brackets: "mp3"
  // gives "*.[mM][pP]3". Characters whose lower and upper forms are equal, such as digits, are
  // copied as they are. The extension "*" becomes a bare "*", since "*.*" would miss names without
  // a dot.
  static void add_filters(GtkFileChooser* fc, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& ext : f.extensions) {
        if (ext == "*") {
          gtk_file_filter_add_pattern(ff, "*");
          continue;
        }
        std::string pattern = "*.";
        for (char c : ext) {
          const char lo = static_cast<char>(g_ascii_tolower(c)), up = static_cast<char>(g_ascii_toupper(c));
          if (lo == up) {
            pattern += c;
          } else {
            pattern += '[';
            pattern += lo;
            pattern += up;
            pattern += ']';
          }
        }
        gtk_file_filter_add_pattern(ff, pattern.c_str());
      }
      // A new filter has a floating reference that the chooser takes over, so there is nothing to
      // release here.
      gtk_file_chooser_add_filter(fc, ff);
    }
  }

  // Takes over the caller's reference to the chooser. GTK does not keep a native chooser alive by
  // itself, so releasing it right after showing it would take the dialog away. The response
  // handler first lets the callback read the selection from the chooser, then releases it, and the
  // unique_ptr frees the callback.
  static void show_chooser(GtkFileChooserNative* d, ChooserDone done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    auto* cb = new ChooserDone(std::move(done));
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* nd, gint resp, gpointer p) {
                       std::unique_ptr<ChooserDone> fn(static_cast<ChooserDone*>(p));
                       (*fn)(GTK_FILE_CHOOSER(nd), resp == GTK_RESPONSE_ACCEPT);
                       g_object_unref(nd);
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  }

  GtkWindow* parent_ = nullptr;
};

// State of the one window, used from the main thread: work that starts on other threads goes
// through run_on_main before it looks here. ctx and opts point to locals of run_window and are not
// owned.
struct Shell {
  const GeneratedContext* ctx = nullptr;
  ShellOptions* opts = nullptr;
  std::unique_ptr<CloseGuard> closing;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<GtkDialogs> dialogs;
  GtkWidget* window = nullptr;
  // Set to null by the window's "destroy" handler, while window keeps its old value; this is the
  // field that tells whether the window still exists.
  WebKitWebView* view = nullptr;
  bool loaded = false;
  std::vector<std::pair<std::string, std::string>> pending;  // events waiting for the page to load
  // Current drag.
  GdkDragContext* drag = nullptr;
  // Paths of the drag that the pointer above identifies; that pointer is compared but not
  // dereferenced, so it needs no reference. Empty means that the data has not come yet or held no
  // local file.
  std::vector<std::string> drag_paths;
  bool drag_inside = false;
  // True once the page has had "enter" with its paths for this drag; "over" is held back until
  // then.
  bool enter_sent = false;
  double drag_x = 0, drag_y = 0;
  // Lets the delayed part of on_drag_leave tell a leave that precedes a drop from a real one.
  bool dropping = false;
  // Position of a drop whose paths were not known at the time. on_drag_data_received completes it
  // when they come, or clears it if they are not files or belong to another drag.
  std::optional<std::pair<double, double>> pending_drop;
  // Closing: the page's question on screen, and when the page was last asked (0: not waiting).
  bool page_asking = false;
  gint64 page_asked_at = 0;
};

// The GTK callbacks are plain functions without captures and find their state here. It is set once
// GTK is ready and cleared before the Shell leaves run_window's stack.
Shell* g_shell = nullptr;

void deliver(Shell* s, const std::string& name, const std::string& payload) {
  // After the window is destroyed there is no page left to tell, so the event is dropped, not
  // queued.
  if (!s->view) return;
  if (!s->loaded) {
    s->pending.emplace_back(name, payload);
    return;
  }
  // Name and payload go in as the arguments n and p and are not pasted into the script, so quotes
  // and line breaks in them need no escaping. The test in the script makes the call do nothing on
  // a page without __nvsEmit.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "n", "s", name.c_str());
  g_variant_dict_insert(&dict, "p", "s", payload.c_str());
  webkit_web_view_call_async_javascript_function(s->view, "if (window.__nvsEmit) window.__nvsEmit(n, p);", -1,
                                                 g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void emit_drag(Shell* s, const char* type, double x, double y, bool with_paths) {
  // GTK gives positions in logical pixels and the page is sent device pixels: at scale 2, (100,
  // 50) goes out as (200, 100).
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(s->view));
  Json payload = Json::object();
  payload["type"] = type;
  if (with_paths) payload["paths"] = s->drag_paths;
  payload["position"] = {{"x", x * scale}, {"y", y * scale}};
  // File names on Linux need not be valid UTF-8, and a plain dump would throw on such a path. The
  // replace handler puts the replacement character in the event instead; drag_paths keeps the
  // exact bytes for the native side.
  deliver(s, "nvs://drag-drop", payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The paths are remembered before any event goes out, so a command the page sends in answer to
// "drop" finds them already recorded. A page expects "enter" before "drop", so a missing one is
// sent first; enter_sent is then reset for the next drag.
void finish_drop(Shell* s, double x, double y) {
  remember_dropped_paths(s->drag_paths);
  if (!s->enter_sent) emit_drag(s, "enter", x, y, true);
  s->enter_sent = false;
  emit_drag(s, "drop", x, y, true);
  if (s->opts->on_drop) s->opts->on_drop(s->drag_paths);
  s->pending_drop.reset();
}

// A command's answer to a posted call, as the bridge's script reads it: JSON, bytes, or an error
// text with 422 (the loopback host answers the same way).
void finish_call(WebKitURISchemeRequest* req, InvokeReply reply) {
  switch (reply.kind) {
    case InvokeReply::Kind::Json:
      return finish_with(req, std::move(reply.body), "application/json", std::nullopt);
    case InvokeReply::Kind::Bytes:
      return finish_with(req, std::move(reply.body), "application/octet-stream", std::nullopt);
    case InvokeReply::Kind::Error:
      break;
  }
  finish_with(req, std::move(reply.body), "text/plain; charset=utf-8", std::nullopt, 422);
}

// The whole body of a posted call, split as it is read.
Result<JoinedCallReader::Call, std::string> read_call_body(GInputStream* body, std::size_t announced,
                                                           JoinedKind kind) {
  JoinedCallReader reader(announced, kind);
  std::size_t total = 0;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    // This read blocks, which is why it must stay off the main thread. Zero is the end of the body
    // and a negative count a read error.
    const gssize n = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr);
    if (n == 0) return reader.finish();
    if (n < 0) return err(std::string("malformed call"));
    total += static_cast<std::size_t>(n);
    // The real count is tested as well as the announced one, since Content-Length may be missing
    // or too small. The test comes before the chunk is fed, so the reader does not receive bytes
    // beyond the limit.
    if (total > kMaxRequestBody) return err(std::string("request too large"));
    // When the reader wants no more, the loop stops early and finish() gives the outcome, as it
    // does at the end of the body.
    if (!reader.feed(chunk.data(), static_cast<std::size_t>(n))) return reader.finish();
  }
}

// The body of a posted call is read on a thread of its own; the call then enters the bridge on the
// main thread, which never touches the file: it only moves it on.
void read_posted_call(WebKitURISchemeRequest* req, GInputStream* body, std::size_t announced, JoinedKind kind) {
  // The thread owns one reference to the request and one to the body. The body is released as soon
  // as it is read; the request travels on and is released after its answer, on the failing path as
  // well as the normal one.
  std::thread([req, body, announced, kind] {
    auto call = read_call_body(body, announced, kind);
    g_object_unref(body);
    run_on_main([req, call = std::move(call)]() mutable {
      Shell* s = g_shell;
      // The window may have been closed while the body was being read, in which case a good call
      // is answered "closing". A body that could not be read is answered with its own error text.
      if (!call || !s || !s->bridge) {
        finish_with(req, call ? std::string("closing") : call.error(), "text/plain; charset=utf-8", std::nullopt, 400);
        g_object_unref(req);
        return;
      }
      Caller caller;
      caller.token = s->bridge->token();  // checked before the body was read
      s->bridge->handle(caller, call->name, std::move(call->args_json), std::move(call->joined),
                        [req](InvokeReply r) {
                          // A command may answer from another thread, but the request must be
                          // finished on the main one. The reference held since serve_posted_call
                          // keeps it alive until then.
                          run_on_main([req, r = std::move(r)]() mutable {
                            finish_call(req, std::move(r));
                            g_object_unref(req);
                          });
                        });
    });
  }).detach();
}

// POST nvs://localhost/__invoke: a command call with a file (its text or its bytes) beside its
// arguments. The token is checked before the body is looked at (WebKit's body reader is given only our
// own page's bytes).
void serve_posted_call(Shell* s, WebKitURISchemeRequest* req) {
  const gchar* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* token = headers ? soup_message_headers_get_one(headers, "X-NVS-Token") : nullptr;
  const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  if (!method || std::string_view(method) != "POST" || !token || !same_token(token, s->bridge->token()))
    return finish_with(req, "unauthorized", "text/plain; charset=utf-8", std::nullopt, 401);
  const auto kind = type ? joined_kind(type) : std::nullopt;
  if (!kind) return finish_with(req, "malformed call", "text/plain; charset=utf-8", std::nullopt, 400);
  // headers cannot be null here: without them token would be null too, and the call was refused
  // above.
  const char* length = soup_message_headers_get_one(headers, "Content-Length");
  // A missing or non-numeric length becomes 0 and passes the next test; the limit is then kept by
  // the running count in read_call_body.
  const std::size_t announced = length ? static_cast<std::size_t>(std::strtoull(length, nullptr, 10)) : 0;
  if (announced > kMaxRequestBody)
    return finish_with(req, "request too large", "text/plain; charset=utf-8", std::nullopt, 413);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  if (!body) return finish_with(req, "malformed call", "text/plain; charset=utf-8", std::nullopt, 400);
  // The extra reference keeps the request alive after this callback returns. The body needs none,
  // since the getter already hands over its own.
  read_posted_call(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)), body, announced, *kind);
}

void on_page_scheme(WebKitURISchemeRequest* req, gpointer) {
  Shell* s = g_shell;
  const std::string uri = webkit_uri_scheme_request_get_uri(req);
  if (!starts_with(uri, "nvs://localhost/") && uri != "nvs://localhost") {
    finish_not_found(req, "unknown host");
    return;
  }
  // The whole address is compared, so the same path with a query is looked up as an asset instead.
  if (uri == "nvs://localhost/__invoke") return serve_posted_call(s, req);
  auto served = serve_asset(*s->ctx->assets, uri_path(uri), s->ctx->csp);
  if (!served) {
    finish_not_found(req, served.error());
    return;
  }
  finish_with(req, std::move(served->bytes), served->content_type, served->csp);
}

// Every answer is given whole: the status, exactly the headers given, the body.
void finish_extension_request(WebKitURISchemeRequest* req, extensions::ContentResponse r) {
  const gsize size = r.body.size();
  GBytes* data = g_bytes_new_take(g_memdup2(r.body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps a name that is given twice as two headers, as cookies or policies may need;
  // replacing would leave the last one.
  for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(res, h);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void on_extension_scheme(WebKitURISchemeRequest* req, gpointer) {
  Shell* s = g_shell;
  const gchar* path = webkit_uri_scheme_request_get_path(req);
  // Without a content provider, without a path or for another host, a default-built response is
  // sent, so the request is still finished. The provider is given the path alone, without scheme
  // or host.
  if (!s->opts->extension_content || !path ||
      !starts_with(webkit_uri_scheme_request_get_uri(req), "nvsext://localhost/")) {
    finish_extension_request(req, extensions::ContentResponse{});
    return;
  }
  finish_extension_request(req, s->opts->extension_content(path));
}

// A missing property or one that is not a string gives an empty text. A malformed message
// therefore still reaches the bridge, with empty fields, and gets its reply from there.
std::string js_string_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    gchar* t = jsc_value_to_string(v);
    out = t;
    g_free(t);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer) {
  Shell* s = g_shell;
  std::string token, name, args;
  if (jsc_value_is_object(msg)) {
    token = js_string_property(msg, "token");
    name = js_string_property(msg, "name");
    args = js_string_property(msg, "args");
  }
  // The answer may come after this function has returned, so the reply and the script context each
  // get a reference, released in the main-thread lambda once the value is delivered. Returning
  // TRUE tells WebKit that the answer will come through the reply object.
  webkit_script_message_reply_ref(reply);
  JSCContext* jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));
  Caller caller;
  caller.token = token;
  s->bridge->handle(caller, name, std::move(args), [reply, jsc](InvokeReply r) {
    // The envelope is plain text and is built wherever the command answered; the script value made
    // from it has to wait for the main thread.
    run_on_main([reply, jsc, env = reply_envelope(r)] {
      GBytes* text = g_bytes_new(env.data(), env.size());
      JSCValue* v = jsc_value_new_string_from_bytes(jsc, text);
      g_bytes_unref(text);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  });
  return TRUE;
}

// Keeps the view on its own content: new windows are refused, and navigation is let through for
// the two schemes and "about:blank". A link to an outside site is ignored and the page stays where
// it is. TRUE means decided here; FALSE leaves the decision to WebKit's default, which is also
// what happens for response decisions.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (starts_with(uri, "nvs://localhost/") || starts_with(uri, "nvsext://localhost/") ||
        uri == "about:blank") {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  Shell* s = g_shell;
  // A reload passes here too, so events sent while the new page loads are queued again and not
  // given to the old one.
  if (event == WEBKIT_LOAD_STARTED) s->loaded = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  s->loaded = true;
  // loaded is already true at this point, otherwise deliver would put the events back in the
  // queue. The queue is moved to a local so that the loop does not walk a vector that deliver can
  // append to.
  auto pending = std::move(s->pending);
  s->pending.clear();
  for (auto& [n, p] : pending) deliver(s, n, p);
}

void on_drag_data_received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer) {
  Shell* s = g_shell;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) {
    if (ctx == s->drag) s->pending_drop.reset();  // not a drop of files
    return;
  }
  // A drop waiting under another drag must not be completed with these paths, so it is forgotten
  // before the context is replaced.
  if (ctx != s->drag) s->pending_drop.reset();
  s->drag = ctx;
  s->drag_paths.clear();
  for (gchar** u = uris; *u; ++u) {
    // An address that is not a local file gives null and is skipped, so the list can be shorter
    // than what was dragged, or empty.
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) {
      s->drag_paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  // Sends the "enter" that on_drag_motion held back, at the last position seen. After a drop
  // drag_inside is false, so this is skipped and finish_drop sends "enter" itself.
  if (s->drag_inside && !s->enter_sent) {
    s->enter_sent = true;
    emit_drag(s, "enter", s->drag_x, s->drag_y, true);
  }
  if (s->pending_drop) finish_drop(s, s->pending_drop->first, s->pending_drop->second);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint, gpointer) {
  Shell* s = g_shell;
  // A different context is a new drag: paths and a waiting drop left from the one before must not
  // leak into it.
  if (s->drag != ctx) {
    s->drag = ctx;
    s->drag_paths.clear();
    s->pending_drop.reset();
  }
  s->dropping = false;
  s->drag_x = x;
  s->drag_y = y;
  if (!s->drag_inside) {
    // "enter" carries the paths: it waits for the data, which the web view asks for while moving.
    s->drag_inside = true;
    // If the paths are already known, "enter" goes out now; otherwise on_drag_data_received sends
    // it, and the moves in between are not reported.
    s->enter_sent = !s->drag_paths.empty();
    if (s->enter_sent) emit_drag(s, "enter", x, y, true);
  } else if (s->enter_sent) {
    emit_drag(s, "over", x, y, false);
  }
  // FALSE lets the web view's own handler run after this one; stopping the signal here would keep
  // it from asking for the data.
  return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) {
  // GTK also sends a leave just before a drop: decide once the drop had its chance.
  g_idle_add(
      +[](gpointer) -> gboolean {
        Shell* s = g_shell;
        // Runs when the loop is next idle. If a drop came in the meantime, on_drag_drop has set
        // dropping and cleared drag_inside, so the paths are kept for it; without the delay the
        // page would get "leave" and the drop would find no paths.
        if (s && s->drag_inside && !s->dropping) {
          s->drag_inside = false;
          s->drag = nullptr;
          s->drag_paths.clear();
          Json payload = {{"type", "leave"}};
          deliver(s, "nvs://drag-drop", payload.dump());
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint, gpointer) {
  Shell* s = g_shell;
  s->dropping = true;
  s->drag_inside = false;
  // In the usual order (motion, data, motion, drop) the page gets "enter", "over", "drop", the
  // last from here. If the drop comes before the data, its position is stored and
  // on_drag_data_received sends "enter" and "drop" once the paths are there.
  if (s->drag == ctx && !s->drag_paths.empty()) {
    finish_drop(s, x, y);
  } else {
    s->drag = ctx;
    s->pending_drop = std::make_pair(double(x), double(y));
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A page that has not answered a request to close for this long is taken as hung.
constexpr gint64 kPageAnswerMicros = 3 * G_USEC_PER_SEC;

// The page's "beforeunload" decides whether the window closes now: it asks while it still reads,
// analyses or sends a file. A page that does not answer does not keep the window open.
void close_through_page(Shell* s) {
  if (!s->window) return;
  const gint64 now = g_get_monotonic_time();
  // The limit is 3 seconds from the last question. Asked at 10 s, a second request at 12 s asks
  // again and restarts the count; one at 16 s, 4 s after that, finds the page hung and destroys
  // the window without asking.
  const bool hung = s->page_asked_at != 0 && now - s->page_asked_at > kPageAnswerMicros;
  if (!s->view || !webkit_web_view_get_is_web_process_responsive(s->view) || hung) {
    gtk_widget_destroy(s->window);
    return;
  }
  s->page_asked_at = now;
  webkit_web_view_try_close(s->view);  // "close" follows unless the page keeps it
}

// The page's own question before closing, asked with the window's dialogs; "Annuler" keeps the page.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  Shell* s = g_shell;
  // Other script dialogs, such as alert or prompt, are left to WebKit's own handling.
  if (!s || webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  s->page_asking = true;
  // A dialog proves that the page is alive, so the hung timer stops however long the user takes to
  // choose. page_asking meanwhile makes on_delete swallow further close requests.
  s->page_asked_at = 0;
  MessageBox box;
  const char* message = webkit_script_dialog_get_message(dialog);
  box.message = message && *message ? message : "Une opération de la page est en cours. Fermer quand même ?";
  box.title = "Nivaloe";
  box.kind = "warning";
  box.ok_label = "Fermer";
  box.cancel_label = "Annuler";
  // The user answers after this function has returned, so the dialog needs a reference until the
  // answer is passed on and the dialog closed.
  webkit_script_dialog_ref(dialog);
  s->dialogs->message(std::move(box), [dialog](bool close) {
    if (g_shell) g_shell->page_asking = false;
    webkit_script_dialog_confirm_set_confirmed(dialog, close);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

// "Attendre puis fermer": once the writes have ended, the page is asked in its turn (a moment later,
// so that the last answers have reached it).
void wait_then_close() {
  g_timeout_add(250, +[](gpointer) -> gboolean {
    Shell* s = g_shell;
    // Polling ends if the wait was called off or the shell is gone. Otherwise it looks four times
    // a second: writes that end 600 ms after the start are seen at about 750 ms, and the page is
    // asked at about 1050 ms.
    if (!s || !s->closing || !s->closing->waiting()) return G_SOURCE_REMOVE;
    if (!s->closing->ready_to_close()) return G_SOURCE_CONTINUE;
    g_timeout_add_once(300, +[](gpointer) {
      if (g_shell) close_through_page(g_shell);
    }, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// Returns TRUE in the normal case so that GTK does not destroy the window itself; the destruction
// comes later, from the page's "close" signal or from close_through_page. Without a shell or a
// guard, FALSE lets GTK close at once.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  Shell* s = g_shell;
  if (!s || !s->closing) return FALSE;
  if (s->page_asking) return TRUE;  // the page's question is on screen
  const bool idle = s->closing->request([s](const std::string& question, std::function<void(bool)> answer) {
    MessageBox box;
    box.message = question;
    box.title = "Nivaloe";
    box.kind = "warning";
    box.ok_label = "Attendre puis fermer";
    box.cancel_label = "Annuler";
    s->dialogs->message(std::move(box), [answer = std::move(answer)](bool wait) {
      // The choice is recorded first, because wait_then_close gives up when the guard is not
      // waiting.
      answer(wait);
      if (wait && g_shell) wait_then_close();
    });
  });
  if (idle) close_through_page(s);
  return TRUE;
}



void build_window(Shell* s) {
  const WindowConfig& wc = s->ctx->main_window();

  // Web storage of the page is kept between runs, in the application's own folders.
  const std::string& id = s->ctx->identifier;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* wctx =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  // Both schemes must be known to the context before the view loads its first address, which is
  // itself an "nvs" one.
  webkit_web_context_register_uri_scheme(wctx, "nvs", on_page_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(wctx, "nvsext", on_extension_scheme, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
  // Marked as secure, the schemes are not treated as mixed content. CORS is enabled for "nvs" so
  // that cross-origin requests to it are checked by the usual rules and not refused for their
  // scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sm, "nvs");
  webkit_security_manager_register_uri_scheme_as_secure(sm, "nvsext");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "nvs");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "nvs", nullptr);
  // The detail after "::" has to be the handler name registered above, or on_message would not be
  // called.
  g_signal_connect(ucm, "script-message-with-reply-received::nvs", G_CALLBACK(on_message), nullptr);
  const std::string script = bridge_script(Transport::Window, s->bridge->token());
  // The script carries the token and is put in at document start, so the bridge is there before
  // the page's own scripts run. It goes into the top frame alone: content shown in a nested frame
  // is not handed the token.
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  // The context and the content manager can be given just at construction. The view then holds
  // them, so the local references are dropped.
  s->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(wctx);
  WebKitSettings* settings = webkit_web_view_get_settings(s->view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, s->opts->console_to_stdout);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(s->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(s->view, "create", G_CALLBACK(on_create), nullptr);
  if (wc.drag_drop_enabled) {
    g_signal_connect(s->view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
    g_signal_connect(s->view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(s->view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(s->view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  }

  s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(s->window);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, wc.resizable);
  gtk_window_set_decorated(win, wc.decorations);
  gtk_window_set_deletable(win, wc.closable);
  if (wc.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (!s->ctx->icon_rgba.empty()) {
    GBytes* px = g_bytes_new(s->ctx->icon_rgba.data(), s->ctx->icon_rgba.size());
    // Four bytes a pixel with no padding between rows: an icon of 32 pixels has rows of 128 bytes
    // and needs 4096 bytes in icon_rgba.
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, s->ctx->icon_size,
                                                s->ctx->icon_size, s->ctx->icon_size * 4);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
    g_bytes_unref(px);
  }
  gtk_widget_set_name(s->window, wc.label.c_str());
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  // Closing while writes run asks first, and may wait for their end; then the page has its say.
  s->closing = std::make_unique<CloseGuard>(s->opts->busy);
  g_signal_connect(s->window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(s->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(s->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                     if (g_shell && g_shell->window) gtk_widget_destroy(g_shell->window);
                   }),
                   nullptr);
  g_signal_connect(s->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // Marks the window as gone, so deliver drops later events and run_window does
                     // not destroy it a second time.
                     g_shell->view = nullptr;
                     // Also destroyed after the main loop has ended (by its driver, in the benchmarks).
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   nullptr);

  const std::string url = "nvs://localhost/" + wc.url;
  // Loading starts after the handlers are connected, so that they see the first navigation and its
  // load events from the beginning.
  webkit_web_view_load_uri(s->view, url.c_str());
  gtk_widget_show_all(s->window);
  if (wc.focus) gtk_window_present(win);
}

void focus_main_window() {
  Shell* s = g_shell;
  if (!s || !s->window || !s->view) return;
  gtk_window_deiconify(GTK_WINDOW(s->window));
  gtk_window_present(GTK_WINDOW(s->window));
}

}  // namespace

int run_window(ShellOptions options) {
  std::unique_ptr<InstanceServer> instance;
  if (options.single_instance) {
    // Done before GTK starts, so a second launch ends without opening a display. An error is
    // reported and the application runs on without the rule; a null server means that the
    // arguments were handed over; otherwise the server is kept until run_window returns.
    auto claimed = claim_instance(instance_folder(), options.argv, [](SecondLaunch launch) {
      // Passed on to the main thread because focus_main_window touches GTK widgets.
      run_on_main([argv = std::move(launch.argv)] { on_second_instance(argv, focus_main_window); });
    });
    if (!claimed) {
      std::cerr << "[nvs] instance unique indisponible : " << claimed.error() << "\n";
    } else if (!*claimed) {
      return 0;  // handed to the running instance
    } else {
      instance = std::move(claimed).value();
    }
  }

  const AssetTable& assets = options.assets ? *options.assets : ui_assets();
  auto ctx = build_context_on_large_stack(assets);
  if (!ctx) {
    std::cerr << "[nvs] " << ctx.error() << "\n";
    return 101;
  }

  g_set_prgname(ctx->package.package_name.c_str());
  g_set_application_name(ctx->product_name.c_str());
  int argc = 0;
  // Unlike gtk_init, this returns false when there is no display instead of ending the process, so
  // the failure can be reported with a code.
  if (!gtk_init_check(&argc, nullptr)) {
    std::cerr << "[nvs] Échec du lancement de l'application : impossible d'ouvrir l'affichage\n";
    return 101;
  }

  Shell shell;
  shell.ctx = &ctx.value();
  shell.opts = &options;
  g_shell = &shell;
  // The order follows what each step needs: the bridge takes the dialogs, build_window takes the
  // bridge's token, and the dialogs get their parent once the window exists.
  shell.dialogs = std::make_unique<GtkDialogs>();
  shell.bridge = std::make_unique<Bridge>(*shell.ctx, options.invoker, shell.dialogs.get(), random_token());
  build_window(&shell);
  shell.dialogs->set_parent(GTK_WINDOW(shell.window));
  set_current_dialogs(shell.dialogs.get());
  const int sink = attach_event_sink([](const std::string& n, const std::string& p) {
    // Name and payload are copied because the event is handled later, on the main thread; by then
    // the shell may be gone, hence the test.
    run_on_main([n, p] {
      if (g_shell) deliver(g_shell, n, p);
    });
  });

  int code = 0;
  if (options.setup) {
    // Runs with the sink attached and the window built, so events sent during setup wait in the
    // queue until the page has loaded. A failure skips the main loop but goes through the same
    // cleanup.
    if (auto r = options.setup(); !r) {
      std::cerr << "[nvs] " << r.error() << "\n";
      code = 101;
    }
  }
  if (code == 0) gtk_main();

  detach_event_sink(sink);
  set_current_dialogs(nullptr);
  // The window is still there if the main loop was skipped or was ended by something else. g_shell
  // must be cleared after this line, since the "destroy" handler writes through it without a test.
  if (shell.window && shell.view) gtk_widget_destroy(shell.window);
  g_shell = nullptr;
  return code;
}

}  // namespace nvs::shell
