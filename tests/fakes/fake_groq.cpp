/*
 * Builds chat-completion answers as Scenario values and registers one POST route whose handler
 * returns such a value. Both builders fill a Json object and serialise it into the scenario body;
 * the success one keeps the default status, while the refusal sets the status it is given.
 */
#include "fakes/fake_groq.h"

#include "core/json_strict.h"

namespace nvs::fakes {

Scenario groq_answer(std::optional<std::string> content, std::string finish_reason, std::optional<std::string> reasoning,
                     bool with_usage) {
  Json message = Json::object();
  message["role"] = "assistant";
  // Absent content is written as an explicit null, so the key is present either way; absent
  // reasoning leaves its key out altogether.
  message["content"] = content ? Json(*content) : Json(nullptr);
  if (reasoning) message["reasoning"] = *reasoning;
  Json body = Json::object();
  body["id"] = "chatcmpl-fake";
  body["object"] = "chat.completion";
  body["model"] = "openai/gpt-oss-20b";
  body["choices"] = Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}});
  // The total is the sum of the other two, 120 + 30 = 150, so change them together.
  if (with_usage) body["usage"] = Json{{"prompt_tokens", 120}, {"completion_tokens", 30}, {"total_tokens", 150}};
  Scenario s;
  s.body = write_json_exact(body);
  return s;
}

Scenario groq_refusal(int status, std::string code, std::string message) {
  Json error = Json::object();
  error["message"] = std::move(message);
  error["type"] = "invalid_request_error";
  error["code"] = std::move(code);
  Scenario s;
  s.status = status;
  s.body = write_json_exact(Json{{"error", error}});
  return s;
}

void add_groq_service(FakeServer& server) {
  server.add_service(kGroqService, {Route{"POST", "/openai/v1/chat/completions",
                                          [](const RecordedRequest&, FakeServer&) {
                                            return groq_answer("Réponse de test.");
                                          }}});
}

}  // namespace nvs::fakes
