#include "app/commands_rc5.h"

namespace nvs::commands {

Reply rescan_rc5(const CommandContext& ctx, const CommandArgs&) {
  std::lock_guard lock(ctx.state->rc5_watch.mutex);
  if (ctx.state->rc5_watch.value) ctx.state->rc5_watch.value->rescan->store(true);
  return map_unit_result({});
}

}  // namespace nvs::commands
