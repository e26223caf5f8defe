// Command handlers of the AI assistant that are built: the agent settings and the Groq key.
#include "app/commands_ai.h"

#include "app/agent_settings.h"

namespace nvs::commands {

Reply agent_settings(const CommandContext& ctx, const CommandArgs&) {
  return map_command_result(build_agent_settings(ctx.state->db));
}

Reply set_groq_key(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(key, args.text("key"));
  return map_command_result(store_groq_key(ctx.state->db, key));
}

}  // namespace nvs::commands
