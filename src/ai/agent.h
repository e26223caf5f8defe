#pragma once
// The analysis agent: gathers the statistics of the points concerned, writes them with the request
// as the user message and asks the chat model, which never sees raw measurements.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent_prompt.h"
#include "ai/groq.h"
#include "core/app_error.h"
#include "core/result.h"
#include "store/db.h"

namespace nvs::ai {

inline constexpr std::string_view kAgentChatModel = "openai/gpt-oss-20b";
inline constexpr std::size_t kAgentMaxPoints = 8;
inline constexpr std::size_t kAgentProjectAggregateFrom = 16;
inline constexpr std::size_t kAgentQuestionMaxChars = 2000;

struct AgentRequest {
  std::string project_id;
  std::vector<std::string> point_ids;
  std::string kind;
  std::optional<std::string> question;
};
Result<AgentRequest, std::string> read_agent_request(const Json& value);

// The command's reply {text, model, usage}.
Json write_agent_reply(const ChatReply& reply);

// The instruction of a kind for the number of points loaded, or the refusal (`Other`).
Result<std::string, AppError> demande_pour(std::string_view kind, const std::optional<std::string>& question,
                                           std::size_t loaded);

// One chat call with the agent's settings (blocking).
Result<ChatReply, GroqError> run_agent_chat(const GroqClient& client, std::string system_prompt,
                                            std::string user_message);

// Everything after the key check: loading, prompt, chat. `user_name` reads the user's first name
// when the prompt is built; `current_month` is YYYYMM in UTC.
Result<ChatReply, AppError> agent_analyze(
    store::Db& db, const AgentRequest& request, const GroqClient& client,
    const std::function<Result<std::optional<std::string>, store::DbError>(store::Db&)>& user_name,
    std::int64_t current_month);

}  // namespace nvs::ai
