#pragma once
// The generated context: the built-in configuration of the window and the page, the page's access rules,
// the embedded assets and the window icon. Built once per process, never changed afterwards.

#include <string>
#include <vector>

#include "core/result.h"
#include "shell/acl.h"
#include "shell/assets.h"

namespace nvs::shell {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool fullscreen = false, maximized = false;
  bool drag_drop_enabled = true;
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre;
};

struct PackageInfo {
  std::string name;
  std::string version;
  SemVer semver;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::string csp;                    // configured policy; script digests are added when HTML is served
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  AccessRules access;
  const AssetTable* assets = nullptr;
  int icon_size = 0;  // the window icon: icon_size x icon_size RGBA pixels
  std::vector<unsigned char> icon_rgba;
  std::vector<std::string> injected_scripts;  // names of the start-up scripts, in injection order

  const WindowConfig& main_window() const { return windows.front(); }
};

inline constexpr std::string_view kPageScheme = "nvs";
inline constexpr std::string_view kExtensionScheme = "nvsext";

// Parses "major.minor.patch[-pre]".
Result<SemVer, std::string> parse_semver(std::string_view text);

// Builds the context around `assets` (which must outlive it).
Result<GeneratedContext, std::string> generated_context(const AssetTable& assets);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
Result<GeneratedContext, std::string> build_context_on_large_stack(const AssetTable& assets);

}  // namespace nvs::shell
