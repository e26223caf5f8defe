/*
 * Decides which of the shell's own commands a page may call. The constant tables below are
 * expanded once into full command names, each tied to the default window and origin of a Grant.
 * For a call, admitted first separates program commands, which pass at once, from "plugin:"
 * commands, which need a matching grant. Being granted is only permission: Bridge::shell_command
 * still answers "not found" for a name it has no branch for. The two text functions word these two
 * different failures.
 */
#include "shell/acl.h"

#include <span>

namespace nvs::shell {

namespace {

// Standard default permissions of the shell's core modules, and three of the dialog plug-in.
constexpr std::string_view k_app[] = {"version",         "name",
                                      "shell_version",   "identifier",
                                      "bundle_type",     "register_listener",
                                      "remove_listener", "supports_multiple_windows"};
// The injected script's dialog.ask and dialog.confirm both go through `message` with two button
// labels, so they need no entry of their own.
constexpr std::string_view k_dialog[] = {"message", "open", "save"};
constexpr std::string_view k_event[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view k_image[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view k_menu[] = {"new",
                                       "append",
                                       "prepend",
                                       "insert",
                                       "remove",
                                       "remove_at",
                                       "items",
                                       "get",
                                       "popup",
                                       "create_default",
                                       "set_as_app_menu",
                                       "set_as_window_menu",
                                       "text",
                                       "set_text",
                                       "is_enabled",
                                       "set_enabled",
                                       "set_accelerator",
                                       "set_as_windows_menu_for_nsapp",
                                       "set_as_help_menu_for_nsapp",
                                       "is_checked",
                                       "set_checked",
                                       "set_icon"};
constexpr std::string_view k_path[] = {"resolve_directory", "resolve", "normalize", "join",
                                       "dirname",           "extname", "basename",  "is_absolute"};
constexpr std::string_view k_resources[] = {"close"};
constexpr std::string_view k_tray[] = {"new",
                                       "get_by_id",
                                       "remove_by_id",
                                       "set_icon",
                                       "set_menu",
                                       "set_tooltip",
                                       "set_title",
                                       "set_visible",
                                       "set_temp_dir_path",
                                       "set_icon_as_template",
                                       "set_show_menu_on_left_click",
                                       "set_icon_with_as_template"};
constexpr std::string_view k_webview[] = {"get_all_webviews", "webview_position", "webview_size",
                                          "internal_toggle_devtools"};
constexpr std::string_view k_window[] = {"get_all_windows",
                                         "scale_factor",
                                         "inner_position",
                                         "outer_position",
                                         "inner_size",
                                         "outer_size",
                                         "is_fullscreen",
                                         "is_minimized",
                                         "is_maximized",
                                         "is_focused",
                                         "is_decorated",
                                         "is_resizable",
                                         "is_maximizable",
                                         "is_minimizable",
                                         "is_closable",
                                         "is_visible",
                                         "is_enabled",
                                         "is_always_on_top",
                                         "title",
                                         "current_monitor",
                                         "primary_monitor",
                                         "monitor_from_point",
                                         "available_monitors",
                                         "cursor_position",
                                         "theme",
                                         "activity",
                                         "is_always_on_bottom",
                                         "internal_toggle_maximize"};

// Pairs a module name with a view of its command list. The span owns nothing, so it must point at
// arrays of static lifetime like those above.
struct Module {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// A command list takes effect only through its row here: a new module needs both an array and a
// row, otherwise its commands are refused.
constexpr Module kGranted[] = {
    {"app", k_app},         {"dialog", k_dialog}, {"event", k_event},         {"image", k_image},
    {"menu", k_menu},       {"path", k_path},     {"resources", k_resources}, {"tray", k_tray},
    {"webview", k_webview}, {"window", k_window},
};

}  // namespace

// Grants keep the defaults of Grant, window "main" and local origin, because only the command is
// set here.
AccessRules default_access_rules() {
  AccessRules rules;
  for (const auto& m : kGranted) {
    for (auto c : m.commands) {
      Grant g;
      // Builds the exact text that the page sends and admitted compares, for example module
      // "dialog" and command "open" give "plugin:dialog|open".
      g.command = "plugin:" + std::string(m.name) + "|" + std::string(c);
      rules.grants.push_back(std::move(g));
    }
  }
  return rules;
}

// Only the prefix is tested, with case respected; substr shortens itself on a name under seven
// characters, so "plug" is simply false.
bool is_shell_command(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

// Takes the window label and origin as the host saw them, so the same command can be admitted for
// one caller and refused for another.
bool admitted(const AccessRules& rules, std::string_view name, std::string_view window_label,
              bool local_origin) {
  if (!is_shell_command(name)) return true;
  for (const auto& g : rules.grants) {
    // The first grant with this name settles the answer. A second grant of the same command for
    // another window would not be reached, so the list must hold one entry per command.
    if (g.command == name) return g.window == window_label && g.local_origin == local_origin;
  }
  // A shell command that no grant names is refused, which makes refusal the default for new
  // commands.
  return false;
}

std::string acl_refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace nvs::shell
