// The same large files along the road of the real window (GTK and WebKitGTK, on a private Xvfb)
// against the same commands POSTed to `nivaloe-host serve` in the same run: a 1 M-row Elitech text
// export (analysis, then import) and a 1 M-row ";" CSV with a decimal comma (delimited preview, then
// import by columns). The window runs in a child of its own on a fresh data folder, driven from its
// own main loop: the file is chosen through the web view's file chooser, the page is clicked through
// scripts. Its time runs from the file's choice to the preview shown, then from the click on
// "Importer" to its toast; the page's longest gap between two frames and the longest stall of the
// window's main thread are recorded meanwhile. The host's time is that of the two POSTs of the page's
// former bodies. Three rounds, the side that goes first alternating; the median ratio counts.
// Goals: the window at most 2 x the host; no frame gap and no stall of the window above 1 s.

#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_shell.h"
#include "bench_util.h"
#include "elitech_sample.h"
#include "serve_host.h"

namespace {

using namespace nvs::bench;
namespace fs = std::filesystem;

constexpr std::size_t kRows = 1'000'000;
constexpr int kRounds = 3;

// A spreadsheet's ";" export with decimal commas, which no reader names: its columns are mapped.
std::string csv_text(std::size_t rows) {
  std::string text = "Horodatage;Température (°C);Humidité (%)\r\n";
  text.reserve(rows * 32 + text.size());
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t ts = kElitechStart + static_cast<std::int64_t>(i) * 60;
    std::string t = std::to_string(elitech_temperature_at(i));
    t = t.substr(0, t.find('.') + 2);
    std::replace(t.begin(), t.end(), '.', ',');
    text += nvs::format_utc_pattern(nvs::UtcInstant{ts, 0}, "%Y-%m-%d %H:%M:%S") + ";" + t + ";" +
            std::to_string(60 + i % 35) + "\r\n";
  }
  return text;
}

struct Road {
  const char* kind;
  const char* title;
  const char* file;
  std::string text;
};

// `nivaloe-host call NAME ARGS` on the window's data: its answer.
nvs::Json host_call(const std::string& exe, const std::string& name, const std::string& args) {
  int fds[2];
  check(::pipe(fds) == 0, "pipe");
  const pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl(exe.c_str(), exe.c_str(), "call", name.c_str(), args.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, name + " failed: " + out);
  return nvs::Json::parse(out);
}

std::string common_fields(const nvs::Json& point_id, const char* file) {
  return R"("point_id":)" + point_id.dump() + R"(,"file_name":")" + file +
         R"(","role":"Primary","clock_offset_seconds":0,"raw_timestamp_was_utc":true,)"
         R"("logger_serial":null,"label":null,"force_duplicate":false)";
}

std::string body_with_content(const char* name, const std::string& before, const std::string& text,
                              const std::string& after) {
  std::string body;
  append_json_string(body, name);
  body += "\n" + before;
  append_json_string(body, text);
  body += after;
  return body;
}

// The two commands POSTed to a host of its own, their bodies made before the clock starts.
double host_road(const std::string& host_exe, const fs::path& dir, const Road& road) {
  Host host(host_exe, dir);
  const auto project = host.call("create_project", R"({"name":"Banc"})");
  const auto point = host.call(
      "create_point", R"({"payload":{"project_id":)" + project["id"].dump() +
                          R"(,"name":"Combe","latitude":45.07,"longitude":5.44,"altitude_m":1180,"category":"Cat3","size":"Gr"}})");
  const bool elitech = std::string(road.kind) == "elitech";
  const std::string first = elitech ? body_with_content("analyze_elitech", R"({"content":)", road.text, "}")
                                    : body_with_content("preview_delimited", R"({"content":)", road.text,
                                                        R"(,"delimiter":null,"max_rows":201})");
  // The import's body up to the mapping, which the preview's answer gives.
  std::string second = elitech ? body_with_content("import_elitech", R"({"payload":{"content":)", road.text,
                                                   "," + common_fields(point["id"], road.file) + "}}")
                               : body_with_content("import_manual", R"({"payload":{"content":)", road.text,
                                                   "," + common_fields(point["id"], road.file) + R"(,"mapping":)");
  second.reserve(second.size() + 1024);
  const auto start = Clock::now();
  auto [status, answer] = host.invoke(first);
  check(status == 200, "host first command: " + answer.substr(0, 300));
  if (!elitech) {
    const auto preview = nvs::Json::parse(answer);
    auto mapping = preview["suggested"];
    mapping["delimiter"] = preview["delimiter"];
    second += mapping.dump() + "}}";
  }
  auto [status2, report] = host.invoke(second);
  const double s = seconds_since(start);
  check(status2 == 200 && nvs::Json::parse(report)["report"]["imported_count"] == kRows,
        "host import: " + report.substr(0, 300));
  return s;
}

// The window's side: what the driver saw.
struct Drive {
  std::string file;
  std::string point_id;
  int stage = 0;
  bool asking = false;  // a script of the driver runs in the page
  bool hooked = false;
  Clock::time_point stage_start = Clock::now(), chosen, previewed, clicked, imported, last_tick;
  double frame_gap = 0, stall = 0;
  std::string gap_during;  // the phase shown when the longest gap ended
  bool timing = false;
};
Drive g_drive;

WebKitWebView* find_view() {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* it = tops; it && !view; it = it->next) {
    GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return view;
}

// Each stage's script answers "wait" until it could act.
std::string stage_script(int stage) {
  const std::string visible = "var vu = function (n) { return n && n.offsetParent !== null; };";
  switch (stage) {
    case 0:
      return visible + "var r = document.querySelector('#projects-body tr'); if (!vu(r)) 'wait'; else { r.click(); 'ok'; }";
    case 1:
      return visible +
             "var b = document.querySelector('#home-actions .home-btn[data-action=\"explore\"]');"
             "if (!vu(b)) 'wait'; else { b.click(); 'ok'; }";
    case 2:
      return "if (!document.querySelector('#points-body .point-row')) 'wait'; else { el('btn-import').click(); 'ok'; }";
    case 3:
      return "if (!el('dlg-import').open) 'wait'; else {"
             "var s = el('import-point'); s.value = '" + g_drive.point_id + "'; s.dispatchEvent(new Event('change'));"
             "var b = window.banc = { dernier: performance.now(), ecart: 0, pendant: '' };"
             "var image = function (t) { if (t - b.dernier > b.ecart) { b.ecart = t - b.dernier;"
             "  b.pendant = el('import-phase').hidden ? 'hors phase' : el('import-phase').textContent.replace(/ \\d+ s$/, ''); }"
             "  b.dernier = t; requestAnimationFrame(image); };"
             "requestAnimationFrame(image); 'ok'; }";
    case 4:
      return "window.banc.ecart = 0; el('import-file').click(); 'ok';";
    case 5:
      return "(!el('import-preview').hidden && el('import-phase').hidden) ? 'ok' : 'wait';";
    case 6:
      return "el('btn-import-submit').click(); 'ok';";
    case 7:
      return "(!el('toast').hidden && el('toast').textContent.indexOf('mesures importées') >= 0) ? 'ok' : 'wait';";
    default:
      return "window.banc.ecart + ' ' + window.banc.pendant;";
  }
}

void on_stage_answer(GObject* view, GAsyncResult* res, gpointer) {
  g_drive.asking = false;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
  if (!v) return;
  gchar* text = jsc_value_to_string(v);
  const std::string answer = text;
  g_free(text);
  g_object_unref(v);
  if (answer == "wait") return;
  const auto now = Clock::now();
  if (g_drive.stage == 5) g_drive.previewed = now;
  if (g_drive.stage == 6) g_drive.clicked = now;
  if (g_drive.stage == 7) {
    g_drive.imported = now;
    g_drive.timing = false;
  }
  if (g_drive.stage == 8) {
    char* rest = nullptr;
    g_drive.frame_gap = std::strtod(answer.c_str(), &rest) / 1000.0;
    g_drive.gap_during = rest && *rest ? rest + 1 : "";
    gtk_main_quit();
    return;
  }
  ++g_drive.stage;
  g_drive.stage_start = now;
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  const gchar* files[] = {g_drive.file.c_str(), nullptr};
  g_drive.chosen = Clock::now();
  g_drive.last_tick = g_drive.chosen;
  g_drive.timing = true;
  webkit_file_chooser_request_select_files(request, files);
  return TRUE;
}

gboolean drive_tick(gpointer) {
  const auto now = Clock::now();
  if (g_drive.timing) {
    g_drive.stall = std::max(g_drive.stall, std::chrono::duration<double>(now - g_drive.last_tick).count());
    g_drive.last_tick = now;
  }
  if (std::chrono::duration<double>(now - g_drive.stage_start).count() > 300) fail("window stuck at stage " + std::to_string(g_drive.stage));
  WebKitWebView* view = find_view();
  if (!view || webkit_web_view_is_loading(view) || g_drive.asking) return G_SOURCE_CONTINUE;
  // The window settles a moment before the file is chosen.
  if (g_drive.stage == 4 && std::chrono::duration<double>(now - g_drive.stage_start).count() < 0.5) return G_SOURCE_CONTINUE;
  if (!g_drive.hooked) {
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
    g_drive.hooked = true;
  }
  g_drive.asking = true;
  const std::string script = stage_script(g_drive.stage);
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, on_stage_answer, nullptr);
  return G_SOURCE_CONTINUE;
}

// In a child: the window on a fresh home, the file chosen and imported. Answers
// "preview import frame_gap stall".
std::string window_road(const std::string& host_exe, const fs::path& dir, const fs::path& file,
                        const std::string& display) {
  // The application's own lines (its insertion progress) would bury the figures.
  check(std::freopen("/dev/null", "w", stdout) != nullptr, "stdout");
  for (const char* sub : {"data", "home", "config"}) fs::create_directories(dir / sub);
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  ::setenv("NVS_DATA_DIR", (dir / "data").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("NVS_IGN_BASE_URL", "http://127.0.0.1:9", 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  host_call(host_exe, "set_user_name", R"({"name":"Banc"})");
  const auto project = host_call(host_exe, "create_project", R"({"name":"Banc"})");
  const auto point = host_call(host_exe, "create_point",
                               R"({"payload":{"project_id":)" + project["id"].dump() +
                                   R"(,"name":"Combe","latitude":45.07,"longitude":5.44,"altitude_m":1180,"category":"Cat3","size":"Gr"}})");
  g_drive.file = file.string();
  g_drive.point_id = point["id"].get<std::string>();
  g_timeout_add(20, drive_tick, nullptr);
  const int code = nvs::run_application_window({"nivaloe"}, false);
  check(code == 0 && g_drive.stage == 8, "the window ended at stage " + std::to_string(g_drive.stage));
  const double preview = std::chrono::duration<double>(g_drive.previewed - g_drive.chosen).count();
  const double imported = std::chrono::duration<double>(g_drive.imported - g_drive.clicked).count();
  char line[160];
  std::snprintf(line, sizeof line, "%f %f %f %f ", preview, imported, g_drive.frame_gap, g_drive.stall);
  return line + g_drive.gap_during + "\n";
}

// A private X server for the windows: its display, and its process to end.
std::pair<std::string, pid_t> start_xvfb() {
  int fds[2];
  check(::pipe(fds) == 0, "pipe");
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  check(!number.empty(), "Xvfb did not start");
  return {":" + number, pid};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string host_exe = host_executable(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("nvs-bench-window-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto [display, xvfb] = start_xvfb();
  std::vector<Road> roads = {
      {"elitech", "Elitech text export (analyze_elitech, import_elitech)", "releve-elitech.txt", elitech_export_text(kRows)},
      {"csv", "\";\" CSV with a decimal comma (preview_delimited, import_manual)", "releve-tableur.csv", csv_text(kRows)},
  };
  std::printf("A large file along the road of the real window (Xvfb) against the same commands POSTed to the host\n");
  for (const auto& road : roads) {
    const fs::path file = dir / road.file;
    std::ofstream(file, std::ios::binary) << road.text;
    std::printf("  %s: %zu k rows, %.1f MiB\n", road.title, kRows / 1000,
                static_cast<double>(road.text.size()) / (1024.0 * 1024.0));
    std::vector<double> ratios;
    double worst_gap = 0, worst_stall = 0;
    for (int r = 0; r < kRounds; ++r) {
      double host_s = 0, preview = 0, imported = 0, gap = 0, stall = 0;
      std::string during;
      const auto host_side = [&] {
        host_s = host_road(host_exe, dir / ("host" + std::to_string(r)), road);
        fs::remove_all(dir / ("host" + std::to_string(r)));
      };
      const auto window_side = [&] {
        const fs::path home = dir / ("window" + std::to_string(r));
        const std::string out = in_child([&] { return window_road(host_exe, home, file, display); });
        int used = 0;
        std::sscanf(out.c_str(), "%lf %lf %lf %lf %n", &preview, &imported, &gap, &stall, &used);
        during = out.substr(static_cast<std::size_t>(used));
        while (!during.empty() && during.back() == '\n') during.pop_back();
        fs::remove_all(home);
      };
      if (r % 2 == 0) {
        host_side();
        window_side();
      } else {
        window_side();
        host_side();
      }
      const double window_s = preview + imported;
      ratios.push_back(window_s / host_s);
      worst_gap = std::max(worst_gap, gap);
      worst_stall = std::max(worst_stall, stall);
      std::printf("    round %d: window %.2f s (preview %.2f s, import %.2f s), longest frame gap %.2f s (%s), "
                  "longest stall of the window %.2f s | host %.2f s | ratio %.2f | load %.2f\n",
                  r + 1, window_s, preview, imported, gap, during.c_str(), stall, host_s, window_s / host_s,
                  load_average());
      std::fflush(stdout);
    }
    const double ratio = median(ratios);
    std::printf("    median ratio %.2f; longest frame gap %.2f s; longest stall %.2f s\n", ratio, worst_gap, worst_stall);
    std::printf("    goals: window <= 2 x host: %s; no gap or stall above 1 s: %s\n", ratio <= 2 ? "met" : "NOT MET",
                worst_gap <= 1 && worst_stall <= 1 ? "met" : "NOT MET");
    fs::remove(file);
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
