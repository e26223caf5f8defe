#pragma once
// Command handlers: Sharing by code. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"

namespace nvs::commands {

Reply share_create(const CommandContext& ctx, const CommandArgs& args);
Reply share_preview(const CommandContext& ctx, const CommandArgs& args);
Reply share_import(const CommandContext& ctx, const CommandArgs& args);
Reply share_list_issued(const CommandContext& ctx, const CommandArgs& args);
Reply share_revoke(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
