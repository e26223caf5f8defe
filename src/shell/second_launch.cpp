/*
 * Searches a later launch's arguments for a package path and emits it as an event, after focusing
 * the window if there is one.
 */
#include "shell/second_launch.h"

#include <glib.h>

#include <iostream>

#include "shell/events.h"

namespace nvs::shell {

namespace {

// g_utf8_strdown needs valid UTF-8, so other byte sequences get ASCII-only lowering and their
// extension can still match.
std::string lower(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(l);
    g_free(l);
    return out;
  }
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> package_argument(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string l = lower(argv[i]);
    // "Demo.NVS" is compared as "demo.nvs" but returned as typed; a bare ".nvs" also matches.
    if (l.size() >= 4 && l.compare(l.size() - 4, 4, ".nvs") == 0) return argv[i];
  }
  return std::nullopt;
}

void on_second_instance(const std::vector<std::string>& argv, const std::function<void()>& focus_window) {
  if (focus_window) focus_window();
  auto pkg = package_argument(argv);
  if (!pkg) return;
  if (auto r = emit_event(kPackageOpenedEvent, Json(*pkg)); !r) {
    std::cerr << "[nvs] paquet .nvs non transmis : " << r.error() << "\n";
  }
}

}  // namespace nvs::shell
