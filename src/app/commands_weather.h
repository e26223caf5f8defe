#pragma once
// Command handlers: Weather-network clients. Each reads its own arguments and answers one Reply.

#include <filesystem>

#include "app/command_context.h"

namespace nvs::commands {

// The Infoclimat request counter file: the first existing "Clee.API/infoclimat_quota.json"
// candidate, else the first candidate (its folder created).
std::filesystem::path infoclimat_quota_path();

Reply infoclimat_settings(const CommandContext& ctx, const CommandArgs& args);
Reply set_infoclimat_key(const CommandContext& ctx, const CommandArgs& args);
Reply set_infoclimat_refresh_minutes(const CommandContext& ctx, const CommandArgs& args);
Reply get_infoclimat_quota(const CommandContext& ctx, const CommandArgs& args);
Reply analyze_infoclimat(const CommandContext& ctx, const CommandArgs& args);
Reply import_infoclimat(const CommandContext& ctx, const CommandArgs& args);
Reply fetch_infoclimat(const CommandContext& ctx, const CommandArgs& args);
Reply romma_settings(const CommandContext& ctx, const CommandArgs& args);
Reply set_romma_key(const CommandContext& ctx, const CommandArgs& args);
Reply set_romma_live_auto(const CommandContext& ctx, const CommandArgs& args);
Reply romma_live_refresh(const CommandContext& ctx, const CommandArgs& args);
Reply analyze_romma(const CommandContext& ctx, const CommandArgs& args);
Reply import_romma(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
