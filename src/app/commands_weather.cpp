#include "app/commands_weather.h"

#include "app/commands_import.h"
#include "network/romma_import.h"

namespace nvs::commands {

Reply analyze_romma(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(content, args.text("content"));
  return map_value_result(network::analyze_romma_archive(content));
}

Reply import_romma(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.record("payload", "RommaImportPayload"));
  auto read = network::deserialize_romma_import_payload(std::move(payload));
  if (!read) return reject_with_text(args.refusal("payload", read.error()));
  return outcome_reply(network::import_romma_archive(ctx.state->db, *read));
}

}  // namespace nvs::commands
