#pragma once
// Command handlers: Import pipeline and file readers. Each reads its own arguments and answers one Reply.

#include "app/command_context.h"
#include "import/types.h"

namespace nvs::commands {

// The answer of every import: the outcome's JSON, or the application error.
Reply outcome_reply(Result<import::ImportOutcome, AppError> result);


Reply detect_import_format(const CommandContext& ctx, const CommandArgs& args);
Reply read_dropped_file(const CommandContext& ctx, const CommandArgs& args);
Reply preview_delimited(const CommandContext& ctx, const CommandArgs& args);
Reply analyze_elitech(const CommandContext& ctx, const CommandArgs& args);
Reply import_elitech(const CommandContext& ctx, const CommandArgs& args);
Reply analyze_elitech_xlsx(const CommandContext& ctx, const CommandArgs& args);
Reply import_elitech_xlsx(const CommandContext& ctx, const CommandArgs& args);
Reply import_manual(const CommandContext& ctx, const CommandArgs& args);
Reply import_manual_entry(const CommandContext& ctx, const CommandArgs& args);

}  // namespace nvs::commands
