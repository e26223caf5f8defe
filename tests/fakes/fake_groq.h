#pragma once
// The Groq chat-completions service of the fake server, and scenarios in its exact answer format.

#include <optional>
#include <string>

#include "fakes/fake_server.h"

namespace nvs::fakes {

inline constexpr const char* kGroqService = "groq";

// POST /openai/v1/chat/completions; without a queued scenario it answers groq_answer("Réponse de test.").
void add_groq_service(FakeServer& server);

// A 200 answer with one choice; `content` none writes null; usage written unless `with_usage` is false.
Scenario groq_answer(std::optional<std::string> content, std::string finish_reason = "stop",
                     std::optional<std::string> reasoning = std::nullopt, bool with_usage = true);
// A refused request in the service's error envelope {"error":{"message","type","code"}}.
Scenario groq_refusal(int status, std::string code, std::string message);

}  // namespace nvs::fakes
