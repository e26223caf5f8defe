#pragma once
// Access rules of the page: the program's commands are always admitted; the shell's own commands
// ("plugin:<module>|<command>") only when the capability of the window grants them.

#include <string>
#include <string_view>
#include <vector>

namespace nvs::shell {

struct Grant {
  std::string command;  // full name, e.g. "plugin:dialog|message"
  std::string window = "main";
  bool local_origin = true;
};

struct AccessRules {
  std::vector<Grant> grants;  // resolved at build time, never changed at run time
};

// The rules of the one capability of the window "main".
AccessRules default_access_rules();

// True for a call addressed to the shell or one of its plug-ins rather than to the program.
bool is_shell_command(std::string_view name);

// Whether the call is admitted. Program commands always are.
bool admitted(const AccessRules& rules, std::string_view name, std::string_view window_label,
              bool local_origin);

// "Command {} not allowed by ACL"
std::string acl_refusal(std::string_view name);
// "Command {} not found"
std::string not_found_text(std::string_view name);

}  // namespace nvs::shell
