#pragma once
// Command handlers: Shell commands. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"

namespace nvs::commands {

Reply get_user_name(const CommandContext& ctx, const CommandArgs& args);
Reply set_user_name(const CommandContext& ctx, const CommandArgs& args);
Reply clear_all_data(const CommandContext& ctx, const CommandArgs& args);
Reply open_external_url(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
