/*
 * Sends a chat request to the Groq service in a single POST and turns the outcome into either a
 * trimmed reply or a GroqError. new_groq_client fixes the key, the HTTP options and the endpoint;
 * groq_chat then writes the body, sends it and sorts the result by stage: transport, size, HTTP
 * status, JSON shape, and finally empty text. Refusals are classified by refused(), whose kind
 * selects the French wording in fmt_groq_error. The functions share no mutable state, and what
 * they need travels in the client and the request.
 */
#include "ai/groq.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/json_strict.h"
#include "core/utf8.h"
#include "relay/infoclimat_error.h"

namespace nvs::ai {

namespace {

// The quota text is this head, the piece from quota_wait_text and the tail, joined without
// separators: the second and third each begin with their own space.
constexpr std::string_view kQuotaHead =
    "Quota Groq atteint. Le palier gratuit est limité à 8 000 tokens par minute, soit environ six analyses "
    "consécutives.";
constexpr std::string_view kQuotaTail =
    " Réduire le nombre de points sélectionnés diminue la taille de chaque appel.";
constexpr std::string_view kLengthNote = "\n\n[réponse tronquée : budget de sortie atteint]";

std::string_view kind_name(GroqErrorKind kind) {
  switch (kind) {
    case GroqErrorKind::CleIntrouvable:
      return "CleIntrouvable";
    case GroqErrorKind::Auth:
      return "Auth";
    case GroqErrorKind::Quota:
      return "Quota";
    case GroqErrorKind::Http:
      return "Http";
    case GroqErrorKind::Network:
      return "Network";
    case GroqErrorKind::Reponse:
      return "Reponse";
    case GroqErrorKind::ReponseVide:
      return "ReponseVide";
  }
  // Reached only by a value outside the enumerators, since the switch handles each of them and
  // returns.
  return "Network";
}

// `status` stays 0 except for the Http kind, the one kind whose texts print it.
GroqError make(GroqErrorKind kind, std::string text, std::uint16_t status = 0) {
  return GroqError{kind, std::move(text), status};
}

// Optional text member: absent or null is none; any other type is a reading error.
bool read_opt_text(const Json& obj, const char* key, std::optional<std::string>& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = invalid_type_text(*it, "a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// The `error` object of a refused request: {code?, message?}; false when the body is no such envelope.
bool read_error_envelope(std::string_view body, std::optional<std::string>& code,
                         std::optional<std::string>& message) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_object()) return false;
  std::string ignored;
  // A `code` or `message` of another type, such as a numeric code, makes the whole envelope
  // unreadable. `code` may already be filled when `message` fails, so callers must not use the
  // outputs after false.
  return read_opt_text(*it, "code", code, ignored) && read_opt_text(*it, "message", message, ignored);
}

struct ParsedChoice {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::string> finish_reason;
};

struct ParsedResponse {
  std::vector<ParsedChoice> choices;
  std::optional<Usage> usage;
};

// Only an absent key leaves `out` at its initial value. Unlike the optional texts, a null is not
// skipped here but passed on to read_unsigned. The bound is the largest 32-bit value, 4294967295,
// so the cast below cannot lose digits.
bool read_u32_or_zero(const Json& obj, const char* key, std::uint32_t& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  auto v = read_unsigned(*it, 0xFFFFFFFFu, "u32");
  if (!v) {
    error = v.error();
    return false;
  }
  out = static_cast<std::uint32_t>(*v);
  return true;
}

// Checks types strictly but tolerates absence: a body without `choices` gives an empty list, which
// groq_chat reports in its own words. `error` is written only by a helper that returns false, so
// one string can serve each call.
Result<ParsedResponse, std::string> read_chat_response(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return err(std::move(parsed.error()));
  const Json& root = *parsed;
  if (!root.is_object()) return err(invalid_type_text(root, "struct ChatResponse"));
  ParsedResponse out;
  std::string error;
  if (auto it = root.find("choices"); it != root.end()) {
    if (!it->is_array()) return err(invalid_type_text(*it, "a sequence"));
    for (const Json& c : *it) {
      if (!c.is_object()) return err(invalid_type_text(c, "struct Choice"));
      ParsedChoice choice;
      if (!read_opt_text(c, "finish_reason", choice.finish_reason, error)) return err(error);
      // An absent or null message still yields a choice, with no content. It keeps its place in
      // the list and ends as an empty answer rather than as a reading error.
      if (auto m = c.find("message"); m != c.end() && !m->is_null()) {
        if (!m->is_object()) return err(invalid_type_text(*m, "struct ResponseMessage"));
        if (!read_opt_text(*m, "content", choice.content, error)) return err(error);
        if (!read_opt_text(*m, "reasoning", choice.reasoning, error)) return err(error);
      }
      out.choices.push_back(std::move(choice));
    }
  }
  if (auto it = root.find("usage"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return err(invalid_type_text(*it, "struct Usage"));
    Usage u;
    if (!read_u32_or_zero(*it, "prompt_tokens", u.prompt_tokens, error) ||
        !read_u32_or_zero(*it, "completion_tokens", u.completion_tokens, error) ||
        !read_u32_or_zero(*it, "total_tokens", u.total_tokens, error))
      return err(error);
    out.usage = u;
  }
  return out;
}

// Sorts a refusal by the service's code or by the HTTP status, whichever matches first, in the
// order quota, key, model, other. The body must arrive with the key already masked, because its
// text goes into the error.
GroqError refused(long status, std::string body, const ChatRequest& request) {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::string text;
  std::string code_text;
  // The code counts only when a message came with it. Otherwise the start of the raw body becomes
  // the text, `code_text` stays empty and the status alone decides the kind.
  if (read_error_envelope(body, code, message) && message) {
    text = std::move(*message);
    code_text = code.value_or("");
  } else {
    text = truncate_chars(body, 300);
  }
  const auto status16 = static_cast<std::uint16_t>(status);
  // A 413 is also treated as a quota refusal, so the user is advised to select fewer points. The
  // service's message is not shown; it is used just to find the waiting time.
  if (code_text == "rate_limit_exceeded" || status == 429 || status == 413) {
    return make(GroqErrorKind::Quota,
                std::string(kQuotaHead) + quota_wait_text(text) + std::string(kQuotaTail));
  }
  if (code_text == "invalid_api_key" || status == 401 || status == 403) {
    return make(GroqErrorKind::Auth, std::move(text));
  }
  // The expected model name is added so that the user can see which one the service did not
  // accept.
  if (code_text == "model_not_found" || code_text == "model_decommissioned" || status == 404) {
    return make(GroqErrorKind::Http,
                text + " (le modèle attendu par cette application est " + request.model + ")", status16);
  }
  // A body already cut at 300 characters is not changed by this second cut: its 301st character is
  // the ellipsis, which is dropped and added again.
  return make(GroqErrorKind::Http, truncate_chars(text, 300), status16);
}

}  // namespace

AppError groq_app_error(const GroqError& e) {
  return AppError::component(AppErrorCase::Groq, ComponentError{fmt_groq_error(e), debug_groq_error(e), nullptr});
}

// The meaning of `e.text` depends on the kind: for Quota it is the finished sentence, for
// ReponseVide it is unused, and for the others it is a fragment set inside the sentence.
std::string fmt_groq_error(const GroqError& e) {
  switch (e.kind) {
    case GroqErrorKind::CleIntrouvable:
      return "Aucune clé d'API Groq n'est configurée.\n\n" + e.text;
    case GroqErrorKind::Auth:
      return "L'API Groq a refusé la clé (« " + e.text +
             " »).\n\nLa clé de Clee.API/API.Groq.env n'est plus valide ou a été révoquée. Générez-en une "
             "nouvelle sur " +
             std::string(kGroqKeyPage) +
             " et remplacez le contenu du fichier. Contrairement à Infoclimat, une clé Groq ne dépend pas de "
             "votre "
             "adresse IP : si elle est refusée, c'est bien la clé qui est en cause.";
    case GroqErrorKind::Quota:
      return e.text;
    case GroqErrorKind::Http:
      return "L'API Groq a refusé la demande (code " + std::to_string(e.status) + " : " + e.text +
             "). Réessayez dans un moment ; si cela persiste, le service est peut-être perturbé.";
    case GroqErrorKind::Network:
      return "L'API Groq est injoignable (" + e.text + "). Vérifiez la connexion Internet.";
    case GroqErrorKind::Reponse:
      return "Réponse de l'API Groq illisible : " + e.text;
    case GroqErrorKind::ReponseVide:
      return "Le modèle a produit un raisonnement mais aucune réponse (budget de sortie épuisé). Reformulez "
             "la "
             "question, ou réduisez le nombre de points sélectionnés.";
  }
  return e.text;
}

// Three shapes come out: Http with its status and body in braces, ReponseVide as the bare name,
// and the rest as `Auth(text)`.
std::string debug_groq_error(const GroqError& e) {
  std::string out(kind_name(e.kind));
  if (e.kind == GroqErrorKind::Http)
    return out + " { status: " + std::to_string(e.status) + ", body: " + e.text + " }";
  if (e.kind == GroqErrorKind::ReponseVide) return out;
  return out + "(" + e.text + ")";
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::string out;
  push_first_chars(out, text, n);
  // Comparing byte lengths is enough to detect a cut, because `out` is a prefix of `text`. With n
  // = 2, "été" gives "ét", 3 bytes against 5, so the ellipsis is added.
  if (out.size() < text.size()) out += "…";
  return out;
}

std::string redact_groq_key(std::string_view text, std::string_view key) {
  std::string out(text);
  // An empty key would match at every position, and the loop below would insert asterisks without
  // end.
  if (key.empty()) return out;
  // The search resumes after the three asterisks just written. Starting again at `pos` would never
  // finish for a key that itself occurs in "***".
  for (auto pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + 3))
    out.replace(pos, key.size(), "***");
  return out;
}

// Rounds the delay up so that the user does not retry too early: "try again in 7.66s" gives 8
// seconds, and 0.2 gives 1. When the phrase is missing or its number cannot be read, the answer is
// one minute.
std::string quota_wait_text(std::string_view message) {
  constexpr std::string_view kPhrase = "try again in ";
  const auto at = message.find(kPhrase);
  if (at != std::string_view::npos) {
    std::string_view rest = message.substr(at + kPhrase.size());
    // Accepting digits and dots alone keeps signs, exponents and the unit away from the number
    // parser.
    std::size_t len = 0;
    while (len < rest.size() && ((rest[len] >= '0' && rest[len] <= '9') || rest[len] == '.')) ++len;
    const std::string_view run = rest.substr(0, len);
    double seconds = 0;
    const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), seconds);
    // The whole run must be consumed. For "1.2.3" the parser stops after "1.2", so the text falls
    // back to one minute instead of using half a number.
    if (!run.empty() && ec == std::errc() && end == run.data() + run.size() && std::isfinite(seconds)) {
      const double wait = std::max(1.0, std::ceil(seconds));
      return " Réessayez dans " + std::to_string(static_cast<std::uint64_t>(wait)) + " seconde(s).";
    }
  }
  return " Réessayez dans une minute.";
}

std::string write_chat_request(const ChatRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  Json messages = Json::array();
  for (const ChatMessage& m : request.messages) {
    Json message = Json::object();
    message["role"] = m.role;
    // A message holds either plain text, written as a JSON string, or a list of parts, written as
    // an array of typed objects. The variant has no third form, so the std::get in the other
    // branch cannot throw for a message that holds a value.
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      message["content"] = *text;
    } else {
      Json parts = Json::array();
      for (const ContentPart& p : std::get<std::vector<ContentPart>>(m.content)) {
        Json part = Json::object();
        if (p.kind == ContentPart::Kind::Text) {
          part["type"] = "text";
          part["text"] = p.value;
        } else {
          part["type"] = "image_url";
          part["image_url"] = Json::object({{"url", p.value}});
        }
        parts.push_back(std::move(part));
      }
      message["content"] = std::move(parts);
    }
    messages.push_back(std::move(message));
  }
  body["messages"] = std::move(messages);
  body["max_tokens"] = request.max_tokens;
  // Widening the float directly would write 0.1f as 0.10000000149011612.
  body["temperature"] = json_f32(request.temperature);
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  if (request.response_format) body["response_format"] = Json::object({{"type", *request.response_format}});
  return write_json_exact(body);
}

std::string groq_base_url() { return net::service_base_url(kGroqDefaultBaseUrl, kGroqBaseUrlEnv); }

// A failed key lookup is returned before any HTTP client is created. The lookup's help text is
// kept whole, because fmt_groq_error shows it under its own heading.
Result<GroqClient, GroqError> new_groq_client(const Result<std::string, std::string>& key_lookup,
                                              std::string base_url, std::string ca_pem) {
  if (!key_lookup) return err(make(GroqErrorKind::CleIntrouvable, key_lookup.error()));
  net::ClientOptions options;
  options.user_agent = std::string(kAppUserAgent);
  options.total_timeout = kGroqTimeout;
  // With redirects off, a 3xx answer is not followed, and the key is not sent on to another
  // address. Being below 400, such an answer goes to the JSON reader like a success.
  options.follow_redirects = false;
  options.secure_only = true;
  options.ca_pem = std::move(ca_pem);
  auto http = net::HttpClient::create(std::move(options));
  if (!http) return err(make(GroqErrorKind::Network, http.error().message));
  while (base_url.ends_with('/')) base_url.pop_back();
  return GroqClient{*key_lookup, std::move(*http), base_url + std::string(kGroqChatPath)};
}

// The checks run in a fixed order, each relying on the one before: transport, size, status, JSON,
// choices, text. There is no retry, so a quota error goes straight back to the caller.
Result<ChatReply, GroqError> groq_chat(const GroqClient& client, const ChatRequest& request) {
  net::Request req;
  req.method = "POST";
  req.url = client.endpoint;
  req.headers = {{"Authorization", "Bearer " + client.api_key}, {"Content-Type", "application/json"}};
  req.sensitive_values = {client.api_key};
  req.body = write_chat_request(request);

  req.max_body_bytes = kGroqAnswerMaxBytes;

  auto sent = client.http->send(req);
  if (!sent) return err(make(GroqErrorKind::Network, redact_groq_key(sent.error().message, client.api_key)));
  const net::Response& res = *sent;
  // Tested before the status and the parsing, so a partial body is never read as JSON. An
  // oversized refusal is therefore reported as Reponse, whatever its status.
  if (res.truncated) return err(make(GroqErrorKind::Reponse, "réponse de plus de 4 Mio"));

  // The key is masked before refused() shortens the text. In the opposite order, a key straddling
  // the 300-character cut would leave a fragment that no longer matches.
  if (res.status >= 400) return err(refused(res.status, redact_groq_key(res.body, client.api_key), request));

  auto parsed = read_chat_response(res.body);
  if (!parsed) {
    // Here too the masking comes before the excerpt is cut to 200, for the same reason.
    return err(make(GroqErrorKind::Reponse,
                    parsed.error() +
                        " — corps reçu : " + relay::excerpt_one_line(redact_groq_key(res.body, client.api_key), 200)));
  }
  if (parsed->choices.empty()) return err(make(GroqErrorKind::Reponse, "aucun choix dans la réponse"));
  // Further choices are ignored; the request does not ask for more than one.
  const ParsedChoice& choice = parsed->choices.front();
  std::string text(utf8::trim(choice.content.value_or("")));
  // Content that is absent, null or made of blanks gives the same ReponseVide. The reasoning is
  // not returned in its place: its first 160 characters go to standard output for diagnosis.
  if (text.empty()) {
    if (choice.reasoning && !choice.reasoning->empty()) {
      const std::string line = "[groq] réponse vide (budget épuisé). Début du raisonnement produit : " +
                               truncate_chars(*choice.reasoning, 160) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      // Flushed at once so that the line shows even when standard output is buffered.
      std::fflush(stdout);
    }
    return err(make(GroqErrorKind::ReponseVide, {}));
  }
  // An absent finish_reason compares unequal and adds nothing. The note becomes part of the reply
  // text, so a caller that parses the reply must cut it away first.
  if (choice.finish_reason == "length") text += kLengthNote;
  return ChatReply{std::move(text), request.model, parsed->usage};
}

}  // namespace nvs::ai
