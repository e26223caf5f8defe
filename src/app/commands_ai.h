#pragma once
// Command handlers: AI assistant. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"

namespace nvs::commands {

Reply ai_analyze_file(const CommandContext& ctx, const CommandArgs& args);
Reply ai_analyze_vision(const CommandContext& ctx, const CommandArgs& args);
Reply ai_preview_parsed(const CommandContext& ctx, const CommandArgs& args);
Reply import_ai(const CommandContext& ctx, const CommandArgs& args);
Reply agent_settings(const CommandContext& ctx, const CommandArgs& args);
Reply set_groq_key(const CommandContext& ctx, const CommandArgs& args);
Reply agent_analyze(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
