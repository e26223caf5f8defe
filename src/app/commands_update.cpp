#include "app/commands_update.h"

#include "core/identity.h"
#include "update/heartbeat.h"

namespace nvs::commands {

Reply confirmer_demarrage_maj(const CommandContext&, const CommandArgs&) {
  update::confirm_update_start();
  return map_unit_result({});
}

Reply consommer_apres_maj(const CommandContext& ctx, const CommandArgs&) {
  bool was_set = false;
  {
    std::lock_guard lock(ctx.state->apres_maj.mutex);
    was_set = ctx.state->apres_maj.value;
    ctx.state->apres_maj.value = false;
  }
  if (!was_set) return respond_optional_text(std::optional<std::string>{});
  return respond_optional_text(std::optional<std::string>(std::string(identity::kVersion)));
}

// Taken once. The package inspection is not built yet: a package given at start is refused as
// not available, while the usual start without one answers null.
Reply get_startup_package(const CommandContext& ctx, const CommandArgs&) {
  std::optional<std::string> package;
  {
    std::lock_guard lock(ctx.state->startup_package.mutex);
    package.swap(ctx.state->startup_package.value);
  }
  if (!package) return respond_optional_text(std::optional<std::string>{});
  return not_available("get_startup_package");
}

}  // namespace nvs::commands
