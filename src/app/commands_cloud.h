#pragma once
// Command handlers: Cloud account and sync. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"

namespace nvs::commands {

Reply cloud_status(const CommandContext& ctx, const CommandArgs& args);
Reply cloud_register(const CommandContext& ctx, const CommandArgs& args);
Reply cloud_login(const CommandContext& ctx, const CommandArgs& args);
Reply cloud_logout(const CommandContext& ctx, const CommandArgs& args);
Reply cloud_sync(const CommandContext& ctx, const CommandArgs& args);
Reply cloud_project_prefs(const CommandContext& ctx, const CommandArgs& args);
Reply cloud_set_auto_sync(const CommandContext& ctx, const CommandArgs& args);
Reply cloud_set_project_excluded(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
