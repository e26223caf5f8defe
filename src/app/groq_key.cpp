/*
 * Connects the shared API key lookup to the Groq client: the key is looked up at each call, and a
 * failed lookup reaches the client builder as its display text.
 */
#include "app/groq_key.h"

namespace nvs {

const ApiKeySpec& groq_key_source() {
  static const ApiKeySpec spec{"Groq", ai::kGroqKeyFileName, ai::kGroqTokenEnv, ai::kGroqKeyPage};
  return spec;
}

Result<std::string, std::string> lookup_groq_key() {
  auto key = lookup_api_key(groq_key_source());
  if (!key) return err(fmt_api_key_error(key.error()));
  return std::move(key->value);
}

Result<ai::GroqClient, ai::GroqError> new_groq_client_for_user() {
  return ai::new_groq_client(lookup_groq_key());
}

AppError app_error_of(const ai::GroqError& error) { return ai::groq_app_error(error); }

}  // namespace nvs
