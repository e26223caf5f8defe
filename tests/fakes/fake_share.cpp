/*
 * Keeps published documents in memory and serves them by code. A POST checks the JSON, stores it
 * under a fresh random code and answers with that code and a revoke token; the two GET routes read
 * the entry, and DELETE erases it when the token matches. The handlers share one FakeShareState
 * with the caller and hold the server's state mutex while they touch the map. expires_at is stored
 * and reported, while lookups go by code alone.
 */
#include "fakes/fake_share.h"

#include <random>

#include "core/helpers.h"
#include "core/json_strict.h"

namespace nvs::fakes {

namespace {

// Has 32 characters, leaving out I, L, O and U.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::string random_text(std::string_view alphabet, std::size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  // Both alphabets used here have a power-of-two size, 32 or 16, so the modulo favours no
  // character.
  for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
  return out;
}

Scenario json_answer(int status, const Json& body) {
  Scenario s;
  s.status = status;
  s.body = body.dump();
  return s;
}

Scenario error_answer(int status, const std::string& message) {
  return json_answer(status, Json{{"error", message}});
}

// Gives 90 when the parameter is absent. The 9 skips "ttl_days=", and strtoul stops at the first
// non-digit: "ttl_days=7&x=1" gives 7. Text that is not a number gives 0, which the POST handler
// refuses.
std::uint32_t ttl_of(const std::string& query) {
  const auto at = query.find("ttl_days=");
  if (at == std::string::npos) return 90;
  return static_cast<std::uint32_t>(std::strtoul(query.c_str() + at + 9, nullptr, 10));
}

}  // namespace

std::shared_ptr<FakeShareState> add_share_service(FakeServer& server) {
  auto state = std::make_shared<FakeShareState>();
  const std::string base = "/nvs/api/v1/shares";
  server.add_service(
      kShareService,
      {Route{"POST", base,
             [state](const RecordedRequest& r, FakeServer& s) {
               auto doc = parse_json_strict(r.body);
               if (!doc || !doc->is_object() || !doc->contains("points") || !(*doc)["points"].is_array())
                 return error_answer(400, "document illisible");
               const std::uint32_t ttl = ttl_of(r.query);
               if (ttl < 1 || ttl > 90) return error_answer(400, "durée de validité hors limites");
               FakeShare share;
               share.document = r.body;
               share.revoke_token = random_text("0123456789abcdef", 32);
               share.mode = doc->value("mode", "points");
               share.point_count = (*doc)["points"].size();
               share.series_count = doc->contains("series") ? (*doc)["series"].size() : 0;
               share.created_at = now_utc().time_since_epoch().count();
               // Widened to 64 bits before multiplying by the seconds in a day; 7 days add 604800.
               share.expires_at = share.created_at + static_cast<std::int64_t>(ttl) * 86400;
               if (doc->contains("source_project") && (*doc)["source_project"].is_string())
                 share.source_project = (*doc)["source_project"].get<std::string>();
               // Held across both the search for a free code and the insertion, so two
               // simultaneous posts cannot take the same code.
               std::lock_guard lock(s.state_mutex());
               std::string code;
               // Draws again while the code is in use, so an existing share is not overwritten.
               do code = random_text(kAlphabet, 6);
               while (state->shares.count(code) != 0);
               state->shares[code] = share;
               // The publisher must keep the revoke token from this answer, since the preview
               // omits it.
               return json_answer(201, Json{{"code", code},
                                            {"expires_at", share.expires_at},
                                            {"revoke_token", share.revoke_token},
                                            {"point_count", share.point_count},
                                            {"series_count", share.series_count}});
             }},
       Route{"GET", base + "/([^/]+)/preview",
             [state](const RecordedRequest& r, FakeServer& s) {
               std::lock_guard lock(s.state_mutex());
               // Capture 0 is the pattern's first group, because dispatch leaves out the whole
               // match.
               auto it = state->shares.find(r.captures.at(0));
               if (it == state->shares.end()) return error_answer(404, "partage inconnu");
               const FakeShare& share = it->second;
               Json j = {{"code", it->first},
                         {"mode", share.mode},
                         {"point_count", share.point_count},
                         {"series_count", share.series_count},
                         {"expires_at", share.expires_at},
                         {"created_at", share.created_at}};
               // The key is present even without a source project, with null as its value.
               j["source_project"] = share.source_project ? Json(*share.source_project) : Json(nullptr);
               return json_answer(200, j);
             }},
       Route{"GET", base + "/([^/]+)",
             [state](const RecordedRequest& r, FakeServer& s) {
               std::lock_guard lock(s.state_mutex());
               auto it = state->shares.find(r.captures.at(0));
               if (it == state->shares.end()) return error_answer(404, "partage inconnu");
               Scenario answer;
               // Returns the posted text byte for byte, without parsing and writing it again.
               answer.body = it->second.document;
               return answer;
             }},
       Route{"DELETE", base + "/([^/]+)", [state](const RecordedRequest& r, FakeServer& s) {
               std::lock_guard lock(s.state_mutex());
               auto it = state->shares.find(r.captures.at(0));
               if (it == state->shares.end()) return error_answer(404, "partage inconnu");
               // A missing header reads as an empty string, which differs from the 32-character
               // token and is refused too.
               if (r.header("X-Revoke-Token") != it->second.revoke_token)
                 return error_answer(403, "jeton de révocation refusé");
               state->shares.erase(it);
               Scenario done;
               done.status = 204;
               return done;
             }}});
  // A caller that inspects this while the server runs must hold state_mutex().
  return state;
}

}  // namespace nvs::fakes
