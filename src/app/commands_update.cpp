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

}  // namespace nvs::commands
