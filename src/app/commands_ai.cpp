// Command handlers of the AI assistant: file-structure analysis, mapping preview, image reading,
// AI import, the analysis agent, its settings and the Groq key.
#include "app/commands_ai.h"

#include <ctime>
#include <exception>

#include "ai/agent.h"
#include "ai/ai_import.h"
#include "ai/file_analysis.h"
#include "ai/vision.h"
#include "app/agent_settings.h"
#include "app/commands_import.h"
#include "app/groq_key.h"
#include "app/user_name.h"

namespace nvs::commands {

namespace {

// Packs year and month into one integer that sorts in calendar order: January 2025 has tm_year 125
// and tm_mon 0, so it gives (125 + 1900) * 100 + 1 = 202501. UTC makes the month change at the
// same instant whatever the local time zone.
std::int64_t current_utc_month() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, whereas std::gmtime may share one static buffer between
  // threads.
  gmtime_r(&now, &tm);
  return static_cast<std::int64_t>(tm.tm_year + 1900) * 100 + (tm.tm_mon + 1);
}

}  // namespace

// The temporary from db.read() lives until the end of the full expression, so it covers the whole
// build of the settings.
Reply agent_settings(const CommandContext& ctx, const CommandArgs&) {
  return map_command_result(build_agent_settings(*ctx.state->db.read()));
}

Reply set_groq_key(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(key, args.text("key"));
  return map_command_result(store_groq_key(*ctx.state->db.read(), key));
}

// Two kinds of failure leave by different ways: a malformed payload is refused as an argument
// error naming "payload", while a failed analysis is answered as a serialized AppError.
Reply ai_analyze_file(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "AiFileAnalysisRequest"));
  auto request = ai::read_ai_file_analysis_request(std::move(payload));
  if (!request) return reject_with_text(args.refusal("payload", request.error()));
  try {
    // The client result is passed on unopened, so a client that could not be created is left for
    // the analysis to report.
    auto analysis = ai::analyze_file_with_ai(new_groq_client_for_user(), *request);
    if (!analysis) return Rejection{serialize_app_error(analysis.error())};
    return answer_json(ai::write_ai_file_analysis(*analysis));
  } catch (const std::exception& e) {
    return Rejection{serialize_app_error(
        AppError::other("L'opération s'est interrompue de façon inattendue (" + std::string(e.what()) + "). Réessayez."))};
  }
}

// Applies a mapping supplied by the caller, so no AI client is created here. The content is read
// as a view, which must not be kept beyond this call.
Reply ai_preview_parsed(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(content, args.text_view("content"));
  NVS_ARG(mapping_json, args.record("mapping", "AiFileMapping"));
  auto mapping = ai::read_ai_file_mapping(mapping_json);
  if (!mapping) return reject_with_text(args.refusal("mapping", mapping.error()));
  auto analysis = ai::preview_parsed(content, *mapping);
  if (!analysis) return Rejection{serialize_app_error(analysis.error())};
  return answer_json(ai::write_ai_file_analysis(*analysis));
}

Reply ai_analyze_vision(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "AiVisionAnalysisRequest"));
  auto request = ai::read_ai_vision_request(std::move(payload));
  if (!request) return reject_with_text(args.refusal("payload", request.error()));
  // The block covers creating the client, the analysis and writing the answer, so a std::exception
  // from any of them becomes a rejection the page can show.
  try {
    auto analysis = ai::analyze_image_with_ai(new_groq_client_for_user(), *request);
    if (!analysis) return Rejection{serialize_app_error(analysis.error())};
    return answer_json(ai::write_ai_vision_analysis(*analysis));
  } catch (const std::exception& e) {
    return Rejection{serialize_app_error(AppError::other(
        "La lecture de l'image s'est interrompue de façon inattendue (" + std::string(e.what()) + "). Réessayez."))};
  }
}

Reply import_ai(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "AiImportPayload"));
  auto read = ai::read_ai_import_payload(std::move(payload));
  if (!read) return reject_with_text(args.refusal("payload", read.error()));
  // The import receives the database itself rather than a reader, and takes over the parsed
  // payload by move.
  return outcome_reply(ai::import_ai(ctx.state->db, std::move(*read)));
}

Reply agent_analyze(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "AgentRequest"));
  auto request = ai::read_agent_request(payload);
  if (!request) return reject_with_text(args.refusal("payload", request.error()));
  // The key comes first: nothing is read nor sent without it.
  const KeyStatus status = api_key_status(groq_key_source());
  // The problem text is optional; without one the message simply ends after its first sentence.
  if (!status.configured)
    return Rejection{serialize_app_error(AppError::other("Agent IA indisponible. " + status.problem.value_or("")))};
  // A configured key does not guarantee a client, so the result is checked before *client is
  // dereferenced below.
  auto client = new_groq_client_for_user();
  if (!client) return Rejection{serialize_app_error(app_error_of(client.error()))};
  try {
    // load_user_name is passed as a callable, so the agent decides when to call it. The month is
    // computed once before the call and stays the same even if the run crosses into the next
    // month.
    auto reply = ai::agent_analyze(ctx.state->db, *request, *client, load_user_name, current_utc_month());
    if (!reply) return Rejection{serialize_app_error(reply.error())};
    return answer_json(ai::write_agent_reply(*reply));
  } catch (const std::exception& e) {
    return Rejection{serialize_app_error(AppError::other("L'analyse n'a pas pu aboutir : " + std::string(e.what())))};
  }
}

}  // namespace nvs::commands
