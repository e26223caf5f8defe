// Commands whose subsystem this version does not hold yet: each reads its arguments exactly as
// the page sends them, then answers that the function is not available. A subsystem that lands
// moves its handlers out of this file into its own commands_<subsystem>.cpp.

#include "app/commands_analysis.h"
#include "app/commands_cloud.h"
#include "app/commands_import.h"
#include "app/commands_shell.h"
#include "app/commands_store.h"
#include "app/commands_update.h"
#include "app/commands_weather.h"

namespace nvs::commands {


Reply update_settings(const CommandContext&, const CommandArgs&) { return not_available("update_settings"); }

Reply set_update_mode(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.enumeration("mode", {"notify", "off"}));
  return not_available("set_update_mode");
}

Reply set_update_channel(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.enumeration("channel", {"stable", "beta"}));
  return not_available("set_update_channel");
}

Reply skip_update_version(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("version"));
  return not_available("skip_update_version");
}

Reply check_for_update(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.boolean("manual"));
  return not_available("check_for_update");
}

Reply open_update_download(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("url"));
  return not_available("open_update_download");
}

Reply inspect_nvs_package(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("path"));
  return not_available("inspect_nvs_package");
}

Reply apply_nvs_package(const CommandContext&, const CommandArgs& args) {
  NVS_ARG_CHECK(args.text("path"));
  return not_available("apply_nvs_package");
}

}  // namespace nvs::commands
