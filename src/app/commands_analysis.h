#pragma once
// Command handlers: Analysis, export and map. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"

namespace nvs::commands {

Reply cross_analysis(const CommandContext& ctx, const CommandArgs& args);
Reply cross_monthly(const CommandContext& ctx, const CommandArgs& args);
Reply build_export(const CommandContext& ctx, const CommandArgs& args);
Reply save_export_file(const CommandContext& ctx, const CommandArgs& args);
Reply get_tile(const CommandContext& ctx, const CommandArgs& args);
Reply download_tile_area(const CommandContext& ctx, const CommandArgs& args);
Reply tiles_cache_info(const CommandContext& ctx, const CommandArgs& args);
Reply clear_tiles_cache(const CommandContext& ctx, const CommandArgs& args);
Reply ign_altitude(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
