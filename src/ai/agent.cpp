/*
 * Turns a JSON request about measurement points into one chat completion and turns the reply back
 * into JSON. The request's kind decides both which points are read from the store and which French
 * instruction goes with them. Large projects take a shorter path that sends a per-point coverage
 * summary, while other requests load statistics point by point before the instruction is chosen.
 * Both paths end in the same chat call, and a store, validation or chat error ends the analysis at
 * once.
 */
#include "ai/agent.h"

#include "analysis/crossing.h"
#include "core/helpers.h"
#include "core/json_read.h"
#include "core/utf8.h"
#include "store/errors.h"
#include "store/queries.h"

namespace nvs::ai {

namespace {

constexpr std::string_view kBiases =
    "Liste les biais qui pèsent concrètement sur ces données, du plus au moins probable au vu des métadonnées et "
    "des périodes fournies. Pour chacun, dis ce qui permettrait de l'écarter.";
constexpr std::string_view kAnalyze =
    "Analyse cette série : ce que les statistiques disent du site au regard de sa catégorie et de sa taille, ce "
    "qui est cohérent, ce qui ne l'est pas, et ce qui manque pour conclure.";
constexpr std::string_view kCompare =
    "Compare ces points. Attribue les écarts observés à ce qui les explique réellement (catégorie, taille, "
    "facteurs de site, longueur et recouvrement des périodes) et signale les biais possibles avant toute "
    "conclusion sur la puissance relative des sites.";
constexpr std::string_view kProject =
    "Résume l'état de ce projet : couverture des mesures, points sans donnée, périodes hétérogènes, notes "
    "qualitatives des sites et ce qu'il manque pour une comparaison exploitable.";

}  // namespace

// Reads fields in order and stops at the first bad one, so the error describes that field alone.
// The kind is accepted here as any text; demande_pour decides whether it is known.
Result<AgentRequest, std::string> read_agent_request(const Json& value) {
  if (!value.is_object()) return err(invalid_type_text(value, "struct AgentRequest"));
  AgentRequest r;
  JsonRecordReader reader(value);
  if (!(reader.text("project_id", r.project_id) && reader.text("kind", r.kind) &&
        reader.opt_text("question", r.question)))
    return err(reader.take_error());
  // An absent list leaves point_ids empty, but an explicit null is refused because it is not an
  // array.
  if (const auto it = value.find("point_ids"); it != value.end()) {
    if (!it->is_array()) return err(invalid_type_text(*it, "a sequence"));
    for (const Json& id : *it) {
      if (!id.is_string()) return err(invalid_type_text(id, "a string"));
      r.point_ids.push_back(id.get<std::string>());
    }
  }
  return r;
}

Json write_agent_reply(const ChatReply& reply) {
  Json j = Json::object();
  j["text"] = reply.text;
  j["model"] = reply.model;
  if (reply.usage) {
    Json u = Json::object();
    u["prompt_tokens"] = reply.usage->prompt_tokens;
    u["completion_tokens"] = reply.usage->completion_tokens;
    u["total_tokens"] = reply.usage->total_tokens;
    j["usage"] = std::move(u);
  } else {
    // The key is written even without usage figures, so a consumer tests for null rather than for
    // a missing field.
    j["usage"] = nullptr;
  }
  return j;
}

// Maps a kind to its instruction and checks the number of points actually loaded, after the cap in
// agent_analyze, not the number requested.
Result<std::string, AppError> demande_pour(std::string_view kind, const std::optional<std::string>& question,
                                           std::size_t loaded) {
  if (kind == "question") {
    // A missing question and one made only of whitespace both become an empty view and get the
    // same refusal.
    const std::string_view q = question ? utf8::trim(*question) : std::string_view();
    if (q.empty()) return err(AppError::other("La question est vide."));
    // The limit applies to characters after trimming, so accented letters do not count double as
    // they would in bytes. The message spells the limit out and must change together with the
    // constant.
    if (utf8::char_count(q) > kAgentQuestionMaxChars)
      return err(AppError::other("Question trop longue (2 000 caractères au maximum)."));
    return std::string(q);
  }
  if (kind == "biases") return std::string(kBiases);
  if (kind == "analyze") {
    if (loaded != 1) return err(AppError::other("L'analyse de série porte sur un seul point sélectionné."));
    return std::string(kAnalyze);
  }
  if (kind == "compare") {
    if (loaded < 2) return err(AppError::other("La comparaison demande au moins deux points sélectionnés."));
    return std::string(kCompare);
  }
  if (kind == "project") return std::string(kProject);
  return err(AppError::other("Type d'analyse inconnu : « " + std::string(kind) + " »."));
}

// Every kind goes through these settings, so changing the model, token limit or temperature here
// affects both paths of agent_analyze.
Result<ChatReply, GroqError> run_agent_chat(const GroqClient& client, std::string system_prompt,
                                            std::string user_message) {
  ChatRequest chat;
  chat.model = std::string(kAgentChatModel);
  chat.messages = {{"system", std::move(system_prompt)}, {"user", std::move(user_message)}};
  chat.max_tokens = 1200;
  chat.temperature = 0.2f;
  chat.reasoning_effort = "low";
  return groq_chat(client, chat);
}

Result<ChatReply, AppError> agent_analyze(
    store::Db& db, const AgentRequest& request, const GroqClient& client,
    const std::function<Result<std::optional<std::string>, store::DbError>(store::Db&)>& user_name,
    std::int64_t current_month) {
  std::vector<std::string> ids;
  std::size_t left_out = 0;
  if (request.kind == "project") {
    auto points = store::list_project_points(db, request.project_id);
    if (!points) return err(store::app_error_of(points.error()));
    // From this many points on, the project is described by coverage alone and the function
    // returns without calling demande_pour. Below it, all the project's points are loaded and
    // kProject becomes the instruction.
    if (points->size() >= kAgentProjectAggregateFrom) {
      auto coverage = store::project_point_coverage(db, request.project_id);
      if (!coverage) return err(store::app_error_of(coverage.error()));
      auto name = user_name(db);
      if (!name) return err(store::app_error_of(name.error()));
      auto reply = run_agent_chat(client, build_agent_system_prompt(*name),
                                  build_agent_project_block(*points, *coverage, current_month));
      if (!reply) return err(groq_app_error(reply.error()));
      return std::move(*reply);
    }
    for (const auto& p : *points) ids.push_back(p.id);
  } else {
    // Keeps the first ids in request order. With a cap of N, N + 3 ids load N points and leave
    // left_out at 3; project requests never pass here, so their left_out stays 0.
    const std::size_t n = std::min(request.point_ids.size(), kAgentMaxPoints);
    ids.assign(request.point_ids.begin(), request.point_ids.begin() + static_cast<std::ptrdiff_t>(n));
    left_out = request.point_ids.size() - n;
  }
  std::vector<AgentPointData> loaded;
  for (const auto& id : ids) {
    AgentPointData d;
    auto point = store::load_point(db, id);
    if (!point) return err(store::app_error_of(point.error()));
    d.point = std::move(*point);
    // Both optional bounds are left empty, so no date range restricts the aggregates behind the
    // statistics.
    auto days = analysis::point_daily_aggregates(db, id, std::nullopt, std::nullopt);
    if (!days) return err(store::app_error_of(days.error()));
    d.stats = analysis::series_stats_from_days(*days);
    auto series = store::list_point_series(db, id);
    if (!series) return err(store::app_error_of(series.error()));
    d.series_count = series->size();
    for (const auto& s : *series)
      if (s.source_type == store::SourceType::ManualEntry) ++d.manual_series_count;
    loaded.push_back(std::move(d));
  }
  std::string instruction;
  // Runs after loading because it needs the final count, yet before the chat call, so an invalid
  // request never reaches the model. An unknown kind is therefore refused only once its points
  // have been read, and a store error takes precedence.
  NVS_TRY_ASSIGN(instruction, demande_pour(request.kind, request.question, loaded.size()));
  if (left_out > 0)
    instruction += "\n\n(Seuls les " + to_decimal(kAgentMaxPoints) + " premiers points sélectionnés sont joints ; " +
                   to_decimal(left_out) + " autre(s) ont été écartés faute de budget de contexte. Mentionne-le.)";
  auto name = user_name(db);
  if (!name) return err(store::app_error_of(name.error()));
  auto reply = run_agent_chat(client, build_agent_system_prompt(*name), build_agent_points_block(loaded, instruction));
  if (!reply) return err(groq_app_error(reply.error()));
  return std::move(*reply);
}

}  // namespace nvs::ai
