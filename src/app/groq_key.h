#pragma once
// The Groq key of the AI features: its description for the key store, a client built from the
// key found at the moment of the call (nothing cached), and the Groq failure as an application error.

#include "ai/groq.h"
#include "app/api_keys.h"
#include "core/app_error.h"

namespace nvs {

// ("Groq", "API.Groq.env", "NVS_GROQ_TOKEN", Groq's key page).
const ApiKeySpec& groq_key_source();

// The key from NVS_GROQ_TOKEN or the key file, else the lookup's help text.
Result<std::string, std::string> lookup_groq_key();

// A client for one operation, with the key looked up afresh.
Result<ai::GroqClient, ai::GroqError> new_groq_client_for_user();

// The application error `Groq`, whose display text is the Groq error's text unchanged.
AppError app_error_of(const ai::GroqError& error);

}  // namespace nvs
