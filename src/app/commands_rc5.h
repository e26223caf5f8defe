#pragma once
// Command handlers: Elitech RC-5 logger. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"

namespace nvs::commands {

Reply list_rc5_ports(const CommandContext& ctx, const CommandArgs& args);
Reply rescan_rc5(const CommandContext& ctx, const CommandArgs& args);
Reply identify_rc5(const CommandContext& ctx, const CommandArgs& args);
Reply read_rc5(const CommandContext& ctx, const CommandArgs& args);
Reply import_rc5(const CommandContext& ctx, const CommandArgs& args);
Reply check_rc5_clock(const CommandContext& ctx, const CommandArgs& args);
Reply reset_rc5(const CommandContext& ctx, const CommandArgs& args);
Reply stop_rc5(const CommandContext& ctx, const CommandArgs& args);
Reply write_rc5(const CommandContext& ctx, const CommandArgs& args);
Reply build_rc5_export(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
