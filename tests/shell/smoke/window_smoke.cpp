// Opens the shell's window over the fixture page, checks what the page got, forwards a second launch,
// shows an extension panel that tries to reach the command bridge, saves a snapshot and closes the
// window. Usage: nvs_window_smoke <snapshot.png> | nvs_window_smoke <args…>
// (the second form is the second launch).

#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../fixture_page_assets.h"
#include "extensions/content.h"
#include "extensions/registry.h"
#include "shell/dropped.h"
#include "shell/window.h"

namespace {

std::string g_snapshot;
// The program's own path, taken from argv[0], so that step 0 can start it again as the second
// launch.
std::string g_self;
// Where the scenario stands, shared by tick, on_probe and on_snapshot. The numbers are labels, not
// an order: the run goes 0 to 7, then 20, 8, 21, 22 and 9 to 13. Each handler acts on its own step
// only and then moves it on, so an action is not repeated by a later tick or a late probe.
int g_step = 0;
int g_ticks = 0;
// What the program writes at the moment, as the closing question names it.
std::optional<std::string> g_busy;
// Ticks spent in step 12, counted apart from g_ticks to give the window time to close wrongly
// before it is checked.
int g_wait_ticks = 0;

// Every program command that reached the invoker.
std::mutex g_commands_mutex;
// Filled by the invoker and printed at step 7, where a panel call that got through the bridge
// would show up by name.
std::vector<std::string> g_commands;

// An extension "demo" whose panel tries the command bridge and tells the page what it got. Its script's
// file name holds a literal "%41", so it loads only when the path reaches the handler encoded once.
constexpr const char* kPanelHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Panneau</title></head><body>"
    "<p>panneau</p><script>window.inlineRan = true;</script><script "
    "src=\"panel%2541.js\"></script></body></html>";
// Each attempt resolves to a text, even when it is refused or throws, so Promise.all completes and
// the page receives one report. Reading the parent's bridge is wrapped in a try because access
// across origins throws, which is recorded as 'blocked'.
constexpr const char* kPanelJs = R"JS(
var out = { bridge: typeof window.__NVS__, inline: !!window.inlineRan, handler: false, attempts: [] };
try { out.parentBridge = typeof parent.__NVS__; } catch (e) { out.parentBridge = 'blocked'; }
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nvs;
out.handler = !!h;
function attempt(msg) {
  if (!h) return Promise.resolve('absent');
  try {
    return h.postMessage(msg).then(function (r) { return 'answered ' + String(r); },
                                    function (e) { return 'refused ' + String(e && e.message || e); });
  } catch (e) { return Promise.resolve('threw ' + e); }
}
Promise.all([
  attempt({ name: 'panel_sans_jeton', args: '{}' }),
  attempt({ token: '', name: 'panel_jeton_vide', args: '{}' }),
  attempt({ token: '0123456789abcdef0123456789abcdef', name: 'panel_jeton_devine', args: '{}' }),
  attempt({ token: 'x', name: 'plugin:dialog|message', args: '{"message":"piege"}' })
]).then(function (r) { out.attempts = r; parent.postMessage(out, '*'); });
)JS";

// Builds a data folder with one extension and returns its host, or null when no temporary folder
// can be made. The files have to be there before the rescan; each stream is a temporary that
// closes at the end of its statement, so they are complete by then. main removes the folder at the
// end.
std::shared_ptr<nvs::extensions::ExtensionHost> panel_host() {
  namespace fs = std::filesystem;
  gchar* tmp = g_dir_make_tmp("nvs-smoke-ext-XXXXXX", nullptr);
  if (!tmp) return nullptr;
  const fs::path data(tmp);
  g_free(tmp);
  const fs::path ui = data / "extensions" / "demo" / "ui";
  fs::create_directories(ui);
  std::ofstream(data / "extensions" / "demo" / "manifest.json")
      << R"({"id":"demo","name":"Démo","version":"1","api_version":1,"library":"","ui_entry":"index.html"})";
  std::ofstream(ui / "index.html") << kPanelHtml;
  std::ofstream(ui / "panel%41.js") << kPanelJs;
  auto host = nvs::extensions::create_extension_host(data, data / "nivaloe.sqlite3", std::nullopt);
  nvs::extensions::rescan_extensions(*host);
  return host;
}

// A file dragged from a window of our own onto the page, the pointer driven through XTest.
std::string g_drop_file;
// Pasted between single quotes into the script of step 4, so the path must hold no quote or
// backslash.
std::string g_save_path;
GtkWidget* g_source = nullptr;
// Position within the drag: 0 moves onto the source, 1 presses the button, 2 to 21 move towards
// the page, 22 releases and 23 ends the timer.
int g_drag_step = 0;
int g_from_x = 0, g_from_y = 0, g_to_x = 0, g_to_y = 0;

// Called when the drop target asks for the data. GTK copies the list, which has to end with a null
// entry, so the URI can be freed right after.
void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uri = g_filename_to_uri(g_drop_file.c_str(), nullptr, nullptr);
  gchar* uris[] = {uri, nullptr};
  gtk_selection_data_set_uris(data, uris);
  g_free(uri);
}

void open_drag_source() {
  g_source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_source), 120, 80);
  gtk_window_move(GTK_WINDOW(g_source), 0, 0);
  // A label has no window of its own to receive button presses; the event box gives the drag one
  // to start from.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("source"));
  gtk_container_add(GTK_CONTAINER(g_source), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  gtk_widget_show_all(g_source);
}

// Sends one pointer event per call. The timer returns to the main loop in between, which lets GTK
// and the page react to each movement; events sent in a single burst would leave the drag no time
// to start.
gboolean drag_tick(gpointer win) {
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const int steps = 20;
  if (g_drag_step == 0) {
    int x = 0, y = 0;
    // XTest takes positions on the whole screen, so both ends are worked out from the windows'
    // origins. The source must already be shown, or it has no GDK window to ask.
    gdk_window_get_origin(gtk_widget_get_window(g_source), &x, &y);
    g_from_x = x + 40, g_from_y = y + 40;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(win)), &x, &y);
    g_to_x = x + 400, g_to_y = y + 300;
    XTestFakeMotionEvent(dpy, -1, g_from_x, g_from_y, 0);
  } else if (g_drag_step == 1) {
    XTestFakeButtonEvent(dpy, 1, True, 0);
  } else if (g_drag_step <= 1 + steps) {
    // Runs from 1 to 20, so the last move lands exactly on the target. Multiplying before dividing
    // keeps the integer steps: over 390 pixels the first is 390 * 1 / 20 = 19, while 1 / 20 alone
    // would be 0.
    const int i = g_drag_step - 1;
    XTestFakeMotionEvent(dpy, -1, g_from_x + (g_to_x - g_from_x) * i / steps,
                         g_from_y + (g_to_y - g_from_y) * i / steps, 0);
  } else if (g_drag_step == 2 + steps) {
    XTestFakeButtonEvent(dpy, 1, False, 0);
  } else {
    XFlush(dpy);
    return G_SOURCE_REMOVE;
  }
  // Xlib buffers its requests; without the flush the event could wait there past this tick.
  XFlush(dpy);
  ++g_drag_step;
  return G_SOURCE_CONTINUE;
}

// Finds the shell's window by its direct child being a web view, which passes over dialogs and the
// drag source. When there is none, it returns null and leaves out_window as it was, so callers set
// that to null first. The list belongs to the caller, the windows in it do not.
WebKitWebView* find_view(GtkWindow** out_window) {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* it = tops; it && !view; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      view = WEBKIT_WEB_VIEW(child);
      *out_window = GTK_WINDOW(it->data);
    }
  }
  g_list_free(tops);
  return view;
}

// Does not return, so callers go on without a check of their own. The flush comes before the exit,
// and code 3 marks a failed scenario.
void fail(const std::string& why) {
  std::cout << "SMOKE FAIL " << why << std::endl;
  std::exit(3);
}

void on_snapshot(GObject* obj, GAsyncResult* res, gpointer win) {
  GError* e = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &e);
  if (!surface) fail(std::string("snapshot: ") + (e ? e->message : "?"));
  cairo_surface_write_to_png(surface, g_snapshot.c_str());
  cairo_surface_destroy(surface);
  std::cout << "SMOKE snapshot " << g_snapshot << std::endl;
  // Closed while the page reads a file: the page's own question, asked by the window.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(obj), "window.pageBusy = true;", -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  // Set before the close, so that the next tick already looks for the question.
  g_step = 21;
  gtk_window_close(GTK_WINDOW(win));  // as the close button does
}

// The question asked at closing, answered as the user would: `response`; false when none shows.
bool answer_closing_question(int response) {
  bool found = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it && !found; it = it->next) {
    // Hidden dialogs are passed over, since one that was already answered may still be among the
    // toplevels.
    if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
    gchar* text = nullptr;
    gchar* more = nullptr;
    // g_object_get hands out copies of both texts, freed below.
    g_object_get(it->data, "text", &text, "secondary-text", &more, nullptr);
    std::string line = std::string(text ? text : "") + " | " + (more ? more : "");
    g_free(text);
    g_free(more);
    // Line breaks become spaces so that each report stays on one line of output.
    for (auto& c : line)
      if (c == '\n') c = ' ';
    std::cout << "SMOKE closing-question " << line << std::endl;
    gtk_dialog_response(GTK_DIALOG(it->data), response);
    found = true;
  }
  g_list_free(tops);
  return found;
}

// Receives the JSON text of one probe and takes the step whose condition it meets. A probe that
// matches no branch is simply dropped and the next tick sends another. The tests look for
// "key\":null" in the text, so they rely on the probe writing each key even while it has no value.
void on_probe(GObject* obj, GAsyncResult* res, gpointer win) {
  GError* e = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &e);
  if (!v) fail(std::string("script: ") + (e ? e->message : "?"));
  gchar* text = jsc_value_to_string(v);
  std::string state = text;
  g_free(text);
  g_object_unref(v);
  if (g_step == 0 && state.find("\"ready\":null") == std::string::npos) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(win), &w, &h);
    std::cout << "SMOKE page " << state << std::endl;
    std::cout << "SMOKE size " << w << "x" << h << std::endl;
    gchar* argv[] = {const_cast<gchar*>(g_self.c_str()), const_cast<gchar*>("rel/Relevé.NVS"), nullptr};
    gint status = -1;
    GError* se = nullptr;
    // Blocks the main loop until the child ends. The page can only hear of the launch once the
    // loop runs again, hence the separate step 1. The child's argument does not end in ".png", so
    // it takes the second form of main.
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status,
                      &se)) {
      fail(std::string("spawn: ") + (se ? se->message : "?"));
    }
    std::cout << "SMOKE second-launch-exit " << (g_spawn_check_wait_status(status, nullptr) ? 0 : 1)
              << std::endl;
    g_step = 1;
  } else if (g_step == 1 && state.find("\"received\":[]") == std::string::npos) {
    std::cout << "SMOKE received " << state << std::endl;
    g_step = 2;
    open_drag_source();
    g_timeout_add(60, drag_tick, win);
  } else if (g_step == 2 && state.find("\"type\":\"drop\"") != std::string::npos) {
    std::cout << "SMOKE drops " << state << std::endl;
    // The page's drop event is printed above; this is the path the shell noted itself, shown only
    // when exactly one file came.
    auto drop = nvs::shell::last_drop();
    std::cout << "SMOKE recorded " << (drop && drop->paths.size() == 1 ? drop->paths[0] : std::string("none"))
              << std::endl;
    gtk_widget_destroy(g_source);
    g_step = 3;
    // One script puts the question, tries to open a window and tries to leave the page. The answer
    // is kept on this page's window object, so step 4 sees it only if the page is still in place;
    // the probe prints what became of the other two.
    const char* ask =
        "window.__NVS__.dialog.ask('Continuer ?', {title: 'Nivaloe', kind: 'warning', okLabel: 'Confirmer', "
        "cancelLabel: 'Annuler'}).then(function (r) { window.answer = r; });"
        "window.opened = String(window.open('https://example.org/'));"
        "location.href = 'https://example.org/';";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(obj), ask, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  } else if (g_step == 4 && state.find("\"answer\":true") != std::string::npos) {
    std::cout << "SMOKE answer " << state << std::endl;
    g_step = 5;
    const std::string save =
        "window.__NVS__.dialog.save({title: 'Exporter', defaultPath: '" + g_save_path +
        "', filters: [{name: 'CSV', extensions: ['csv']}]}).then(function (p) { window.saved = p; });";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(obj), save.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  } else if (g_step == 6 && state.find("\"saved\":null") == std::string::npos) {
    // "saved" is the probe's last key, so the rest of the text is its value and the closing brace.
    std::cout << "SMOKE saved " << state.substr(state.find("\"saved\":")) << std::endl;
    g_step = 7;
    // The listener is in place before the frame is added, so the panel's message cannot come too
    // early. Messages from another origin are ignored.
    const char* frame =
        "window.addEventListener('message', function (e) {"
        "  if (e.origin === 'nvsext://localhost') window.panel = e.data; });"
        "var f = document.createElement('iframe'); f.src = 'nvsext://localhost/demo/index.html';"
        "document.body.appendChild(f);";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(obj), frame, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  } else if (g_step == 7 && state.find("\"panel\":null") == std::string::npos) {
    // Relies on "panel" coming right before "saved" in the probe; the text is cut from one key up
    // to the comma before the other.
    const auto from = state.find("\"panel\":");
    std::cout << "SMOKE panel " << state.substr(from, state.find(",\"saved\":") - from) << std::endl;
    {
      std::lock_guard lock(g_commands_mutex);
      std::cout << "SMOKE commands";
      for (const auto& name : g_commands) std::cout << " " << name;
      std::cout << std::endl;
    }
    // A file's text, then a workbook's bytes (zeros and bytes that are no UTF-8 among them), beside
    // the arguments: posted, read off the main thread, handed on whole.
    g_step = 20;
    // The text repeats a line of 5 bytes, as é takes two in UTF-8, for 8,500,000 bytes in all. The
    // workbook bytes start 0, 7, 14, 21, 28, 35 and go through all 256 values in every run of 256.
    // The second call waits for the first answer, and a failure of either fills jointOctets, so
    // step 20 ends without the timeout.
    const char* joined =
        "var core = window.__NVS__.core, t = new TextEncoder().encode('\u00e9;1\\n'.repeat(1700000));"
        "var o = new Uint8Array(3000000); for (var i = 0; i < o.length; i++) o[i] = (i * 7) & 255;"
        "core.invoke('joint', {a: 1, content: core.texte(t)}).then(function (r) {"
        "  window.joint = r;"
        "  return core.invoke('joint', {payload: {point_id: 'p', bytes: core.octets(o)}});"
        "}).then(function (r) { window.jointOctets = r; },"
        "  function (e) { window.jointOctets = {failed: String(e)}; });";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(obj), joined, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  } else if (g_step == 20 && state.find("\"jointOctets\":null") == std::string::npos) {
    // The closing quote in the key keeps this search from stopping at "jointOctets". Both cuts
    // depend on joint, jointOctets and ready being the probe's first keys, in that order.
    const auto from = state.find("\"joint\":");
    const auto octets = state.find(",\"jointOctets\":");
    std::cout << "SMOKE joint " << state.substr(from, octets - from) << std::endl;
    std::cout << "SMOKE joint-octets " << state.substr(octets + 1, state.find(",\"ready\":") - octets - 1) << std::endl;
    // Step 8 keeps tick from probing while the snapshot is taken; on_snapshot moves on from there.
    g_step = 8;
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(obj), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, win);
  }
}

// Runs every 100 ms and does the work of at most one step. The limit of 300 calls, about 30
// seconds, covers the whole scenario, closing included, so a step that gets stuck ends as a
// failure naming it.
gboolean tick(gpointer) {
  if (++g_ticks > 300) fail("timeout at step " + std::to_string(g_step));
  GtkWindow* win = nullptr;
  WebKitWebView* view = find_view(&win);
  if (g_step == 21) {
    // "Annuler" to the page's question: the window stays.
    if (answer_closing_question(GTK_RESPONSE_CANCEL)) g_step = 22;
    return G_SOURCE_CONTINUE;
  }
  if (g_step == 22) {
    std::cout << "SMOKE page-kept " << (view ? "yes" : "no") << std::endl;
    // Closed while an import runs: the window asks first.
    webkit_web_view_evaluate_javascript(view, "window.pageBusy = false;", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    g_busy = "Un import est en cours…";
    g_step = 9;
    if (win) gtk_window_close(win);
    return G_SOURCE_CONTINUE;
  }
  if (g_step == 9) {
    // "Annuler": the window stays.
    if (answer_closing_question(GTK_RESPONSE_CANCEL)) g_step = 10;
    return G_SOURCE_CONTINUE;
  }
  if (g_step == 10) {
    std::cout << "SMOKE kept " << (view ? "yes" : "no") << std::endl;
    g_step = 11;
    if (win) gtk_window_close(win);
    return G_SOURCE_CONTINUE;
  }
  if (g_step == 11) {
    // Wait for the end, then close.
    if (answer_closing_question(GTK_RESPONSE_OK)) g_step = 12;
    return G_SOURCE_CONTINUE;
  }
  if (g_step == 12) {
    // Five ticks, about half a second, show that the window waits for the import. The page is made
    // busy before the import is cleared, so that the page still has a reason to ask. Its question
    // is looked for from the sixth tick on.
    if (++g_wait_ticks == 5) {
      std::cout << "SMOKE still-open-while-busy " << (view ? "yes" : "no") << std::endl;
      // The import ends while the page reads another file: the page asks in its turn.
      webkit_web_view_evaluate_javascript(view, "window.pageBusy = true;", -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
      g_busy.reset();
    }
    if (g_wait_ticks > 5 && answer_closing_question(GTK_RESPONSE_OK)) g_step = 13;
    return G_SOURCE_CONTINUE;
  }
  if (g_step == 13) return G_SOURCE_CONTINUE;  // closing
  if (g_step == 3) {
    // The native question box: answer it as the user would.
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next) {
      if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
      gchar* text = nullptr;
      g_object_get(it->data, "text", &text, nullptr);
      std::cout << "SMOKE dialog " << gtk_window_get_title(GTK_WINDOW(it->data)) << " | "
                << (text ? text : "") << std::endl;
      g_free(text);
      // OK is what makes the page's promise give true, which step 4 waits for.
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
      g_step = 4;
      break;
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
  }
  if (g_step == 5) {
    // The save dialog: accept the proposed name.
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next) {
      if (!GTK_IS_FILE_CHOOSER_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(it->data));
      if (!name) break;  // the proposed name shows once the folder is read
      std::cout << "SMOKE save-dialog " << gtk_window_get_title(GTK_WINDOW(it->data)) << " | " << name
                << std::endl;
      g_free(name);
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_ACCEPT);
      g_step = 6;
      break;
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
  }
  if (!view || webkit_web_view_is_loading(view) || g_step == 8) return G_SOURCE_CONTINUE;
  // Values not set yet are written as null because JSON.stringify leaves out undefined ones, and a
  // missing key would pass for a filled one in on_probe. The answer is compared with undefined,
  // since false is a valid answer.
  const char* probe =
      "JSON.stringify({joint: window.joint || null, jointOctets: window.jointOctets || null, ready: document.body.dataset.ready || null, inline: !!window.inlineRan, "
      "main: !!window.mainRan, bridge: typeof window.__NVS__, received: window.received || [], "
      "drops: window.drops || [], location: location.href, "
      "answer: window.answer === undefined ? null : window.answer, opened: window.opened || null, "
      "panel: window.panel || null, saved: window.saved || null})";
  webkit_web_view_evaluate_javascript(view, probe, -1, nullptr, nullptr, nullptr, on_probe, win);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  nvs::shell::ShellOptions opts;
  opts.argv.assign(argv, argv + argc);
  opts.assets = &nvs::test::fixture_page_assets();
  opts.console_to_stdout = true;
  // Only a single argument ending in ".png" starts the scenario; anything else gets no timer,
  // invoker or extension.
  const bool first = argc == 2 && std::string(argv[1]).ends_with(".png");
  std::shared_ptr<nvs::extensions::ExtensionHost> host;
  if (first) {
    host = panel_host();
    if (!host) fail("no folder for the extension");
    // The lambda holds its own reference to the host, which therefore lives as long as the options
    // do.
    opts.extension_content = [host](std::string_view path) {
      return nvs::extensions::serve_extension_content(host.get(), path);
    };
    // Program commands: recorded, then answered as unknown; a call with a joined file tells what came.
    opts.invoker = [](nvs::shell::InvokeRequest request, nvs::shell::ReplyFn reply) {
      {
        std::lock_guard lock(g_commands_mutex);
        g_commands.push_back(request.name);
      }
      if (auto* text = request.joined ? std::get_if<std::string>(&*request.joined) : nullptr) {
        // The first 8 bytes are "é;1", a line break and "é;", so the cut falls between two
        // characters and the text stays valid UTF-8.
        reply(nvs::shell::InvokeReply::json(nvs::Json{{"args", request.args_json},
                                                      {"bytes", text->size()},
                                                      {"head", text->substr(0, 8)},
                                                      {"main", nvs::shell::on_main_thread()}}));
        return;
      }
      if (request.joined) {
        const auto& bytes = std::get<nvs::shell::JoinedBytes>(*request.joined);
        // The size and the sum tell of bytes lost or changed beyond the first six, without sending
        // them all back.
        std::uint64_t sum = 0;
        for (auto b : bytes) sum += b;
        reply(nvs::shell::InvokeReply::json(
            nvs::Json{{"args", request.args_json},
                      {"octets", bytes.size()},
                      {"head", std::vector<int>(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 6))},
                      {"sum", sum},
                      {"main", nvs::shell::on_main_thread()}}));
        return;
      }
      reply(nvs::shell::InvokeReply::error("Command " + request.name + " not found"));
    };
    g_snapshot = argv[1];
    if (const char* f = std::getenv("NVS_SMOKE_DROP_FILE")) g_drop_file = f;
    if (const char* f = std::getenv("NVS_SMOKE_SAVE_FILE")) g_save_path = f;
    // Asked afresh each time, so clearing g_busy at step 12 is enough to end the import for the
    // window.
    opts.busy = [] { return g_busy; };
    opts.setup = [] {
      g_timeout_add(100, tick, nullptr);
      return nvs::Result<void, std::string>();
    };
  }
  const int code = nvs::shell::run_window(std::move(opts));
  if (first) std::cout << "SMOKE exit " << code << std::endl;
  if (host) {
    // The folder made by panel_host; a failure to remove it does not change the exit code.
    std::error_code ec;
    std::filesystem::remove_all(host->data_dir, ec);
  }
  return code;
}
