#pragma once
// Folder ai/: the AI assistant's subsystem functions. Uses core/, crypto/, platform/, net/ and the folders
// below. The Groq chat-completions client: one request, sent once, every failure turned into a GroqError
// whose French text is what the user reads. The key never reaches an error text or a log line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"
#include "net/http_client.h"

namespace nvs::ai {

inline constexpr std::string_view kGroqDefaultBaseUrl = "https://api.groq.com";
inline constexpr const char* kGroqBaseUrlEnv = "NVS_GROQ_BASE_URL";
inline constexpr std::string_view kGroqChatPath = "/openai/v1/chat/completions";
inline constexpr std::string_view kGroqKeyFileName = "API.Groq.env";
inline constexpr std::string_view kGroqTokenEnv = "NVS_GROQ_TOKEN";
inline constexpr std::string_view kGroqKeyPage = "https://console.groq.com/keys";
inline constexpr std::chrono::seconds kGroqTimeout{45};
// A chat answer is read whole: a larger one is refused unread.
inline constexpr std::size_t kGroqAnswerMaxBytes = 4 << 20;

enum class GroqErrorKind { CleIntrouvable, Auth, Quota, Http, Network, Reponse, ReponseVide };

struct GroqError {
  GroqErrorKind kind = GroqErrorKind::Network;
  std::string text;          // the held text (Http: the body)
  std::uint16_t status = 0;  // Http only
};

// The French display text.
std::string fmt_groq_error(const GroqError& e);
// The application error `Groq` carrying it: its display text unchanged.
AppError groq_app_error(const GroqError& e);
// "CleIntrouvable(…)", "Http { status: 404, … }": never shown to the user.
std::string debug_groq_error(const GroqError& e);

struct ContentPart {
  enum class Kind { Text, ImageUrl } kind = Kind::Text;
  std::string value;  // the text, or the image's data: address
};

struct ChatMessage {
  std::string role;
  std::variant<std::string, std::vector<ContentPart>> content;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> response_format;  // the format's `type`, e.g. "json_object"
};

// The compact JSON body: keys in the fixed order, optional keys left out, temperature as the
// shortest text of its 32-bit value.
std::string write_chat_request(const ChatRequest& request);

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct ChatReply {
  std::string text;
  std::string model;  // the request's model
  std::optional<Usage> usage;
};

struct GroqClient {
  std::string api_key;
  std::shared_ptr<net::HttpClient> http;
  std::string endpoint;
};

// The service's base address: NVS_GROQ_BASE_URL when acceptable, else the default.
std::string groq_base_url();

// Builds a client from a key lookup's outcome: the key, or the lookup's help text (which becomes
// CleIntrouvable). `ca_pem` trusts extra certificates (tests).
Result<GroqClient, GroqError> new_groq_client(const Result<std::string, std::string>& key_lookup,
                                              std::string base_url = groq_base_url(),
                                              std::string ca_pem = {});

// Blocking, up to the 45-second time-out: run it on the blocking pool.
Result<ChatReply, GroqError> groq_chat(const GroqClient& client, const ChatRequest& request);

// The first n characters (Unicode scalar values) followed by "…" when the text is longer.
std::string truncate_chars(std::string_view text, std::size_t n);
// Every occurrence of the key replaced by "***"; an empty key changes nothing.
std::string redact_groq_key(std::string_view text, std::string_view key);

// The middle piece of the quota text: " Réessayez dans N seconde(s)." or " Réessayez dans une minute.".
std::string quota_wait_text(std::string_view message);

}  // namespace nvs::ai
