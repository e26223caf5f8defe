#pragma once
// What the settings screens show of the analysis agent: its model, the state of the Groq key, where
// the key file goes, the free tier's token rate and the user's first name.

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "store/db.h"

namespace nvs {

inline constexpr std::string_view kAgentModel = "openai/gpt-oss-20b";
inline constexpr std::uint64_t kGroqTokensPerMinute = 8000;

// {model, key, key_file, key_signup_url, tokens_per_minute, user_name}; fails only on the database.
Result<Json, AppError> build_agent_settings(store::Db& db);

// Stores a pasted key in the Groq key file; refused texts and the environment-variable warning are
// `Other` errors (the key is written all the same in the latter case).
Result<Json, AppError> store_groq_key(store::Db& db, std::string_view pasted);

}  // namespace nvs
